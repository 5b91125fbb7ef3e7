// Module set-up and module globals for code written on the bare C API.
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

// A global of the module whose dict is `module_dict`, as its own functions
// read `name` (so a rebinding takes effect): from that dict, then from the
// builtins; borrowed, or null with NameError (or the lookup's own error) set.
// toolkit/modglobals.hpp is the same for pybind11 code.
inline PyObject* global(PyObject* module_dict, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(module_dict, name);
  if (value || PyErr_Occurred()) return value;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
  if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return value;
}

inline PyObject* global(PyObject* module_dict, const char* name) {
  PyObject* key = PyUnicode_FromString(name);
  if (!key) return nullptr;
  PyObject* value = global(module_dict, key);
  Py_DECREF(key);
  return value;
}

}  // namespace capi
}  // namespace tv
