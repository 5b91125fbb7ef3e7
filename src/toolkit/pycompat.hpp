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

namespace tv {

// A static type object with the header PyVarObject_HEAD_INIT gives and every
// slot empty, for the caller to fill before PyType_Ready.
inline PyTypeObject static_type_object() {
  PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
  PyTypeObject t{};
  t.ob_base = head[0];
  return t;
}

}  // namespace tv
