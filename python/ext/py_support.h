// What the parts of the extension module share: the error type, the
// conversion of a library status into a Python exception, the growing byte
// sink the library's write callbacks fill while the GIL is released, and the
// option parsing common to the functions and the stream objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <kardo/kardo.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace kardo_py {

// kardo.KardoError, created at module initialisation.
extern PyObject* kardo_error;

// Raises the exception for a negative library status and returns NULL:
// MemoryError for KARDO_ERROR_MEMORY, KardoError (with the library's text as
// its message and the status as its attribute "status") for the others.
PyObject* raise_status(int status);

// Bytes handed out by the library, kept until Python takes them. Filled
// from write callbacks, which run without the GIL, so it uses no Python API.
struct ByteSink {
  std::vector<unsigned char> bytes;
  std::size_t taken = 0;  // bytes at the front already handed to Python
  bool out_of_memory = false;

  std::size_t pending() const noexcept { return bytes.size() - taken; }
  const unsigned char* data() const noexcept { return bytes.data() + taken; }
  void consume(std::size_t n) noexcept {
    taken += n;
    if (taken == bytes.size()) {
      bytes.clear();
      taken = 0;
    }
  }

  // A kardo_write_fn over a ByteSink.
  static int write(void* user, const void* data, std::size_t size) noexcept {
    auto* sink = static_cast<ByteSink*>(user);
    try {
      const auto* p = static_cast<const unsigned char*>(data);
      sink->bytes.insert(sink->bytes.end(), p, p + size);
      return 0;
    } catch (const std::bad_alloc&) {
      sink->out_of_memory = true;
      return 1;
    }
  }
};

// Moves everything pending into a new bytes object (NULL with an exception
// set when there is no memory for it).
PyObject* take_all(ByteSink& sink);

// Reads the keyword options workers (int >= 0) and level (bytes or str of
// one character) into *options. Either may be NULL.
// verify: a truth value (null: false), for the compressing objects.
bool parse_options(PyObject* workers, PyObject* level, kardo_options* options, PyObject* verify = nullptr);

// The status a call ended with, as the Python caller should see it: a write
// refused by a sink without memory is an out-of-memory failure.
inline int effective_status(int status, const ByteSink& sink) noexcept {
  return status == KARDO_ERROR_WRITE && sink.out_of_memory ? KARDO_ERROR_MEMORY : status;
}

// Releases the GIL for a scope: the library codes while other Python
// threads run. Nothing in the scope may touch a Python object.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// A contiguous view of a bytes-like argument, released on every path.
class ArgumentBuffer {
 public:
  ArgumentBuffer() = default;
  ~ArgumentBuffer() {
    if (view_.obj != nullptr) PyBuffer_Release(&view_);
  }
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  bool get(PyObject* object, int flags = PyBUF_SIMPLE) {
    return PyObject_GetBuffer(object, &view_, flags) == 0;
  }
  void* data() const noexcept { return view_.buf; }
  std::size_t size() const noexcept { return std::size_t(view_.len); }

 private:
  Py_buffer view_{};
};

// METH_VARARGS | METH_KEYWORDS functions are stored as PyCFunction; the cast
// goes through void (*)(void) so that the compiler accepts it as intended.
template <typename F>
PyCFunction as_method(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// Registers kardo.Compressor and kardo.Decompressor in the module.
bool add_stream_types(PyObject* module);
bool add_index_type(PyObject* module);

}  // namespace kardo_py
