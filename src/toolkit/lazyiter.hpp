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
// The callables must not hold Python objects: the cyclic collector cannot see
// them there. Such producers take the keeping form below.
py::object make_lazy_iter(Producer next, std::function<void()> init = {});

// The keeping form: the iterator owns `keep` and a `state` slot the callables
// may fill (say, with an iterator they advance), shows both to the cyclic
// collector and drops them when exhausted. The callables get them on each call
// and should capture no Python object themselves. When the collector breaks a
// cycle through the iterator, it ends up exhausted.
using KeptProducer = std::function<py::object(const py::tuple& keep, py::object& state)>;
using KeptInit = std::function<void(const py::tuple& keep, py::object& state)>;
py::object make_lazy_iter(py::tuple keep, KeptProducer next, KeptInit init = {});

// Does to `it` what the cyclic collector does to break a cycle through it, so
// tests can reach that state; false if `it` is not a lazy iterator of this module.
bool clear_lazy_iter(py::handle it);

// Iterates over the items of the iterable that `source` returns, calling
// `source` on the first __next__ only; `transform` (optional) maps each item.
// As with make_lazy_iter, the callables must not hold Python objects.
py::object lazy_iterate(std::function<py::object()> source, std::function<py::object(py::handle)> transform = {});

// The keeping form of lazy_iterate: `keep` is handed to both callables.
py::object lazy_iterate(py::tuple keep, std::function<py::object(const py::tuple& keep)> source,
                        std::function<py::object(const py::tuple& keep, py::handle item)> transform = {});

}  // namespace tv
