/*
 * Takes exactly n items from a Python value as new references. The pointer version does the work
 * and leaves a Python error pending on failure; the vector version throws that error, and the pair
 * helpers build on it.
 */
#include "toolkit/unpack.hpp"
#include "toolkit/pycompat.hpp"

namespace tv {

bool unpack(PyObject* value, PyObject** out, int n) {
  // Exact types only, since a subclass may override __iter__; a wrong length falls through to the
  // iterator path for its error.
  if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == n) {
    for (int i = 0; i < n; ++i) out[i] = Py_NewRef(PySequence_Fast_GET_ITEM(value, i));
    return true;
  }
  PyObject* it = PyObject_GetIter(value);
  if (!it) {
    // as the interpreter words it: only for a value with no way to iterate
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    return false;
  }
  auto drop = [&](int got) {
    for (int j = 0; j < got; ++j) Py_CLEAR(out[j]);
    Py_DECREF(it);
    return false;
  };
  for (int i = 0; i < n; ++i) {
    out[i] = PyIter_Next(it);
    if (!out[i]) {
      // Null with no error pending means exhaustion: two items for n = 3 stop at i = 2, "expected
      // 3, got 2".
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
      return drop(i);
    }
  }
  // One item past n proves there are too many, so an endless iterator still ends here.
  PyObject* extra = PyIter_Next(it);
  if (extra || PyErr_Occurred()) {
    if (extra) {
      Py_DECREF(extra);
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
    }
    return drop(n);
  }
  Py_DECREF(it);
  return true;
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
  std::vector<PyObject*> raw(n);
  if (!unpack(value.ptr(), raw.data(), static_cast<int>(n))) throw py::error_already_set();
  std::vector<py::object> out;
  out.reserve(n);
  // Each object takes over the reference raw already owns.
  for (PyObject* p : raw) out.push_back(py::reinterpret_steal<py::object>(p));
  return out;
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  std::vector<py::object> kv = unpack(value, 2);
  return {std::move(kv[0]), std::move(kv[1])};
}

std::vector<std::pair<py::object, py::object>> item_pairs(py::handle items) {
  std::vector<std::pair<py::object, py::object>> out;
  for (py::handle item : items) out.push_back(unpack_pair(item));
  return out;
}

}  // namespace tv
