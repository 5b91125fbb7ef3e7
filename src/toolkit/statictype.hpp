// The toolkit's own static types (published functions, wrappers, iterators):
// the library is linked into each extension module, so there is one of each
// per module; a static type is never freed, so it may outlive the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tv {
namespace py = pybind11;

// A static type object with the header PyVarObject_HEAD_INIT gives and every
// slot empty, for the caller to fill before PyType_Ready.
inline PyTypeObject static_type_object() {
  PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
  PyTypeObject t{};
  t.ob_base = head[0];
  return t;
}

// `type` made ready on its first use in this module.
inline void ensure_ready(PyTypeObject& type) {
  if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) < 0) throw py::error_already_set();
}

// A collected iterator type: iter(it) is it, next(it) is `next`.
inline PyTypeObject iterator_type(const char* name, Py_ssize_t basicsize, destructor dealloc, traverseproc traverse,
                                  inquiry clear, iternextfunc next) {
  PyTypeObject t = static_type_object();
  t.tp_name = name;
  t.tp_basicsize = basicsize;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = dealloc;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = next;
  t.tp_free = PyObject_GC_Del;
  return t;
}

// The tp_descr_get of a function: bound to an instance, unbound on a class.
inline PyObject* bind_to_instance(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// A collected type of callables that behave as functions do: called through
// vectorcall, bound as methods in a class, with a __dict__ and weak
// references. `Obj` has the members `vectorcall`, `dict` and `weakreflist`.
template <typename Obj>
PyTypeObject function_like_type(const char* name, destructor dealloc, reprfunc repr, traverseproc traverse,
                                inquiry clear, PyMethodDef* methods, PyGetSetDef* getset,
                                PyMemberDef* members = nullptr) {
  PyTypeObject t = static_type_object();
  t.tp_name = name;
  t.tp_basicsize = sizeof(Obj);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_dealloc = dealloc;
  t.tp_vectorcall_offset = offsetof(Obj, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_repr = repr;
  t.tp_traverse = traverse;
  t.tp_clear = clear;
  t.tp_weaklistoffset = offsetof(Obj, weakreflist);
  t.tp_methods = methods;
  t.tp_members = members;
  t.tp_getset = getset;
  t.tp_descr_get = bind_to_instance;
  t.tp_dictoffset = offsetof(Obj, dict);
  return t;
}

}  // namespace tv
