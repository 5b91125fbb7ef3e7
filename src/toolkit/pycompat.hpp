// Shims for C API calls newer than the oldest interpreter the package supports (3.9).
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
  Py_XINCREF(o);
  return o;
}
#endif

#ifndef PySet_CheckExact
#define PySet_CheckExact(op) Py_IS_TYPE(op, &PySet_Type)
#endif
