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

}  // namespace tv
