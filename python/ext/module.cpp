// kardo._kardo: the C library seen from Python. Whole archives in memory
// (compress, decompress), one record's block (decode_block, which the Dask
// reader uses to restore records on their own), and the stream objects of
// stream_objects.cpp. The coding runs with the GIL released.
#include "py_support.h"

namespace kardo_py {

// Turns Python calls into calls of the C library: the arguments become a kardo_options and a byte
// buffer, the coding fills a bytes object allocated at its upper bound, and that object is then
// cut to the length written. Failures come back as status codes, which raise_status makes into
// exceptions once the GIL is held again. kardo_error is set by PyInit__kardo and must exist before
// a status other than KARDO_ERROR_MEMORY is raised; it keeps a reference that is not given up
// here.
PyObject* kardo_error = nullptr;

// Returns null in every case, so that a caller can write return raise_status(status). The
// exception is built as an instance first, because the status attribute has to be on it before it
// is raised. If one of these steps fails, the exception of that step is the one left set.
PyObject* raise_status(int status) {
  if (status == KARDO_ERROR_MEMORY) return PyErr_NoMemory();
  PyObject* code = PyLong_FromLong(status);
  if (code == nullptr) return nullptr;
  PyObject* error = PyObject_CallFunction(kardo_error, "s", kardo_status_string(status));
  if (error != nullptr) {
    // PyErr_SetObject takes its own references, so error and code are still released below.
    if (PyObject_SetAttrString(error, "status", code) == 0) PyErr_SetObject(kardo_error, error);
    Py_DECREF(error);
  }
  Py_DECREF(code);
  return nullptr;
}

// The sink is emptied only after the copy exists: when the allocation fails, its bytes are still
// pending and null is returned with MemoryError set.
PyObject* take_all(ByteSink& sink) {
  PyObject* out =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sink.data()), Py_ssize_t(sink.pending()));
  if (out != nullptr) sink.consume(sink.pending());
  return out;
}

// A null pointer means the argument was not given, and None for workers or level counts the same.
// False means that a Python exception is set, and options may then be partly filled.
bool parse_options(PyObject* workers, PyObject* level, kardo_options* options, PyObject* verify) {
  // This comes first, so that each field no argument touches keeps the library's default.
  kardo_options_init(options, sizeof *options);
  if (verify != nullptr) {
    // The truth test can run Python code and raise, which gives -1.
    const int on = PyObject_IsTrue(verify);
    if (on < 0) return false;
    options->verify = on;
  }
  if (workers != nullptr && workers != Py_None) {
    // The error value is also a possible count, hence the PyErr_Occurred test. n stays an unsigned
    // long until it is clamped: where that has 64 bits, narrowing 4294967296 first would give 0,
    // which asks for the automatic count.
    unsigned long n = PyLong_AsUnsignedLong(workers);
    if (n == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
      // An int that doesn't fit, such as -1, becomes a ValueError; other exceptions, such as the
      // TypeError for a string, pass through as they are.
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_SetString(PyExc_ValueError, "workers must be 0 or more");
      }
      return false;
    }
    // The library counts anything above its most as that.
    options->workers = n > KARDO_MAX_WORKERS ? KARDO_MAX_WORKERS : unsigned(n);
  }
  if (level != nullptr && level != Py_None) {
    // bool is a subclass of int, so without the second test True would be taken as level 1; it
    // ends in the ValueError below instead.
    if (PyLong_Check(level) && !PyBool_Check(level)) {
      // A compressor's level, as gzip takes it: the encoder's strength; the
      // header's level byte stays '0', as kardo --strength=N -c writes it.
      const long n = PyLong_AsLong(level);
      // A huge int such as 2**80 also yields -1. Its OverflowError is cleared so that the range
      // test reports it with the same ValueError as 0 or 10.
      if (n == -1 && PyErr_Occurred()) PyErr_Clear();
      if (n < 1 || n > 9) {
        PyErr_SetString(PyExc_ValueError, "level must be from 1 to 9, or one byte");
        return false;
      }
      options->strength = int(n);
    } else if (PyBytes_Check(level) && PyBytes_GET_SIZE(level) == 1) {
      // A byte sets only the header's level, not the strength: b'6' stores 54, the code of that
      // character, while the int 6 sets strength to 6 and leaves level alone.
      options->level = static_cast<unsigned char>(PyBytes_AS_STRING(level)[0]);
    } else if (PyUnicode_Check(level) && PyUnicode_GET_LENGTH(level) == 1 &&
               PyUnicode_READ_CHAR(level, 0) < 128) {
      options->level = static_cast<unsigned char>(PyUnicode_READ_CHAR(level, 0));
    } else {
      PyErr_SetString(PyExc_ValueError, "level must be from 1 to 9, or one byte or one ASCII character");
      return false;
    }
  }
  return true;
}

