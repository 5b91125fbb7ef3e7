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

#include <initializer_list>
#include <type_traits>
#include <utility>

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

// set_slot_name for each (slot, text) pair, in order.
void set_slot_names(PyObject* state, std::initializer_list<std::pair<int, const char*>> names);

// The `self` of raw builtins that stand for the members of one class: it
// shares the slots of a state module (and keeps the module alive), and its
// type bears the class's qualified name, so a builtin bound to it reads
// "<Class>.<name>" as its __qualname__, as the class's own functions do.
//
//   py::object ms = tv::make_member_state(st, "talvery.x", "Trade");
//   ... tv::raw_property(&def, ms.ptr(), ...)  // the getter's self is ms
//   ... PyObject** s = tv::member_state_slots(self);
py::object make_member_state(py::handle state, const char* module, const char* class_qualname);

struct MemberState {
  PyObject_HEAD
  PyObject* state;  // the state module
  PyObject** slots;
};

// The slots of the state module behind a member state (borrowed references).
inline PyObject** member_state_slots(PyObject* member_state) {
  return reinterpret_cast<MemberState*>(member_state)->slots;
}

// A state of named fields, for raw getters on the hottest paths that read it
// at fixed offsets: `S` opens with PyObject_HEAD, then holds owned references
// only (PyObject* members and arrays of them), all null at first, each one
// seen by the collector and cleared with the state. The type is named
// `type_name` (kept for the life of the process).
//
//   struct State { PyObject_HEAD PyObject* module_dict; PyObject* keys[4]; };
//   py::object st = tv::make_ref_state<State>("talvery.x._XState");
//   State* s = reinterpret_cast<State*>(st.ptr());
py::object make_ref_state(const char* type_name, Py_ssize_t basicsize);

template <typename S>
py::object make_ref_state(const char* type_name) {
  static_assert(std::is_standard_layout_v<S>, "a state is a plain struct");
  static_assert(sizeof(S) >= sizeof(PyObject) && (sizeof(S) - sizeof(PyObject)) % sizeof(PyObject*) == 0,
                "a state holds references only after its header");
  return make_ref_state(type_name, static_cast<Py_ssize_t>(sizeof(S)));
}

// The definition of a hidden module whose state is an `S`, with the
// collector's hooks over it.
//
//   PyModuleDef kStateDef = tv::state_module_def<State>("talvery.x._state", traverse, clear, free);
template <typename S>
PyModuleDef state_module_def(const char* name, traverseproc traverse, inquiry clear, freefunc free) {
  return {PyModuleDef_HEAD_INIT,
          name,
          nullptr,
          static_cast<Py_ssize_t>(sizeof(S)),
          nullptr,
          nullptr,
          traverse,
          clear,
          free};
}

// The state of a hidden module whose methods, called as method descriptors
// with the instance alone, reach it through one process-wide pointer: set
// when the module is made, null once its state is freed.
//
//   tv::LiveState<State> g_state{"talvery.x"};
//   void state_free(void* m) { state_clear(...); g_state.forget(PyModule_GetState((PyObject*)m)); }
//   State* st = g_state.get();  // null with RuntimeError set once freed
template <typename S>
class LiveState {
 public:
  explicit LiveState(const char* module) : module_(module) {}
  void set(S* state) { state_ = state; }
  void forget(void* state) {
    if (state_ == state) state_ = nullptr;
  }
  S* get() const {
    if (!state_) PyErr_Format(PyExc_RuntimeError, "%s has been unloaded", module_);
    return state_;
  }

 private:
  const char* module_;
  S* state_ = nullptr;
};

}  // namespace tv
