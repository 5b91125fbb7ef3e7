// Lazy iterators: a Python iterator over values produced by C++ code, doing
// no work before the first __next__ (as a generator function would), so a
// caller that builds one and never iterates pays nothing and reads no state.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tv {
namespace py = pybind11;

// Returns the next value, or a null object at the end.
using Producer = std::function<py::object()>;

// `init` (optional) runs once, on the first __next__, before `next`.
// After the end, or after `next` or `init` raised, the iterator is exhausted
// and its callables are released.
py::object make_lazy_iter(Producer next, std::function<void()> init = {});

// Iterates over the items of the iterable that `source` returns, calling
// `source` on the first __next__ only; `transform` (optional) maps each item.
py::object lazy_iterate(std::function<py::object()> source,
                        std::function<py::object(py::handle)> transform = {});

}  // namespace tv
