// An iterator over one attribute of the items of another iterator:
//   (item.<name> for item in it)
// as a generator expression over an already-made iterator reads it, one item
// and one attribute read per __next__, with no work before the first. Built
// for sums over a container's values, where a generator's frame would be the
// cost of each item.
#pragma once

#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// `it` must be an iterator; `name` a text.
py::object attr_iter(py::handle it, py::handle name);

}  // namespace tv
