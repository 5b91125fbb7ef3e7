// Published functions: callables written in C++ that pass for Python
// functions under introspection.
//
// A plain pybind11 function has no writable __dict__, no __signature__, no
// __qualname__ of its own and reports argument errors in its own words.
// Strategy code and the host wrap, introspect and pickle our functions, so
// they get a callable type of their own:
//   - __name__, __qualname__, __module__, __doc__, a writable __dict__
//     (so functools.wraps works in both directions, and __wrapped__ lives
//     there), __defaults__, __kwdefaults__;
//   - __signature__, an inspect.Signature built once when the function is
//     made (inspect.signature, inspect.getcallargs);
//   - __get__, so it binds as a method when stored in a class;
//   - __reduce__ giving the qualified name, so it pickles by reference;
//   - argument binding by Python's rules, with CPython's error messages.
//
// Declaring one:
//   tv::def(m, "patch_user_exc", {"exc_val", {"force", false}},
//           [](tv::Call& c) { ... c[0] ... c[1] ... });
// Parameter texts follow a def line: "/" ends the positional-only ones,
// "*" starts the keyword-only ones, "*args" and "**kwargs" collect extras.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv {
namespace py = pybind11;

// One entry of a parameter list: a name, a marker ("/", "*"), a collector
// ("*args", "**kwargs"), or a name with its default value.
struct Param {
  Param(const char* text) : text(text) {}
  Param(std::string text) : text(std::move(text)) {}
  template <typename T>
  Param(const char* text, T&& dflt) : text(text), default_value(to_object(std::forward<T>(dflt))) {}

  std::string text;
  py::object default_value;  // null: required

 private:
  template <typename T>
  static py::object to_object(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
      return py::reinterpret_borrow<py::object>(v);
    } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
      return py::str(v);
    } else {
      return py::cast(std::forward<T>(v));
    }
  }
};

using Params = std::vector<Param>;

// The bound arguments of one call, handed to the C++ implementation.
struct Call {
  // Named parameters in declaration order (positional ones, then keyword-only);
  // defaults already filled in. A method's `self` is args[0].
  std::vector<py::object> args;
  // Extra positionals and keywords; null objects when the function declares
  // no "*args" / "**kwargs" (no allocation per call for those).
  py::tuple varargs = py::reinterpret_steal<py::tuple>(py::handle());
  py::dict varkw = py::reinterpret_steal<py::dict>(py::handle());
  py::handle func;  // the published function itself

  py::handle operator[](std::size_t i) const { return args[i]; }
  std::size_t size() const { return args.size(); }
};

using Impl = std::function<py::object(Call&)>;

namespace detail {
template <typename F>
Impl to_impl(F&& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Call&>>) {
    return [f = std::forward<F>(f)](Call& c) mutable -> py::object {
      f(c);
      return py::none();
    };
  } else {
    return [f = std::forward<F>(f)](Call& c) mutable -> py::object { return py::object(f(c)); };
  }
}
}  // namespace detail

// Makes a published function. `qualname` may be dotted ("Cls.meth"); the
// __name__ is its last component. Throws std::invalid_argument for a
// parameter list Python would not accept as a def line.
py::object make_function(const std::string& module, const std::string& qualname, const Params& params, Impl impl,
                         const char* doc = nullptr);

template <typename F>
py::object function(const std::string& module, const std::string& qualname, const Params& params, F&& f,
                    const char* doc = nullptr) {
  return make_function(module, qualname, params, detail::to_impl(std::forward<F>(f)), doc);
}

// Makes a published function named `name` in module `m` and stores it there.
template <typename F>
py::object def(py::module_& m, const char* name, const Params& params, F&& f, const char* doc = nullptr) {
  py::object fn = function(py::str(m.attr("__name__")).cast<std::string>(), name, params, std::forward<F>(f), doc);
  m.attr(name) = fn;
  return fn;
}

// True for objects made by make_function in this extension module.
bool is_function(py::handle obj);

// Wrappers: the callable a decorator written in C++ returns. A call goes to
// `target` with the caller's arguments exactly as they came (no binding, no
// tuple or dict is built), so a wrapper costs little more than the target.
// It has a writable __dict__ and nothing else of its own: functools.wraps
// gives it the target's __name__, __qualname__, __module__, __doc__ and
// __wrapped__, and inspect.signature follows __wrapped__ to the target's
// signature. It binds as a method in a class and pickles by __qualname__.
//
// When the target raises, `on_error(state, target, args, nargsf, kwnames)`
// runs with that error pending and returns the call's result, or null with
// the error to leave set. `state` is held (and traversed) by the wrapper.
using WrapperErrorHook = PyObject* (*)(PyObject* state, PyObject* target, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames);

py::object make_wrapper(py::handle target, py::handle state, WrapperErrorHook on_error);

// True for objects made by make_wrapper in this extension module.
bool is_wrapper(py::handle obj);

// The wrapper's target (borrowed); null for any other object or a cleared wrapper.
py::handle wrapper_target(py::handle wrapper);

}  // namespace tv
