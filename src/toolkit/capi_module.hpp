// Module set-up for modules written on the bare C API (no pybind11).
#pragma once

#include <Python.h>

namespace tv {
namespace capi {

// module.<attr> = value, taking the reference `value` (null: an error is
// already set). False with an error set on failure.
inline bool add_object(PyObject* m, const char* attr, PyObject* value) {
  if (!value) return false;
  if (PyModule_AddObject(m, attr, value) < 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

// `from module import attr`: a new reference, or null with the error set; a
// missing name is the ImportError the import statement raises.
inline PyObject* import_attr(const char* module, const char* attr) {
  PyObject* mod = PyImport_ImportModule(module);
  if (!mod) return nullptr;
  PyObject* v = PyObject_GetAttrString(mod, attr);
  Py_DECREF(mod);
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", attr, module);
  }
  return v;
}

}  // namespace capi
}  // namespace tv
