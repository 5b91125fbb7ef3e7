#include "toolkit/lazyiter.hpp"

#include <memory>

#include "toolkit/boundary.hpp"
#include "toolkit/statictype.hpp"

namespace tv {

namespace {

struct LazyIterData {
  KeptProducer next;
  KeptInit init;
  bool running = false;  // a producer that advances its own iterator
  bool cleared = false;  // the collector cleared the iterator mid-call
};

struct LazyIterObject {
  PyObject_HEAD
  LazyIterData* data;  // null once exhausted
  PyObject* keep;      // tuple; null once exhausted
  PyObject* state;     // the callables' own slot; may be null
};

// Pointers are nulled before anything is released: a release may run Python
// code that comes back to this iterator.
void finish(LazyIterObject* it) {
  LazyIterData* data = it->data;
  it->data = nullptr;
  delete data;
  Py_CLEAR(it->keep);
  Py_CLEAR(it->state);
}

PyObject* li_next(PyObject* self) {
  auto* it = reinterpret_cast<LazyIterObject*>(self);
  LazyIterData* data = it->data;
  if (!data) return nullptr;  // exhausted: StopIteration
  if (data->running) {
    PyErr_SetString(PyExc_ValueError, "iterator already executing");
    return nullptr;
  }
  // Held for the call, so that clearing the iterator meanwhile frees nothing
  // the producer is using.
  py::tuple keep = it->keep ? py::reinterpret_borrow<py::tuple>(it->keep) : py::tuple();
  py::object state = py::reinterpret_borrow<py::object>(it->state);
  py::object value;
  data->running = true;
  int status = tv::status_guarded([&] {
    if (data->init) {
      KeptInit init = std::move(data->init);
      data->init = nullptr;
      init(keep, state);
    }
    value = data->next(keep, state);  // null: exhausted
  });
  if (status < 0) {
    finish(it);
    return nullptr;
  }
  data->running = false;
  if (!value || data->cleared) {
    finish(it);
  } else if (state.ptr() != it->state) {
    PyObject* old = it->state;
    it->state = state.release().ptr();
    Py_XDECREF(old);
  }
  return value ? value.release().ptr() : nullptr;
}

int li_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* it = reinterpret_cast<LazyIterObject*>(self);
  Py_VISIT(it->keep);
  Py_VISIT(it->state);
  return 0;
}

int li_clear(PyObject* self) {
  auto* it = reinterpret_cast<LazyIterObject*>(self);
  if (it->data && it->data->running) {
    // The callables are executing: they go when the call returns.
    it->data->cleared = true;
    Py_CLEAR(it->keep);
    Py_CLEAR(it->state);
    return 0;
  }
  finish(it);
  return 0;
}

void li_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  finish(reinterpret_cast<LazyIterObject*>(self));
  PyObject_GC_Del(self);
}

PyTypeObject LazyIterType =
    iterator_type("talvery.lazy_iterator", sizeof(LazyIterObject), li_dealloc, li_traverse, li_clear, li_next);

}  // namespace

py::object make_lazy_iter(py::tuple keep, KeptProducer next, KeptInit init) {
  ensure_ready(LazyIterType);
  if (!keep) keep = py::tuple();
  auto data = std::make_unique<LazyIterData>();
  data->next = std::move(next);
  data->init = std::move(init);
  auto* it = PyObject_GC_New(LazyIterObject, &LazyIterType);
  if (!it) throw py::error_already_set();
  it->data = data.release();
  it->keep = keep.release().ptr();
  it->state = nullptr;
  PyObject_GC_Track(it);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

py::object make_lazy_iter(Producer next, std::function<void()> init) {
  KeptInit kept_init;
  if (init) kept_init = [init = std::move(init)](const py::tuple&, py::object&) { init(); };
  return make_lazy_iter(
      py::tuple(), [next = std::move(next)](const py::tuple&, py::object&) { return next(); }, std::move(kept_init));
}

bool clear_lazy_iter(py::handle it) {
  if (!it || Py_TYPE(it.ptr()) != &LazyIterType) return false;
  li_clear(it.ptr());
  return true;
}

py::object lazy_iterate(py::tuple keep, std::function<py::object(const py::tuple&)> source,
                        std::function<py::object(const py::tuple&, py::handle)> transform) {
  // The source's iterator lives in the iterator's state slot, where the
  // collector sees it.
  return make_lazy_iter(
      std::move(keep),
      [transform = std::move(transform)](const py::tuple& keep, py::object& state) -> py::object {
        PyObject* item = PyIter_Next(state.ptr());
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return py::object();
        }
        py::object value = py::reinterpret_steal<py::object>(item);
        return transform ? transform(keep, value) : value;
      },
      [source = std::move(source)](const py::tuple& keep, py::object& state) { state = py::iter(source(keep)); });
}

py::object lazy_iterate(std::function<py::object()> source, std::function<py::object(py::handle)> transform) {
  std::function<py::object(const py::tuple&, py::handle)> kept_transform;
  if (transform) {
    kept_transform = [transform = std::move(transform)](const py::tuple&, py::handle v) { return transform(v); };
  }
  return lazy_iterate(
      py::tuple(), [source = std::move(source)](const py::tuple&) { return source(); }, std::move(kept_transform));
}

}  // namespace tv
