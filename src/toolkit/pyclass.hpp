// Classes with Python bases (enum.Enum, Exception, click.ParamType, ...):
// pybind11 can only derive from registered types, so these are real heap
// types made by calling the base's metaclass on a namespace we fill in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/pyfunc.hpp"

namespace tv {
namespace py = pybind11;

// A function that binds to `self` when stored in a class namespace.
py::object instance_method(py::cpp_function fn);

// `builtins.property(fget, fset, None, doc)`; a missing doc stays None.
py::object make_property(py::object fget, py::object fset = py::none(), py::object doc = py::none());

namespace detail {

// pybind11 takes a function named __init__ or __setstate__ for a constructor
// of one of its own registered types and refuses any other `self`.
inline bool is_pybind_constructor_name(const char* name) {
  return std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
}

// The def line that a pybind11 argument list stands for.
struct ParamsFromExtras {
  Params params;
  std::vector<std::string> keyword_only;  // passed on by name
  std::string doc;
  bool named = false;  // any py::arg seen
  bool kw_only = false;

  void add(const py::arg_v& a) {
    if (!a.value) throw std::invalid_argument(std::string("default of '") + a.name + "' is not convertible");
    named_param(a.name);
    params.emplace_back(a.name, a.value);
  }
  void add(const py::arg& a) {
    named_param(a.name);
    params.emplace_back(a.name);
  }
  void add(const py::kw_only&) {
    kw_only = true;
    params.emplace_back("*");
  }
  void add(const py::pos_only&) { params.emplace_back("/"); }
  void add(const py::doc& d) { doc = d.value; }
  void add(const char* d) { doc = d; }
  template <typename T>
  void add(const T&) {}

 private:
  void named_param(const char* name) {
    named = true;
    if (kw_only) keyword_only.emplace_back(name);
  }
};

}  // namespace detail

class ClassBuilder {
 public:
  // `module` is the dotted module name; `bases` may hold any Python classes.
  // The namespace comes from the metaclass's __prepare__ (an _EnumDict for enums).
  ClassBuilder(const std::string& module, const std::string& name, py::tuple bases);

  // Namespace assignment goes through __setitem__, so enum members register.
  ClassBuilder& attr(const char* name, py::object value);

  // `__init__` and `__setstate__` become published methods over the
  // pybind11 function (pybind11 would take them for constructors of its own
  // types): their signature comes from the py::arg list, self first, or is
  // (self, *args, **kwargs) without one.
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    if (detail::is_pybind_constructor_name(name)) {
      // held as a plain object: copying a cpp_function picks its forwarding constructor
      // named without the dunders, which is what pybind11 keys on
      const std::string inner = std::string(name).substr(2, std::strlen(name) - 4);
      py::object fn = py::cpp_function(std::forward<Func>(f), py::name(inner.c_str()), extra...);
      detail::ParamsFromExtras line;
      (line.add(extra), ...);
      if (!line.named) line.params = {"self", "*args", "**kwargs"};
      const std::size_t n_kw = line.keyword_only.size();
      std::vector<std::string> kw_names = std::move(line.keyword_only);
      return attr(name, function(
                            module_, qualname(name), line.params,
                            [fn, kw_names, n_kw](Call& c) -> py::object {
                              const std::size_t n_pos = c.size() - n_kw;
                              const std::size_t n_var = c.varargs ? py::len(c.varargs) : 0;
                              py::tuple args(n_pos + n_var);
                              for (std::size_t i = 0; i < n_pos; ++i) args[i] = c.args[i];
                              for (std::size_t i = 0; i < n_var; ++i) args[n_pos + i] = c.varargs[i];
                              py::dict kwargs = c.varkw ? py::dict(c.varkw) : py::dict();
                              for (std::size_t i = 0; i < n_kw; ++i) kwargs[py::str(kw_names[i])] = c.args[n_pos + i];
                              return fn(*args, **kwargs);
                            },
                            line.doc.empty() ? nullptr : line.doc.c_str()));
    }
    py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
    return attr(name, instance_method(std::move(fn)));
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
    return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
    return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
  }

  // Read-only property; the getter takes `self`.
  template <typename Getter>
  ClassBuilder& def_property_readonly(const char* name, Getter&& g, const char* doc = nullptr) {
    py::cpp_function fget(std::forward<Getter>(g), py::name(name));
    return attr(name, make_property(fget, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none())));
  }

  // Read-write property over two pybind11 functions (getter(self), setter(self, value)).
  template <typename Getter, typename Setter>
  ClassBuilder& def_property(const char* name, Getter&& g, Setter&& s, const char* doc = nullptr) {
    py::cpp_function fget(std::forward<Getter>(g), py::name(name));
    py::cpp_function fset(std::forward<Setter>(s), py::name(name));
    return attr(name, make_property(fget, fset, doc ? py::object(py::str(doc)) : py::object(py::none())));
  }

  // A published method (see pyfunc.hpp): introspectable, with Python's
  // argument errors. `params` names `self` first, as a def line would.
  // `__init__` taking anything is {"self", "*args", "**kwargs"}.
  template <typename F>
  ClassBuilder& method(const char* name, const Params& params, F&& f, const char* doc = nullptr) {
    return attr(name, function(module_, qualname(name), params, std::forward<F>(f), doc));
  }

  // Properties over published accessors: `get(Call&)` sees self as c[0];
  // `set(Call&)` sees self, value.
  template <typename G>
  ClassBuilder& property(const char* name, G&& get, const char* doc = nullptr) {
    py::object fget = function(module_, qualname(name), {"self"}, std::forward<G>(get));
    return attr(name, make_property(fget, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none())));
  }

  template <typename G, typename S>
  ClassBuilder& property(const char* name, G&& get, S&& set, const char* doc = nullptr) {
    py::object fget = function(module_, qualname(name), {"self"}, std::forward<G>(get));
    py::object fset = function(module_, qualname(name), {"self", "value"}, std::forward<S>(set));
    return attr(name, make_property(fget, fset, doc ? py::object(py::str(doc)) : py::object(py::none())));
  }

  // builtins.property over a raw getter (toolkit/rawfunc.hpp) bound to
  // `self`, under the getter's own name; a missing doc stays None.
  ClassBuilder& raw_property(PyMethodDef* getter, PyObject* self, const char* doc = nullptr);

  // A published method of an abstract base that raises a bare
  // NotImplementedError, whatever it is given.
  ClassBuilder& abstract_method(const char* name, const Params& params, const char* doc = nullptr);

  py::object ns() const { return ns_; }
  const std::string& module() const { return module_; }
  const std::string& name() const { return name_; }
  std::string qualname(const char* member) const { return name_ + "." + member; }

  // Creates the class: metaclass(name, bases, namespace).
  py::object build();

 private:
  std::string module_;
  std::string name_;
  py::tuple bases_;
  py::object meta_;
  py::object ns_;
};

}  // namespace tv
