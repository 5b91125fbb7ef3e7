// Calls into Python from C++ without pybind11's argument tuples: vectorcall
// over handles, methods and attributes by (interned) name, and the truth and
// comparison tests as an `if` reads them. Each throws py::error_already_set
// when Python raises, so they compose inside published functions and the
// guarded entry points of boundary.hpp.
//
//   py::object env = tv::call_method(Environment, names.get_instance);
//   py::object bars = tv::vcall(history_bars, {id, count, freq, kw1, kw2}, kwnames);
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tv {
namespace py = pybind11;

// `f(*args)`, or, with `kwnames`, `f(*positional, **dict(zip(kwnames, rest)))`:
// the last len(kwnames) entries of `args` are the keyword values.
inline py::object vcall(py::handle f, std::initializer_list<py::handle> args, py::handle kwnames = py::handle()) {
  constexpr std::size_t kMax = 16;
  PyObject* argv[kMax + 1];
  std::size_t n = 0;
  for (py::handle a : args) {
    if (n == kMax) {
      PyErr_SetString(PyExc_SystemError, "vcall: too many arguments");
      throw py::error_already_set();
    }
    argv[1 + n++] = a.ptr();
  }
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  PyObject* r =
      PyObject_Vectorcall(f.ptr(), argv + 1, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, nkw ? kwnames.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `obj.name(*args)`, keywords as in vcall; no bound method is made.
inline py::object vcall_method(py::handle obj, const py::str& name, std::initializer_list<py::handle> args,
                               py::handle kwnames = py::handle()) {
  constexpr std::size_t kMax = 16;
  PyObject* argv[kMax + 1];
  argv[0] = obj.ptr();
  std::size_t n = 0;
  for (py::handle a : args) {
    if (n == kMax) {
      PyErr_SetString(PyExc_SystemError, "vcall_method: too many arguments");
      throw py::error_already_set();
    }
    argv[1 + n++] = a.ptr();
  }
  const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
  PyObject* r = PyObject_VectorcallMethod(name.ptr(), argv, (1 + n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nkw ? kwnames.ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `f(args...)`
template <typename... A>
py::object call(py::handle f, const A&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()..., nullptr};
  PyObject* r = PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `obj.name(args...)`
template <typename... A>
py::object call_method(py::handle obj, const py::str& name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* r =
      PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `obj.name`
inline py::object attr(py::handle obj, const py::str& name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `bool(v)`
inline bool truthy(py::handle v) {
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `a <op> b` as an `if` reads it (op: Py_EQ, Py_NE, Py_LT, Py_GT, ...).
inline bool compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return truthy(py::reinterpret_steal<py::object>(r));
}

// `a == b` as an `if` reads it.
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// `a in (b, ...)` for one candidate: identity first, then equality.
inline bool same_or_equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// `isinstance(obj, cls)` (a class or a tuple of classes).
inline bool isinstance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

}  // namespace tv
