// kardo.Compressor and kardo.Decompressor: the library's stream objects.
// Their output collects in a ByteSink while the library codes without the
// GIL; Python takes it as bytes or copies it into its own buffer. A lock
// per object keeps two Python threads from using one library object at once.
#include "py_support.h"

#include <pythread.h>

#include <algorithm>

namespace kardo_py {
namespace {

// Holds an object's lock for a scope; waits for it with the GIL released.
class LockHeld {
 public:
  // The first try avoids giving up the GIL when the lock is free. Waiting with the GIL held would
  // deadlock: the thread that holds the lock must take the GIL back after its library call before
  // it can release the lock.
  explicit LockHeld(PyThread_type_lock lock) : lock_(lock) {
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
      GilReleased released;
      PyThread_acquire_lock(lock_, WAIT_LOCK);
    }
  }
  ~LockHeld() { PyThread_release_lock(lock_); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  PyThread_type_lock lock_;
};

// Instances of a heap type hold a reference to their type.
void free_instance(PyObject* object) {
  // The type is read first because tp_free gives back the memory that holds the pointer to it. Its
  // reference is dropped last, since tp_free is called through it.
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

// ---- Compressor ----

struct Compressor {
  // Held while a method uses stream, sink or finished, also across the stretch where the GIL is
  // released.
  PyObject_HEAD PyThread_type_lock lock;
  kardo_compressor* stream;
  // Owned here, but stream has its address as the write callback's user pointer, so it must
  // outlive stream.
  ByteSink* sink;
  bool finished;
};

// PyType_GenericNew has zeroed the fields, so a null stream means that no __init__ has succeeded
// yet. The options are keyword-only ($) and borrowed; one that is not given stays null.
int compressor_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<Compressor*>(object);
  static const char* keywords[] = {"workers", "level", "verify", nullptr};
  PyObject* workers = nullptr;
  PyObject* level = nullptr;
  PyObject* verify = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOO:Compressor", const_cast<char**>(keywords), &workers,
                                   &level, &verify)) {
    return -1;
  }
  // Another __init__ on a working object would overwrite the pointers to the stream and sink in
  // use.
  if (self->stream != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "a Compressor is initialised once");
    return -1;
  }
  kardo_options options;
  if (!parse_options(workers, level, &options, verify)) return -1;
  self->lock = PyThread_allocate_lock();
  // nothrow turns a lack of memory into a null pointer, so no C++ exception from here passes into
  // Python's C code.
  self->sink = new (std::nothrow) ByteSink;
  if (self->lock == nullptr || self->sink == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  self->stream = kardo_compressor_create(&options, ByteSink::write, self->sink);
  if (self->stream == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// Takes no lock: a running method holds a reference to the object, so none can be running here.
// The stream goes before the sink because it holds the sink's address, and the instance goes last
// because the pointers are stored in it.
void compressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Compressor*>(object);
  // Freeing may wait for the coding threads, which never need the GIL.
  {
    GilReleased released;
    kardo_compressor_free(self->stream);
  }
  delete self->sink;
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  free_instance(object);
}

// Called with the lock held, so that the answer still stands once the caller has released the GIL
// for the library. Sets the exception itself; the caller just returns null.
bool compressor_ready(const Compressor* self) {
  if (self->stream == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the Compressor was not initialised");
    return false;
  }
  if (self->finished) {
    PyErr_SetString(PyExc_ValueError, "the Compressor has finished");
    return false;
  }
  return true;
}

PyObject* compressor_compress(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<Compressor*>(object);
  // Taken before the lock, so an argument that is not bytes-like fails without waiting. The view
  // keeps the memory in place while the library reads it without the GIL.
  ArgumentBuffer in;
  if (!in.get(arg)) return nullptr;
  LockHeld held(self->lock);
  if (!compressor_ready(self)) return nullptr;
  int status;
  {
    // The inner scope takes the GIL back before the status is handled, as raise_status and
    // take_all work with Python objects.
    GilReleased released;
    status = kardo_compressor_write(self->stream, in.data(), in.size());
  }
  if (status != KARDO_OK) return raise_status(effective_status(status, *self->sink));
  return take_all(*self->sink);
}

PyObject* compressor_finish(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Compressor*>(object);
  LockHeld held(self->lock);
  if (!compressor_ready(self)) return nullptr;
  unsigned char header[16];
  int status;
  {
    GilReleased released;
    status = kardo_compressor_finish(self->stream, header);
  }
  if (status != KARDO_OK) return raise_status(effective_status(status, *self->sink));
  // Set only on success, and before take_all, so that a finished stream is not used again even if
  // making the bytes object fails.
  self->finished = true;
  PyObject* tail = take_all(*self->sink);
  if (tail == nullptr) return nullptr;
  // N hands the reference to tail over to the tuple, so it is not dropped here. y# copies the
  // header off the stack and needs its length as a Py_ssize_t.
  return Py_BuildValue("(Ny#)", tail, reinterpret_cast<const char*>(header), Py_ssize_t(sizeof header));
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress(data) -> bytes\n--\n\n"
     "Takes the next piece of the content; returns the archive bytes ready so\n"
     "far (the first are the 16-byte header without the content check;\n"
     "records come as their 32 MiB blocks fill)."},
    {"finish", compressor_finish, METH_NOARGS,
     "finish() -> (bytes, bytes)\n--\n\n"
     "Codes what is left and returns (the last archive bytes, the final\n"
     "16-byte header). The header carries the content check: a caller that can\n"
     "seek writes it over the archive's first 16 bytes, which gives exactly the\n"
     "archive kardo.compress makes; one that cannot leaves the first header,\n"
     "which every reader accepts without a check."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_doc, const_cast<char*>("Compressor(*, workers=0, level=b'0', verify=False)\n--\n\n"
                                  "Turns content given in pieces of any size into a .krd archive;\n"
                                  "level and verify as for compress().")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(compressor_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compressor_dealloc)},
    {Py_tp_methods, compressor_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type. The part of the name before
// the dot becomes its __module__.
PyType_Spec compressor_spec = {"kardo.Compressor", sizeof(Compressor), 0, Py_TPFLAGS_DEFAULT,
                               compressor_slots};

// ---- Decompressor ----

struct Decompressor {
  PyObject_HEAD PyThread_type_lock lock;
  kardo_decompressor* stream;
  // Unlike the Compressor's, this sink may keep content between successful calls, until readinto
  // or a method returning bytes takes it.
  ByteSink* sink;
  bool ended;  // the input has ended and the archive was whole
};

// Works as compressor_init does, with workers as the only option: level is passed as null and
// verify is left at its default.
int decompressor_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  static const char* keywords[] = {"workers", nullptr};
  PyObject* workers = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:Decompressor", const_cast<char**>(keywords),
                                   &workers)) {
    return -1;
  }
  if (self->stream != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "a Decompressor is initialised once");
    return -1;
  }
  kardo_options options;
  if (!parse_options(workers, nullptr, &options)) return -1;
  self->lock = PyThread_allocate_lock();
  self->sink = new (std::nothrow) ByteSink;
  if (self->lock == nullptr || self->sink == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  self->stream = kardo_decompressor_create(&options, ByteSink::write, self->sink);
  if (self->stream == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

// The same order as in compressor_dealloc: stream, sink, lock, then the instance.
void decompressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  {
    GilReleased released;
    kardo_decompressor_free(self->stream);
  }
  delete self->sink;
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  free_instance(object);
}

// Guards the input side only. readinto, pending and eof do not call it, since content may still be
// waiting after the input has ended.
bool decompressor_ready(const Decompressor* self) {
  if (self->stream == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the Decompressor was not initialised");
    return false;
  }
  if (self->ended) {
    PyErr_SetString(PyExc_ValueError, "the Decompressor's input has ended");
    return false;
  }
  return true;
}

// Feeds one piece of archive; its output stays in the sink.
bool decompressor_feed_locked(Decompressor* self, PyObject* arg) {
  ArgumentBuffer in;
  // The caller already holds the lock. The view is released on return, when the GIL is held again,
  // as PyBuffer_Release requires.
  if (!in.get(arg)) return false;
  if (!decompressor_ready(self)) return false;
  int status;
  {
    GilReleased released;
    status = kardo_decompressor_write(self->stream, in.data(), in.size());
  }
  // Content restored before the failure is not dropped: it stays in the sink, where pending counts
  // it and readinto can still fetch it.
  if (status != KARDO_OK) {
    raise_status(effective_status(status, *self->sink));
    return false;
  }
  return true;
}

// Shared by finish and end_input, with the lock held. ended is set only on KARDO_OK, so after an
// archive that the library rejects here eof stays false.
bool decompressor_end_locked(Decompressor* self) {
  if (!decompressor_ready(self)) return false;
  int status;
  {
    GilReleased released;
    status = kardo_decompressor_finish(self->stream);
  }
  if (status != KARDO_OK) {
    raise_status(effective_status(status, *self->sink));
    return false;
  }
  self->ended = true;
  return true;
}

// Returns everything pending, including what earlier feed calls left in the sink, not just the
// content of this piece.
PyObject* decompressor_decompress(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  if (!decompressor_feed_locked(self, arg)) return nullptr;
  return take_all(*self->sink);
}

PyObject* decompressor_finish(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  if (!decompressor_end_locked(self)) return nullptr;
  return take_all(*self->sink);
}

// The count is the total waiting: with 30 bytes left from before and 50 restored from this piece
// it returns 80.
PyObject* decompressor_feed(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  if (!decompressor_feed_locked(self, arg)) return nullptr;
  return PyLong_FromSize_t(self->sink->pending());
}

PyObject* decompressor_end_input(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  if (!decompressor_end_locked(self)) return nullptr;
  return PyLong_FromSize_t(self->sink->pending());
}

// Copies what fits and keeps the rest. With 250 bytes pending and a buffer of 100, successive
// calls return 100, 100 and 50; the last empties the sink, and the next returns 0. So 0 means that
// nothing is waiting (or that the buffer is empty), not that the archive has ended; eof tells
// that.
PyObject* decompressor_readinto(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  ArgumentBuffer out;
  // PyBUF_WRITABLE makes a read-only object such as bytes fail here, before anything is taken from
  // the sink.
  if (!out.get(arg, PyBUF_WRITABLE)) return nullptr;
  LockHeld held(self->lock);
  std::size_t n = std::min(out.size(), self->sink->pending());
  // An empty vector's data() may be null, which memcpy must not be given even for a size of 0.
  if (n > 0) std::memcpy(out.data(), self->sink->data(), n);
  self->sink->consume(n);
  return PyLong_FromSize_t(n);
}

// Only an ended input is refused here; whether the header can still be skipped is the library's
// decision, reported through its status.
PyObject* decompressor_skip_header(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  if (!decompressor_ready(self)) return nullptr;
  const int status = kardo_decompressor_skip_header(self->stream);
  if (status != KARDO_OK) return raise_status(status);
  Py_RETURN_NONE;
}

// Takes the lock, and so waits for a feed running in another thread, because the write callback
// may be growing the vector meanwhile.
PyObject* decompressor_pending(PyObject* object, void*) {
  auto* self = reinterpret_cast<Decompressor*>(object);
  LockHeld held(self->lock);
  return PyLong_FromSize_t(self->sink == nullptr ? 0 : self->sink->pending());
}

// Needs no lock: ended is both written and read with the GIL held. True does not mean that the
// sink is empty, so a reader using readinto must also drain pending.
PyObject* decompressor_eof(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<Decompressor*>(object)->ended);
}

