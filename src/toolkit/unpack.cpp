#include "toolkit/unpack.hpp"

namespace tv {

bool unpack(PyObject* value, PyObject** out, int n) {
  if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == n) {
    for (int i = 0; i < n; ++i) out[i] = Py_NewRef(PySequence_Fast_GET_ITEM(value, i));
    return true;
  }
  PyObject* it = PyObject_GetIter(value);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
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
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
      return drop(i);
    }
  }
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

}  // namespace tv
