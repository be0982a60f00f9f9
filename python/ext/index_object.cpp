// kardo.ArchiveIndex: the library's record index (kardo_index_*) over a
// Python function that reads the archive at an offset. The index calls it
// with the GIL held, from inside these methods only.
#include "py_support.h"

namespace kardo_py {
namespace {

// Answers questions about an archive's layout without holding the archive: the C index asks for
// bytes through read_through, which calls the Python function kept in the object. index_init has
// to succeed before the other methods work, and ready() turns them away until then. The C library
// knows nothing of Python exceptions, so read_through returns -1 and sets failed, and fail() then
// decides whether the caller sees that exception or one made from the library's status.
struct ArchiveIndex {
  PyObject_HEAD PyObject* read_at;
  kardo_index* index;
  bool failed;  // read_at raised: its exception is set
};

// A kardo_read_at_fn over read_at(offset, size) -> bytes.
ptrdiff_t read_through(void* user, uint64_t offset, void* buffer, size_t size) {
  auto* self = static_cast<ArchiveIndex*>(user);
  PyObject* got = PyObject_CallFunction(self->read_at, "Kn", static_cast<unsigned long long>(offset),
                                        static_cast<Py_ssize_t>(size));
  if (got == nullptr) {
    // The exception stays set while the library unwinds with its own status; the flag tells fail()
    // to leave it in place.
    self->failed = true;
    return -1;
  }
  Py_buffer view;
  // Any object with a contiguous buffer will do, not just bytes; for others, such as None, this
  // call sets the exception itself.
  if (PyObject_GetBuffer(got, &view, PyBUF_SIMPLE) != 0) {
    Py_DECREF(got);
    self->failed = true;
    return -1;
  }
  // A reply longer than asked is cut so that it can't run past buffer, and a shorter one is passed
  // on as a short count: for size 16, 20 bytes give 16 and 5 bytes give 5.
  const std::size_t n = std::min(static_cast<std::size_t>(view.len), size);
  if (n != 0) std::memcpy(buffer, view.buf, n);
  PyBuffer_Release(&view);
  Py_DECREF(got);
  return static_cast<ptrdiff_t>(n);
}

// The exception read_at raised, or the one for status.
PyObject* fail(ArchiveIndex* self, int status) {
  // Returning null with the exception still set lets the one from read_at travel on unchanged. The
  // flag is cleared on both paths, so that an old failure can't colour a later status.
  if (self->failed && PyErr_Occurred()) {
    self->failed = false;
    return nullptr;
  }
  self->failed = false;
  return raise_status(status);
}

int index_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<ArchiveIndex*>(object);
  static const char* keywords[] = {"read_at", "size", nullptr};
  PyObject* read_at = nullptr;
  unsigned long long size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK:ArchiveIndex", const_cast<char**>(keywords), &read_at,
                                   &size))
    return -1;
  // PyType_GenericNew hands out zeroed memory, so index is null on the first call. Python code may
  // call __init__ again, and a second index would overwrite the pointer to the first.
  if (self->index != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "an ArchiveIndex is initialised once");
    return -1;
  }
  if (!PyCallable_Check(read_at)) {
    PyErr_SetString(PyExc_TypeError, "read_at must be callable");
    return -1;
  }
  Py_INCREF(read_at);
  self->read_at = read_at;
  // read_at is stored before this call because the library may read through self while it builds
  // the index. self is passed without a reference of its own: the index belongs to the object and
  // is freed in index_dealloc, before the object's memory goes.
  const int status = kardo_index_create(read_through, self, size, &self->index);
  if (status != KARDO_OK) {
    fail(self, status);
    return -1;
  }
  return 0;
}

// The index goes first, as it reads through read_at. An instance of a heap type owns a reference
// to its type, which is dropped last, and type is fetched beforehand because object can't be
// touched after tp_free.
void index_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<ArchiveIndex*>(object);
  kardo_index_free(self->index);
  Py_XDECREF(self->read_at);
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
}