PyMethodDef decompressor_methods[] = {
    {"decompress", decompressor_decompress, METH_O,
     "decompress(data) -> bytes\n--\n\n"
     "Takes the next piece of the archive; returns the content restored so far\n"
     "(a block's bytes come once its record is whole). Raises KardoError at\n"
     "once for input that is no archive or a damaged record."},
    {"finish", decompressor_finish, METH_NOARGS,
     "finish() -> bytes\n--\n\n"
     "Says the archive has ended; returns the last content. Raises KardoError\n"
     "when the archive ended early or its content check fails."},
    {"feed", decompressor_feed, METH_O,
     "feed(data) -> int\n--\n\n"
     "As decompress, but keeps the content for readinto; returns how many\n"
     "bytes are waiting."},
    {"end_input", decompressor_end_input, METH_NOARGS,
     "end_input() -> int\n--\n\n"
     "As finish, but keeps the content for readinto; returns how many bytes\n"
     "are waiting."},
    {"skip_header", decompressor_skip_header, METH_NOARGS,
     "skip_header() -> None\n--\n\n"
     "Before any input: the archive is given from a record's length on\n"
     "(ArchiveIndex.locate's offset less 4) instead of from its header; the\n"
     "member it is in goes unchecked, those after it are checked."},
    {"readinto", decompressor_readinto, METH_O,
     "readinto(buffer) -> int\n--\n\n"
     "Moves waiting content into a writable buffer; returns the count."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef decompressor_getset[] = {
    {"pending", decompressor_pending, nullptr, "Restored bytes waiting for readinto.", nullptr},
    {"eof", decompressor_eof, nullptr, "True once the input has ended and the archive was whole.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_doc, const_cast<char*>("Decompressor(*, workers=0)\n--\n\n"
                                  "Restores a .krd archive given in pieces of any size.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(decompressor_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {0, nullptr},
};

PyType_Spec decompressor_spec = {"kardo.Decompressor", sizeof(Decompressor), 0, Py_TPFLAGS_DEFAULT,
                                 decompressor_slots};

// PyModule_AddObjectRef takes a reference of its own, so the one from PyType_FromSpec is dropped
// whether or not adding succeeded.
bool add_type(PyObject* module, PyType_Spec* type_spec, const char* name) {
  PyObject* type = PyType_FromSpec(type_spec);
  if (type == nullptr) return false;
  int failed = PyModule_AddObjectRef(module, name, type);
  Py_DECREF(type);
  return failed == 0;
}

}  // namespace

// Stops at the first failure, leaving that call's Python exception set for the module's
// initialisation.
bool add_stream_types(PyObject* module) {
  return add_type(module, &compressor_spec, "Compressor") &&
         add_type(module, &decompressor_spec, "Decompressor");
}

}  // namespace kardo_py
