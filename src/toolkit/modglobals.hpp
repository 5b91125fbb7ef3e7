// A module's globals, read as the module's own code reads a global name: at
// each use, from the module's dict, so that a replaced attribute (a host's
// patch, a test's monkeypatch) takes effect; then from the builtins, as a
// global name is; a name found in neither is a NameError. The rule itself is
// `tv::capi::global` (toolkit/capi_module.hpp), which code on the bare C API
// reads directly.
//
//   auto g = std::make_shared<tv::ModuleGlobals>(m);
//   py::str system_log = tv::interned("system_log");
//   ... g->get(system_log).attr("debug")(...) ...
//
// The object holds the dict only, never a value read from it.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/capi_module.hpp"

namespace tv {
namespace py = pybind11;

// An interned text, for names looked up on every call.
inline py::str interned(const char* s) {
  PyObject* p = PyUnicode_InternFromString(s);
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(p);
}

// The same as an owned reference, for a state kept on the bare C API.
inline PyObject* interned_ref(const char* s) { return interned(s).release().ptr(); }

// The same read from a module's dict held as a plain reference (a raw
// builtin's state), so `sum` or `len` may be replaced on the module and
// otherwise mean the builtin.
inline py::object read_global(PyObject* globals, PyObject* name) {
  PyObject* v = capi::global(globals, name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// One global of `module`, read now, for a name read once in a while.
inline py::object module_global(py::handle module, const char* name) {
  PyObject* v = capi::global(PyModule_GetDict(module.ptr()), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// A module's globals (given the module or its dict). Keep one beside the code
// that needs it (a closure, a wrapper's state), never in a static.
class ModuleGlobals {
 public:
  explicit ModuleGlobals(py::handle module_or_dict)
      : dict_(py::reinterpret_borrow<py::dict>(
            PyModule_Check(module_or_dict.ptr()) ? PyModule_GetDict(module_or_dict.ptr()) : module_or_dict.ptr())) {}

  py::object get(const py::str& name) const { return read_global(dict_.ptr(), name.ptr()); }

  void set(py::handle name, py::handle value) const {
    if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  const py::dict& dict() const { return dict_; }

 private:
  py::dict dict_;
};

// A module's globals with the interned names its code uses: `Names` is a
// struct of py::str members (`py::str json = tv::interned("json");`). The
// module's functions share one through a std::shared_ptr<const ...>.
template <typename Names>
struct NamedGlobals {
  explicit NamedGlobals(py::handle module) : globals(module) {}

  ModuleGlobals globals;
  Names n;

  py::object global(const py::str& name) const { return globals.get(name); }
};

}  // namespace tv
