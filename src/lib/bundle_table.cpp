/*
 * Opens bcolz containers read-only, reads their columns, and turns line_map entries into row
 * ranges. open_readonly runs the chunk check before it hands a container out; lookup_rows then
 * searches the dictionary that line_map gives, and slice_bounds clips a start and end to a
 * column's length. Functions that return py::object throw on failure, while those working on raw
 * PyObject pointers return a status with the Python error set.
 */
#include "lib/bundle_table.hpp"

#include "lib/bcolz_check.hpp"
#include "lib/pycompat.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace tv {
namespace bundle {

namespace {

// Serves the error messages, so a failing __str__ or a string with no UTF-8 form gives "?" and
// leaves no error pending.
std::string text_of(py::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  const char* c = PyUnicode_AsUTF8(s);
  std::string out = c ? c : "?";
  if (!c) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// A carray is one column: its chunk files against its dtype and chunk length.
void check_chunks(py::handle container, py::handle path) {
  if (is_table(container)) {
    bcolz_check::check_table(container, path);
    return;
  }
  py::object rootdir = container.attr("rootdir");
  py::object dtype = container.attr("dtype");
  // Without a root directory there are no files to compare, and the itemsize of an object dtype is
  // that of a pointer, not of the stored data.
  if (rootdir.is_none() || dtype.attr("hasobject").cast<bool>()) return;
  std::string msg = bcolz_check::check_column_files(text_of(rootdir), dtype.attr("itemsize").cast<std::size_t>(),
                                                    static_cast<std::int64_t>(py::len(container)),
                                                    container.attr("chunklen").cast<std::int64_t>());
  if (!msg.empty()) throw py::value_error(text_of(path) + ": " + msg);
}

}  // namespace

py::object open_readonly(py::handle bcolz, py::handle path) {
  py::object exists = py::module_::import("os.path").attr("exists");
  if (!exists(path).cast<bool>()) {
    PyObject* args = Py_BuildValue("(isO)", ENOENT, std::strerror(ENOENT), path.ptr());
    if (!args) throw py::error_already_set();
    PyErr_SetObject(PyExc_FileNotFoundError, args);
    Py_DECREF(args);
    throw py::error_already_set();
  }
  py::object container = bcolz.attr("open")(path, "r");
  check_chunks(container, path);
  return container;
}

py::object line_map(py::handle container, py::handle path) {
  py::object attrs = container.attr("attrs");
  PyObject* value = PyObject_GetItem(attrs.ptr(), py::str("line_map").ptr());
  if (!value) {
    // Only a missing key gets the message that names the path. The KeyError is cleared before
    // text_of, which runs Python code.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    std::string msg = "'line_map' is missing from the attributes of " + text_of(path);
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object index = py::reinterpret_steal<py::object>(value);
  if (!PyDict_Check(index.ptr())) {
    std::string msg = "the line_map of " + text_of(path) + " is a " + Py_TYPE(index.ptr())->tp_name +
                      ", not a dict";
    throw py::type_error(msg);
  }
  return index;
}

bool is_table(py::handle container) { return py::hasattr(container, "cols") && py::hasattr(container, "names"); }

py::object read_column(py::handle table, const char* name, py::handle path) {
  if (!is_table(table)) throw py::type_error(text_of(path) + " is not a bcolz table (ctable)");
  py::object names = table.attr("names");
  int has = PySequence_Contains(names.ptr(), py::str(name).ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) {
    std::string msg = text_of(path) + " has no column '" + name + "'";
    PyErr_SetObject(PyExc_KeyError, py::str(msg).ptr());
    throw py::error_already_set();
  }
  py::object column = table.attr("cols")[py::str(name)];
  return read_all(column);
}

py::object read_all(py::handle container) {
  py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
  if (!all) throw py::error_already_set();
  return container[all];
}

// Unpacks as Python's own two-name assignment does. An exact tuple or list of two skips the
// iterator; one of another length goes through it to get the usual error. On success the caller
// owns both references, on failure neither output is written.
bool unpack_pair(PyObject* entry, PyObject** first, PyObject** second) {
  if ((PyTuple_CheckExact(entry) || PyList_CheckExact(entry)) && PySequence_Fast_GET_SIZE(entry) == 2) {
    *first = Py_NewRef(PySequence_Fast_GET_ITEM(entry, 0));
    *second = Py_NewRef(PySequence_Fast_GET_ITEM(entry, 1));
    return true;
  }
  PyObject* it = PyObject_GetIter(entry);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry)->tp_name);
    }
    return false;
  }
  PyObject* got[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    got[i] = PyIter_Next(it);
    // Null means the end or an error raised by the iterator, and only the end gets the ValueError.
    // After a single item, got[0] is released here and the message says "got 1".
    if (!got[i]) {
      Py_XDECREF(got[0]);
      Py_DECREF(it);
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  PyObject* extra = PyIter_Next(it);
  Py_DECREF(it);
  if (extra || PyErr_Occurred()) {
    Py_XDECREF(extra);
    Py_DECREF(got[0]);
    Py_DECREF(got[1]);
    if (extra) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  *first = got[0];
  *second = got[1];
  return true;
}

// Returns 1 with new references in start and end, 0 when the key is absent, -1 with an error set.
// Dict subclasses take the general path, so their own __getitem__ or __missing__ is honoured.
int lookup_rows(PyObject* index, PyObject* key, PyObject** start, PyObject** end) {
  PyObject* entry;
  if (PyDict_CheckExact(index)) {
    entry = PyDict_GetItemWithError(index, key);  // borrowed
    if (!entry) return PyErr_Occurred() ? -1 : 0;
    // The borrowed entry is held across the unpacking, which may run Python code that changes the
    // dictionary.
    Py_INCREF(entry);
  } else {
    entry = PyObject_GetItem(index, key);
    if (!entry) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
      PyErr_Clear();
      return 0;
    }
  }
  bool ok = unpack_pair(entry, start, end);
  Py_DECREF(entry);
  return ok ? 1 : -1;
}

// Gives the range that slicing [start:end] would cover, with lo <= hi. For length 10, -3 and 20
// give [7, 10), while 8 and 5 give the empty [8, 8).
bool slice_bounds(PyObject* start, PyObject* end, Py_ssize_t length, Py_ssize_t* lo, Py_ssize_t* hi) {
  if (PyLong_CheckExact(start) && PyLong_CheckExact(end)) {
    int o1 = 0, o2 = 0;
    long long a = PyLong_AsLongLongAndOverflow(start, &o1);
    long long b = PyLong_AsLongLongAndOverflow(end, &o2);
    // Integers that overflow or touch the Py_ssize_t limits leave the fast path; PySlice_Unpack
    // below clips them, and also takes None and objects with __index__.
    if (!o1 && !o2 && a > PY_SSIZE_T_MIN && a < PY_SSIZE_T_MAX && b > PY_SSIZE_T_MIN && b < PY_SSIZE_T_MAX) {
      *lo = static_cast<Py_ssize_t>(a);
      *hi = static_cast<Py_ssize_t>(b);
      PySlice_AdjustIndices(length, lo, hi, 1);
      if (*hi < *lo) *hi = *lo;
      return true;
    }
    if (PyErr_Occurred()) return false;
  }
  PyObject* slice = PySlice_New(start, end, nullptr);
  if (!slice) return false;
  Py_ssize_t step = 1;
  int rc = PySlice_Unpack(slice, lo, hi, &step);
  Py_DECREF(slice);
  if (rc < 0) return false;
  PySlice_AdjustIndices(length, lo, hi, step);
  if (*hi < *lo) *hi = *lo;
  return true;
}

void set_readonly(py::handle array) { array.attr("setflags")(py::arg("write") = false); }

}  // namespace bundle
}  // namespace tv