namespace {

// Runs a whole restore just for its status: the callback drops the content and returns 0 to go on.
// finish() is called only if the write succeeded, so an earlier error isn't replaced by a later
// one. It touches no Python object, which lets decompress call it with the GIL released.
int verdict_of(const void* data, std::size_t size, const kardo_options& options) {
  kardo_decompressor* d = kardo_decompressor_create(
      &options, [](void*, const void*, std::size_t) { return 0; }, nullptr);
  if (d == nullptr) return KARDO_ERROR_MEMORY;
  int status = kardo_decompressor_write(d, data, size);
  if (status == KARDO_OK) status = kardo_decompressor_finish(d);
  kardo_decompressor_free(d);
  return status;
}

PyObject* compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "workers", "level", "verify", nullptr};
  PyObject* source = nullptr;
  PyObject* workers = nullptr;
  PyObject* level = nullptr;
  PyObject* verify = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:compress", const_cast<char**>(keywords), &source,
                                   &workers, &level, &verify)) {
    return nullptr;
  }
  kardo_options options;
  if (!parse_options(workers, level, &options, verify)) return nullptr;
  ArgumentBuffer in;
  if (!in.get(source)) return nullptr;
  std::size_t bound = kardo_compress_buffer_bound(in.size());
  // A bound of 0 can't be a real size here, since even an empty archive needs room, and one above
  // PY_SSIZE_T_MAX can't be the length of a bytes object.
  if (bound == 0 || bound > std::size_t(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  // The bytes start uninitialised. Writing into them without the GIL is allowed because no other
  // code has a reference to the object yet.
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound));
  if (out == nullptr) return nullptr;
  std::size_t written = 0;
  int status;
  {
    // The inner scope ends before the status is looked at, as Py_DECREF and raise_status need the
    // GIL.
    GilReleased released;
    status = kardo_compress_buffer(in.data(), in.size(), PyBytes_AS_STRING(out), bound, &written, &options);
  }
  if (status != KARDO_OK) {
    Py_DECREF(out);
    return raise_status(status);
  }
  // On failure _PyBytes_Resize frees the object, sets out to null and raises MemoryError, so there
  // is nothing left to release.
  if (_PyBytes_Resize(&out, Py_ssize_t(written)) != 0) return nullptr;
  return out;
}

PyObject* decompress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "workers", nullptr};
  PyObject* source = nullptr;
  PyObject* workers = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:decompress", const_cast<char**>(keywords), &source,
                                   &workers)) {
    return nullptr;
  }
  kardo_options options;
  if (!parse_options(workers, nullptr, &options)) return nullptr;
  ArgumentBuffer in;
  if (!in.get(source)) return nullptr;
  // 0 both for an archive of nothing and for input that is no archive; the
  // restore itself tells them apart.
  std::size_t bound = kardo_uncompressed_bound(in.data(), in.size());
  // Unlike in compress, a bound of 0 goes on, so that the restore can give its verdict.
  if (bound > std::size_t(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound));
  if (out == nullptr) return nullptr;
  std::size_t written = 0;
  int status;
  {
    GilReleased released;
    status = kardo_uncompress_buffer(in.data(), in.size(), PyBytes_AS_STRING(out), bound, &written, &options);
    // No bound, yet a record restored: the archive is cut or damaged after
    // its first records, and a restore that keeps nothing says which.
    if (status == KARDO_ERROR_OUTPUT_TOO_SMALL && bound == 0)
      status = verdict_of(in.data(), in.size(), options);
  }
  if (status != KARDO_OK) {
    Py_DECREF(out);
    return raise_status(status);
  }
  if (_PyBytes_Resize(&out, Py_ssize_t(written)) != 0) return nullptr;
  return out;
}

PyObject* decode_block(PyObject*, PyObject* arg) {
  ArgumentBuffer in;
  if (!in.get(arg)) return nullptr;
  // The size of the content isn't known beforehand, so room is made for the most the block can
  // give: 10 bytes in need at most 2550 out, and never more than BLOCK_SIZE.
  std::size_t bound = kardo_decode_bound(in.size());
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(bound));
  if (out == nullptr) return nullptr;
  std::size_t decoded = 0;
  // Stays in place when no context can be created, so that case ends as MemoryError through
  // raise_status.
  int status = KARDO_ERROR_MEMORY;
  {
    GilReleased released;
    if (kardo_dctx* ctx = kardo_dctx_create()) {
      status = kardo_decode_block_ctx(ctx, in.data(), in.size(), PyBytes_AS_STRING(out), bound, &decoded);
      kardo_dctx_free(ctx);
    }
  }
  if (status != KARDO_OK) {
    Py_DECREF(out);
    return raise_status(status);
  }
  if (_PyBytes_Resize(&out, Py_ssize_t(decoded)) != 0) return nullptr;
  return out;
}

