// Heap types from a PyType_Spec, made alike on every supported interpreter.
#pragma once

#include <Python.h>

namespace tv {

// PyType_FromModuleAndSpec(module, type_spec, bases), where `bases` may also be a
// single class (only 3.10 on take one bare) and `module` may be null. The
// class keeps the signature that opens its Py_tp_doc ("Name(a, b)\n--\n\n"),
// so inspect.signature(cls) reads it: 3.9 drops that line from a heap type's
// doc. New reference, or null with the error set.
PyObject* type_from_spec(PyType_Spec* type_spec, PyObject* module = nullptr, PyObject* bases = nullptr);

// type_from_spec for a class that Python code sees as its own: its messages
// name it `name` ("'Tick' object ...", not the dotted spec name) and it has
// no docstring of its own (the signature stays). New reference, or null.
PyObject* class_from_spec(PyType_Spec* type_spec, const char* name, PyObject* module = nullptr);

// The tp_dealloc of a collected heap type whose tp_clear drops every
// reference an instance holds: untracked, cleared, freed, and the instance's
// reference to its type released.
void gc_dealloc(PyObject* self);

}  // namespace tv
