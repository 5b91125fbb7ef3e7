/*
 * Builds Python callables and class attributes from PyMethodDef entries with bare C API calls. The
 * builders return a new reference, or null with an error set. The setters take over the reference
 * they are given and turn null into -1, so a builder's result can be passed straight in.
 */
#include "toolkit/rawfunc.hpp"

namespace tv {

// The function object keeps the def pointer, not a copy, so def must outlive it.
PyObject* raw_function(PyMethodDef* def, PyObject* self, const char* module) {
  PyObject* mod = PyUnicode_FromString(module);
  if (!mod) return nullptr;
  PyObject* fn = PyCFunction_NewEx(def, self, mod);
  Py_DECREF(mod);
  return fn;
}

namespace {

// wrap(builtin) for a class namespace.
PyObject* wrapped(PyMethodDef* def, PyObject* self, const char* module, PyObject* (*wrap)(PyObject*)) {
  PyObject* fn = raw_function(def, self, module);
  if (!fn) return nullptr;
  PyObject* m = wrap(fn);
  Py_DECREF(fn);
  return m;
}

}  // namespace

// A builtin does not bind when looked up on an instance. The instancemethod wrapper does: the
// instance arrives as the first argument, while self stays the fixed object given here.
PyObject* raw_instance_method(PyMethodDef* def, PyObject* self, const char* module) {
  return wrapped(def, self, module, PyInstanceMethod_New);
}

PyObject* raw_static_method(PyMethodDef* def, PyObject* self, const char* module) {
  return wrapped(def, self, module, PyStaticMethod_New);
}

PyObject* raw_property(PyMethodDef* getter, PyObject* self, const char* module, const char* doc) {
  PyObject* fn = raw_function(getter, self, module);
  if (!fn) return nullptr;
  PyObject* d = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
  if (!d) {
    Py_DECREF(fn);
    return nullptr;
  }
  // None for setter and deleter makes the property read-only.
  PyObject* prop = PyObject_CallFunctionObjArgs((PyObject*)&PyProperty_Type, fn, Py_None, Py_None, d, nullptr);
  Py_DECREF(fn);
  Py_DECREF(d);
  return prop;
}

int add_raw_property(PyObject* cls, PyMethodDef* getter, PyObject* self, const char* module, const char* doc) {
  return set_class_property(cls, getter->ml_name, raw_property(getter, self, module, doc));
}

PyObject* raw_not_implemented(PyObject*, PyObject*) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject* type_name(PyObject* obj) { return PyObject_GetAttrString((PyObject*)Py_TYPE(obj), "__name__"); }

int set_class_attr(PyObject* cls, const char* name, PyObject* value) {
  if (!value) return -1;
  int r = PyObject_SetAttrString(cls, name, value);
  Py_DECREF(value);
  return r;
}

// Consumes prop on failure too. Assigning to an existing class does not trigger __set_name__ as
// class creation does, so it is called here; a prop lacking it is stored as is.
int set_class_property(PyObject* cls, const char* name, PyObject* prop) {
  if (!prop) return -1;
  PyObject* set_name = PyObject_GetAttrString(prop, "__set_name__");
  if (!set_name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(prop);
      return -1;
    }
    PyErr_Clear();
  } else {
    PyObject* r = PyObject_CallFunction(set_name, "Os", cls, name);
    Py_DECREF(set_name);
    if (!r) {
      Py_DECREF(prop);
      return -1;
    }
    Py_DECREF(r);
  }
  return set_class_attr(cls, name, prop);
}

}  // namespace tv