PyObject* decode_bound(PyObject*, PyObject* arg) {
  // -1 is both the error value and a valid int. A real -1 leaves no exception set and falls
  // through to the ValueError below.
  Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "the size must be 0 or more");
    return nullptr;
  }
  return PyLong_FromSize_t(kardo_decode_bound(std::size_t(n)));
}

// The keyword functions take three arguments, so as_method fits them to the table's function type.
// METH_O passes the single argument directly, without a tuple. The text before the -- line in each
// docstring is what Python shows as the signature.
PyMethodDef functions[] = {
    {"compress", as_method(compress), METH_VARARGS | METH_KEYWORDS,
     "compress(data, *, workers=0, level=b'0', verify=False) -> bytes\n--\n\n"
     "The whole .krd archive of a bytes-like object, byte for byte what\n"
     "`kardo -c` writes for the same content. workers: blocks coded at once\n"
     "(0: as many as the CPUs, at most 8; the archive is the same for every\n"
     "count); level: an int from 1 (fastest, as kardo -c) to 9 (smallest),\n"
     "as `kardo --strength=N -c` (gzip's levels), or one byte (bytes or str)\n"
     "stored in the header, with the encoder of level 1. verify: each record\n"
     "is restored in memory and compared before it is kept (KardoError if\n"
     "not)."},
    {"decompress", as_method(decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress(data, *, workers=0) -> bytes\n--\n\n"
     "The content of a whole .krd archive. Raises KardoError when data is not\n"
     "an archive, ends early or is damaged (content check included)."},
    {"decode_block", decode_block, METH_O,
     "decode_block(block) -> bytes\n--\n\n"
     "Restores one record's compressed block (the bytes after its 4-byte\n"
     "length) on its own; at most BLOCK_SIZE bytes."},
    {"decode_bound", decode_bound, METH_O,
     "decode_bound(n) -> int\n--\n\n"
     "The most a compressed block of n bytes can restore to:\n"
     "min(255 * n, BLOCK_SIZE)."},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps its state in globals, as it does with kardo_error, and so
// can't be set up separately for each sub-interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kardo._kardo",
    "The kardo C library (libkardo) from Python; use the package kardo.",
    -1,
    functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The statuses, so that callers can compare KardoError.status with a name.
bool add_status_constants(PyObject* module) {
  // KARDO_ERROR_MEMORY has no entry because raise_status turns it into MemoryError, which carries
  // no status attribute.
  static const struct {
    const char* name;
    int value;
  } statuses[] = {
      {"ERROR_READ", KARDO_ERROR_READ},
      {"ERROR_WRITE", KARDO_ERROR_WRITE},
      {"ERROR_DAMAGED", KARDO_ERROR_DAMAGED},
      {"ERROR_TRUNCATED", KARDO_ERROR_TRUNCATED},
      {"ERROR_NOT_ARCHIVE", KARDO_ERROR_NOT_ARCHIVE},
      {"ERROR_VERSION", KARDO_ERROR_VERSION},
      {"ERROR_ARGUMENT", KARDO_ERROR_ARGUMENT},
      {"ERROR_OUTPUT_TOO_SMALL", KARDO_ERROR_OUTPUT_TOO_SMALL},
      {"ERROR_VERIFY", KARDO_ERROR_VERIFY},
  };
  for (const auto& s : statuses) {
    if (PyModule_AddIntConstant(module, s.name, s.value) != 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace kardo_py

// Runs on import. Null tells Python that the import failed, with the exception already set by the
// step that went wrong.
PyMODINIT_FUNC PyInit__kardo(void) {
  using namespace kardo_py;
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  kardo_error =
      PyErr_NewExceptionWithDoc("kardo.KardoError",
                                "A failure of the kardo library; str() is the library's description and\n"
                                "the attribute status its negative status code.",
                                nullptr, nullptr);
  // The chain stops at the first step that fails. PyModule_AddObjectRef gives the module a
  // reference of its own, so kardo_error stays valid for raise_status even if Python code deletes
  // the module's KardoError attribute.
  if (kardo_error == nullptr || PyModule_AddObjectRef(module, "KardoError", kardo_error) != 0 ||
      PyModule_AddIntConstant(module, "BLOCK_SIZE", long(KARDO_BLOCK_SIZE)) != 0 ||
      PyModule_AddStringConstant(module, "library_version", kardo_version_string()) != 0 ||
      !add_status_constants(module) || !add_stream_types(module) || !add_index_type(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
