#include "toolkit/attriter.hpp"

#include "toolkit/pycompat.hpp"

namespace tv {

namespace {

struct AttrIterObject {
  PyObject_HEAD
  PyObject* it;    // null once exhausted
  PyObject* name;
};

PyObject* ai_next(PyObject* self) {
  auto* ai = reinterpret_cast<AttrIterObject*>(self);
  PyObject* it = ai->it;
  if (!it) return nullptr;
  Py_INCREF(it);  // the source may run code that clears this iterator
  PyObject* item = Py_TYPE(it)->tp_iternext(it);
  Py_DECREF(it);
  if (!item) {
    // the end, or the source's error: either way nothing follows, as after a
    // generator that raised
    Py_CLEAR(ai->it);
    return nullptr;
  }
  PyObject* value = PyObject_GetAttr(item, ai->name);
  Py_DECREF(item);
  if (!value) Py_CLEAR(ai->it);
  return value;
}

int ai_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* ai = reinterpret_cast<AttrIterObject*>(self);
  Py_VISIT(ai->it);
  Py_VISIT(ai->name);
  return 0;
}

int ai_clear(PyObject* self) {
  auto* ai = reinterpret_cast<AttrIterObject*>(self);
  Py_CLEAR(ai->it);
  Py_CLEAR(ai->name);
  return 0;
}

void ai_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  ai_clear(self);
  PyObject_GC_Del(self);
}

// One type per extension module (the library is linked into each); a static
// type is never freed.
PyTypeObject AttrIterType = [] {
  PyTypeObject t = tv::static_type_object();
  t.tp_name = "talvery.attribute_iterator";
  t.tp_basicsize = sizeof(AttrIterObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = ai_dealloc;
  t.tp_traverse = ai_traverse;
  t.tp_clear = ai_clear;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = ai_next;
  t.tp_free = PyObject_GC_Del;
  return t;
}();

}  // namespace

py::object attr_iter(py::handle it, py::handle name) {
  if (!(AttrIterType.tp_flags & Py_TPFLAGS_READY)) {
    if (PyType_Ready(&AttrIterType) < 0) throw py::error_already_set();
  }
  if (!PyIter_Check(it.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
    throw py::error_already_set();
  }
  auto* ai = PyObject_GC_New(AttrIterObject, &AttrIterType);
  if (!ai) throw py::error_already_set();
  ai->it = py::reinterpret_borrow<py::object>(it).release().ptr();
  ai->name = py::reinterpret_borrow<py::object>(name).release().ptr();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(ai));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(ai));
}

}  // namespace tv
