// The one place where C++ exceptions become Python errors.
//
// Every entry point that Python calls on the bare C API (a tp_init, a
// METH_FASTCALL function, a tp_iternext, a vectorcall) and whose body may
// throw (pybind11 objects, the toolkit's throwing helpers) runs that body
// through one of these, so the same C++ exception always leaves as the same
// Python error. (Code written only on the C API's own null / -1 returns
// throws nothing and needs none.)
//   py::error_already_set   -> the error it holds, object and traceback kept
//   pybind11's builtin ones -> their Python type (py::key_error: KeyError, ...)
//   std::bad_alloc          -> MemoryError
//   std::out_of_range       -> IndexError, std::overflow_error -> OverflowError
//   std::invalid_argument, domain_error, length_error, range_error -> ValueError
//   other std::exception    -> RuntimeError(what())
//   anything else           -> RuntimeError("unknown C++ exception")
// which is the mapping of pybind11's dispatcher, so it does not matter to the
// caller which of the two a C++ exception crossed.
//
//   PyObject* fn(PyObject* self, PyObject* arg) {
//     return tv::call_guarded([&] { return some_py_object; });   // NULL on error
//   }
//   int init(PyObject* self, PyObject* args, PyObject* kw) {
//     return tv::status_guarded([&] { ... });                      // -1 on error
//   }
//
// pybind11-bound functions need none of this: pybind11's dispatcher is the
// boundary there. Inside C++ that must hand an error to more C++, use
// `rethrow_as_python` so callers only ever see py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace tv {
namespace py = pybind11;

// Sets the pending Python error for the C++ exception being handled. Call only
// from inside a catch block.
void set_error_from_current_exception() noexcept;

// A new reference taken over from a C-API call; a null one means a Python
// error is pending, which is thrown.
inline py::object steal(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// Runs `body` (returning a py::object, a PyObject* in the C API's manner, or
// void for None); a new reference, or null with the Python error set.
template <typename F>
PyObject* call_guarded(F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<std::decay_t<decltype(body())>, PyObject*>) {
      return body();  // C-API style: a new reference, or null with the error set
    } else {
      py::object r = body();
      if (!r) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
      }
      return r.release().ptr();
    }
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Runs `body` (returning void, or an int for its own status); 0, or -1 with
// the Python error set. For tp_init, setters and other int-status slots.
template <typename F>
int status_guarded(F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return 0;
    } else {
      return body();
    }
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Runs `body`; any C++ exception other than py::error_already_set leaves as
// the error_already_set of the Python error it stands for.
template <typename F>
decltype(auto) rethrow_as_python(F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (py::error_already_set&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    throw py::error_already_set();
  }
}

}  // namespace tv
