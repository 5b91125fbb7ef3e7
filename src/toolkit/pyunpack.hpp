// `a, b, ... = obj` for C++ code: the items of an iterable of exactly `n`
// values, with the interpreter's own errors for anything else ("cannot unpack
// non-iterable int object", "not enough values to unpack (expected 2, got 1)",
// "too many values to unpack (expected 2)").
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace tv {
namespace py = pybind11;

std::vector<py::object> unpack(py::handle obj, std::size_t n);

}  // namespace tv
