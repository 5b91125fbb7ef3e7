// `from module import name` for module init code: a missing name is an
// ImportError, as the import statement reports it, not an AttributeError.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace tv {
namespace py = pybind11;

inline py::object import_from(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  std::string msg = std::string("cannot import name '") + name + "' from '" + module + "'";
  PyObject* file = PyModule_GetFilenameObject(mod.ptr());
  if (file) {
    msg += " (" + py::str(file).cast<std::string>() + ")";
    Py_DECREF(file);
  } else {
    PyErr_Clear();
  }
  throw py::import_error(msg);
}

// `from module import a, b, ...` into the namespace of `m`, in order.
inline void import_names(py::handle m, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) m.attr(name) = import_from(module, name);
}

}  // namespace tv
