// Functions written against the C API directly (no pybind11 dispatcher), for
// the getters and methods that run on every bar. Each is a builtin whose
// `self` is a module-owned object, so no Python object lives in a C++ static.
#pragma once

#include <Python.h>

namespace tv {

// builtin(def) bound to `self`; `module` names its __module__. New reference.
PyObject* raw_function(PyMethodDef* def, PyObject* self, const char* module);

// The same, wrapped so that it binds to the instance when stored in a class.
PyObject* raw_instance_method(PyMethodDef* def, PyObject* self, const char* module);

// staticmethod(builtin).
PyObject* raw_static_method(PyMethodDef* def, PyObject* self, const char* module);

// builtins.property(builtin) with `doc` (NULL: __doc__ stays None). The
// getter is METH_O: it gets `self` and the instance.
PyObject* raw_property(PyMethodDef* getter, PyObject* self, const char* module, const char* doc);

// set_class_property(cls, getter's name, raw_property(...)); -1 on error.
int add_raw_property(PyObject* cls, PyMethodDef* getter, PyObject* self, const char* module, const char* doc);

// The getter (METH_O) of an abstract property: a bare NotImplementedError.
PyObject* raw_not_implemented(PyObject* self, PyObject* obj);

// type(obj).__name__ as a new reference.
PyObject* type_name(PyObject* obj);

// Sets the attribute `name` of `cls` to the stolen `value`; -1 on error.
int set_class_attr(PyObject* cls, const char* name, PyObject* value);

// set_class_attr for a stolen property, told its name first as in a class
// body (Python 3.10 and later), so that its errors name it.
int set_class_property(PyObject* cls, const char* name, PyObject* prop);

}  // namespace tv