// Catches objects made by ArchiveIndex.__new__ alone, whose index is still null. On false the
// exception is set, so callers just return null.
bool ready(const ArchiveIndex* self) {
  if (self->index != nullptr) return true;
  PyErr_SetString(PyExc_ValueError, "the ArchiveIndex was not initialised");
  return false;
}

PyObject* index_records(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<ArchiveIndex*>(object);
  if (!ready(self)) return nullptr;
  const std::size_t n = kardo_index_records(self->index);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  for (std::size_t i = 0; list != nullptr && i < n; ++i) {
    uint64_t offset = 0;
    size_t size = 0, member = 0;
    kardo_index_record(self->index, i, &offset, &size, &member);
    PyObject* item = Py_BuildValue("(Knn)", static_cast<unsigned long long>(offset),
                                   static_cast<Py_ssize_t>(size), static_cast<Py_ssize_t>(member));
    // Py_CLEAR drops the half-filled list, whose empty slots are null and allowed at that point,
    // and makes the return below hand back null with the exception set.
    if (item == nullptr) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* index_content_size(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<ArchiveIndex*>(object);
  if (!ready(self)) return nullptr;
  uint64_t size = 0;
  // This may call read_at, so a failure goes through fail() and not straight to raise_status.
  const int status = kardo_index_content_size(self->index, &size);
  if (status != KARDO_OK) return fail(self, status);
  return PyLong_FromUnsignedLongLong(size);
}

PyObject* index_locate(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<ArchiveIndex*>(object);
  if (!ready(self)) return nullptr;
  // The all-ones value returned on error is also a valid position, so only PyErr_Occurred tells
  // them apart. A negative int ends here with OverflowError.
  const unsigned long long pos = PyLong_AsUnsignedLongLong(arg);
  if (PyErr_Occurred()) return nullptr;
  size_t record = 0;
  uint64_t start = 0;
  const int status = kardo_index_locate(self->index, pos, &record, &start);
  if (status != KARDO_OK) return fail(self, status);
  uint64_t offset = 0;
  // At or past the end, record equals the record count and has no entry to look up, so offset
  // stays 0. With 3 records and 500 bytes of content, locate(500) gives (3, 500, 0).
  if (record < kardo_index_records(self->index))
    kardo_index_record(self->index, record, &offset, nullptr, nullptr);
  return Py_BuildValue("(nKK)", static_cast<Py_ssize_t>(record), static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(offset));
}

PyMethodDef index_methods[] = {
    {"records", index_records, METH_NOARGS,
     "records() -> list\n--\n\n"
     "(offset, size, member) of each record's body, in archive order; member\n"
     "counts the archives of an appended one from 0."},
    {"content_size", index_content_size, METH_NOARGS,
     "content_size() -> int\n--\n\n"
     "The size of the restored content (reads each member's last record)."},
    {"locate", index_locate, METH_O,
     "locate(pos) -> (record, start, offset)\n--\n\n"
     "The record whose restored bytes hold content offset pos, the content\n"
     "offset where they start and its body's offset in the archive; the\n"
     "record count, the content size and 0 when pos is at or past the end."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>("ArchiveIndex(read_at, size)\n--\n\n"
                                  "The layout of the archive of size bytes that read_at(offset, n) -> bytes\n"
                                  "reads, from its headers and record lengths.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(index_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code can't subclass the type.
PyType_Spec index_spec = {"kardo.ArchiveIndex", sizeof(ArchiveIndex), 0, Py_TPFLAGS_DEFAULT, index_slots};

}  // namespace

// PyModule_AddObjectRef takes a reference of its own, so the one from PyType_FromSpec is dropped
// whether or not the add worked.
bool add_index_type(PyObject* module) {
  PyObject* type = PyType_FromSpec(&index_spec);
  if (type == nullptr) return false;
  const int failed = PyModule_AddObjectRef(module, "ArchiveIndex", type);
  Py_DECREF(type);
  return failed == 0;
}

}  // namespace kardo_py
