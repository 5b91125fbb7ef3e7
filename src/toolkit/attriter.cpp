#include "toolkit/attriter.hpp"

#include "toolkit/statictype.hpp"

namespace tv {

namespace {

struct AttrIterObject {
  PyObject_HEAD
  PyObject* it;  // null once exhausted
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
  if (!value) {
    Py_CLEAR(ai->it);
    // A StopIteration raised by the read must not pass for the end of the
    // items (the consumer would take a partial result): a generator turns
    // it into this RuntimeError, with the StopIteration as its cause.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      _PyErr_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
    }
  }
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

PyTypeObject AttrIterType =
    iterator_type("talvery.attribute_iterator", sizeof(AttrIterObject), ai_dealloc, ai_traverse, ai_clear, ai_next);

}  // namespace

py::object attr_iter(py::handle it, py::handle name) {
  ensure_ready(AttrIterType);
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
