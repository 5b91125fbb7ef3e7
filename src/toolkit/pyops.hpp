// Python's operators as an `if` or an `is` reads them, for code that works
// with arbitrary objects: errors of the object's own methods propagate.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

namespace tv {
namespace py = pybind11;

// `bool(v)`.
inline bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `a == b`, as a truth value; no identity shortcut (PyObject_RichCompareBool
// has one), so an object unequal to itself stays unequal.
inline bool equals(py::handle a, py::handle b) {
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) {
    // str == str compares characters and calls nothing: done here
    if (a.ptr() == b.ptr()) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a.ptr());
    const int kind = PyUnicode_KIND(a.ptr());
    if (n != PyUnicode_GET_LENGTH(b.ptr()) || kind != PyUnicode_KIND(b.ptr())) return false;
    return std::memcmp(PyUnicode_DATA(a.ptr()), PyUnicode_DATA(b.ptr()), static_cast<std::size_t>(n) * kind) == 0;
  }
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (!r) throw py::error_already_set();
  const int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// `key in container`.
inline bool contains(py::handle container, py::handle key) {
  const int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `"{}".format(v)`: the printed form a format field gives.
inline py::str format_field(py::handle v) {
  PyObject* r = PyObject_Format(v.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// `obj.name(*args)` with an interned name; a new reference.
template <typename... Args>
py::object call_method(py::handle obj, const py::str& name, Args... args) {
  PyObject* r = PyObject_CallMethodObjArgs(obj.ptr(), name.ptr(), py::handle(args).ptr()..., nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace tv
