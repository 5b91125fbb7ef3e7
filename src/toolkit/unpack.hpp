// `a, b, ... = value`, with the interpreter's own errors: a TypeError for a
// value that is not iterable ("cannot unpack non-iterable int object"), a
// ValueError for too few or too many items ("not enough values to unpack
// (expected 2, got 1)", "too many values to unpack (expected 2)"). Row-map
// entries, `items()` pairs and split dates unpack here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace tv {
namespace py = pybind11;

// On the bare C API: `n` new references in `out`, or false with the error set
// (and nothing in `out`).
bool unpack(PyObject* value, PyObject** out, int n);

inline bool unpack_pair(PyObject* value, PyObject** first, PyObject** second) {
  PyObject* out[2];
  if (!unpack(value, out, 2)) return false;
  *first = out[0];
  *second = out[1];
  return true;
}

// On pybind11: the `n` items; the error is thrown.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// `first, second = value`.
std::pair<py::object, py::object> unpack_pair(py::handle value);

// `[(k, v) for k, v in items]`, every pair taken before any is used: the
// pairs of a mapping's items() as they stand now.
std::vector<std::pair<py::object, py::object>> item_pairs(py::handle items);

}  // namespace tv
