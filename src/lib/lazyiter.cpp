/*
 * Wraps C++ callables in a small Python iterator type that starts work on the first __next__.
 * li_next runs init once, then asks the producer for one item per call until it returns a null
 * object or throws, when finish deletes the callables. A null data pointer marks the exhausted
 * state, which later calls report as StopIteration.
 */
#include "lib/lazyiter.hpp"

#include <memory>

namespace tv {

namespace {

struct LazyIterData {
  Producer next;
  std::function<void()> init;
  bool running = false;  // a producer that advances its own iterator
};

struct LazyIterObject {
  PyObject_HEAD
  LazyIterData* data;  // null once exhausted
};

void finish(LazyIterObject* it) {
  delete it->data;
  it->data = nullptr;
}

PyObject* li_next(PyObject* self) {
  auto* it = reinterpret_cast<LazyIterObject*>(self);
  if (!it->data) return nullptr;  // exhausted: StopIteration
  if (it->data->running) {
    PyErr_SetString(PyExc_ValueError, "iterator already executing");
    return nullptr;
  }
  struct Running {
    LazyIterObject* it;
    explicit Running(LazyIterObject* it) : it(it) { it->data->running = true; }
    ~Running() {
      if (it->data) it->data->running = false;
    }
  };
  try {
    // The guard ends with the try block, so running is reset while data is still alive, before a
    // handler or the tail calls finish.
    Running guard(it);
    if (it->data->init) {
      // Moved out and cleared before the call, so init cannot run twice, and what it captured is
      // released when this block ends.
      auto init = std::move(it->data->init);
      it->data->init = nullptr;
      init();
    }
    py::object value = it->data->next();
    if (value) return value.release().ptr();
  } catch (py::error_already_set& e) {
    finish(it);
    // Restored after finish, since destroying the callables may run Python code, which must not
    // start with an error pending.
    e.restore();
    return nullptr;
  } catch (...) {
    finish(it);
    py::detail::try_translate_exceptions();
    return nullptr;
  }
  finish(it);
  return nullptr;
}

void li_dealloc(PyObject* self) {
  finish(reinterpret_cast<LazyIterObject*>(self));
  PyObject_Free(self);
}

PyTypeObject LazyIterType = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "talvery.lazy_iterator";
  t.tp_basicsize = sizeof(LazyIterObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_dealloc = li_dealloc;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = li_next;
  return t;
}();

}  // namespace

py::object make_lazy_iter(Producer next, std::function<void()> init) {
  if (!(LazyIterType.tp_flags & Py_TPFLAGS_READY)) {
    if (PyType_Ready(&LazyIterType) < 0) throw py::error_already_set();
  }
  auto data = std::make_unique<LazyIterData>();
  data->next = std::move(next);
  data->init = std::move(init);
  auto* it = PyObject_New(LazyIterObject, &LazyIterType);
  if (!it) throw py::error_already_set();
  // PyObject_New leaves this field uninitialised, so it is set before anything can release the
  // object; until then the unique_ptr owns the data.
  it->data = data.release();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

py::object lazy_iterate(std::function<py::object()> source, std::function<py::object(py::handle)> transform) {
  // Both callables share this slot: init puts the iterator there on the first __next__, before the
  // producer reads it.
  auto state = std::make_shared<py::object>();
  return make_lazy_iter(
      [state, transform = std::move(transform)]() -> py::object {
        PyObject* item = PyIter_Next(state->ptr());
        if (!item) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return py::object();
        }
        py::object value = py::reinterpret_steal<py::object>(item);
        return transform ? transform(value) : value;
      },
      [state, source = std::move(source)]() { *state = py::iter(source()); });
}

}  // namespace tv
