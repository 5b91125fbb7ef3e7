/*
 * Copies an exact tuple of the right length directly and sends everything else through the
 * iterator protocol, throwing Python errors as C++ exceptions.
 */
#include "toolkit/pyunpack.hpp"

namespace tv {

std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  // A tuple subclass may override __iter__, so it takes the iterator path.
  if (PyTuple_CheckExact(obj.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr())) == n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj.ptr(), i)));
    return out;
  }
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    // A TypeError raised by the object's own __iter__ keeps its message.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
      }
      throw py::error_already_set();
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  // Asks for one item past n: with n = 2, a third item is an error, while null with no error
  // pending means an exact fit.
  PyObject* extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

}  // namespace tv
