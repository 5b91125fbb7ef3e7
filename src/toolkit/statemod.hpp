// State for raw builtins: a hidden module object holding a fixed number of
// owned references ("slots": interned names, shared defaults, the owning
// module's dict, read with tv::read_global of modglobals.hpp). Bound as the
// `self` of a module's raw getters and methods, it keeps their Python objects
// out of C++ statics and visible to the cyclic collector, and a builtin bound
// to a module shows its signature without a bound first parameter.
//
//   enum Slot { sGlobals, sName, kSlots };
//   py::object st = tv::make_state_module("talvery.x._state", kSlots);
//   tv::set_slot(st.ptr(), sGlobals, module_dict);
//   ... PyObject* name = tv::state_slots(st)[sName];
#pragma once

#include <pybind11/pybind11.h>

namespace tv {
namespace py = pybind11;

// A module named `name` with `n` slots, all null.
py::object make_state_module(const char* name, Py_ssize_t n);

// The slots of a module made by make_state_module (borrowed references).
PyObject** state_slots(PyObject* state);

// Stores `value` in slot `i`, replacing what was there.
void set_slot(PyObject* state, Py_ssize_t i, py::handle value);

// Stores the interned text `text` in slot `i`.
void set_slot_name(PyObject* state, Py_ssize_t i, const char* text);

}  // namespace tv
