// Exception handling that keeps Python's semantics across C++ code.
//
//   try { ... } catch (py::error_already_set& e) {
//     if (!tv::is_exception(e)) throw;      // KeyboardInterrupt, SystemExit, ... pass
//     ... tv::tag_exception(e.value(), "USER_EXC") ...
//     throw;                                  // the same object, with its traceback
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tv {
namespace py = pybind11;

// The tag attribute every layer reads to tell user errors from system errors.
constexpr const char* kExcTagName = "talvery_exc";

// True when the caught error belongs to the Exception family.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Raises `exc` (an exception instance, or a class to instantiate without
// arguments) as if from inside `except context:`; its __context__ is `context`.
[[noreturn]] void raise_in_context(py::handle exc, py::handle context);
[[noreturn]] void raise_in_context(PyObject* type, const std::string& msg, py::handle context);

// Sets exc.__context__ (no cause); a self-reference is refused, as Python does.
void set_context(py::handle exc, py::handle context);

// The exception object of a caught error as `except ... as e` sees it: its
// __traceback__ is the traceback the error carried.
py::object caught_exception(const py::error_already_set& e);

// Raises the given exception instance with its own traceback kept.
[[noreturn]] void raise_object(py::handle exc);

// What `except clause:` decides for `exc`: whether it matches, or the
// interpreter's TypeError when `clause` is neither an exception class nor a
// tuple of them (a replaced global, say).
bool except_matches(py::handle exc, py::handle clause);

// A bare NotImplementedError, whose args are ().
[[noreturn]] void raise_not_implemented();

// While alive, the exception being handled (sys.exc_info(), read by a
// logger's exception()) is `exc`; the previous one is restored afterwards.
class HandledException {
 public:
  explicit HandledException(py::handle exc);
  ~HandledException();
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* saved_;
#else
  PyObject* saved_type_;
  PyObject* saved_value_;
  PyObject* saved_tb_;
#endif
};

// Runs `fn` with `exc` as the handled exception.
template <typename F>
decltype(auto) with_handled_exception(py::handle exc, F&& fn) {
  HandledException scope(exc);
  return std::forward<F>(fn)();
}

// The exception's tag (an EXC_TYPE member), EXC_TYPE.NOTSET when it has none;
// errors other than AttributeError while reading propagate.
py::object exception_tag(py::handle exc);

// Tags `exc` with EXC_TYPE.<member> ("USER_EXC", "SYSTEM_EXC") when it is
// untagged, or always with `force`; the first tag wins. Returns `exc`.
// EXC_TYPE is read from talvery.const at each call.
py::handle tag_exception(py::handle exc, const char* member, bool force = false);

// The pending error, taken over as one normalised exception object whose
// __traceback__ is the traceback it was raised with; null when none is
// pending. Pair with restore_error to let it go on unchanged.
py::object fetch_error();

// Makes `exc` (an exception instance) the pending error again, the same
// object with its own __traceback__: what a bare `raise` of it does.
void restore_error(py::handle exc);

}  // namespace tv
