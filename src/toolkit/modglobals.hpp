// A module's globals, read as the module's own code reads a global name: at
// each use, from the module's dict, then from the builtins, so that a
// replaced attribute (a host's patch, a test's monkeypatch) takes effect and
// `sum` or `len` otherwise mean the builtin; a name found in neither is the
// NameError Python raises. The rule itself is `tv::capi::global`
// (toolkit/capi_module.hpp), which code on the bare C API reads directly.
//
//   tv::ModuleGlobals g(m);                 // keep one beside the code that needs it
//   py::str system_log = tv::interned("system_log");
//   ... g.get(system_log).attr("debug")(...) ...
//
// The object holds the dict only, never a value read from it (never in a
// static).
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

// One global of the module whose dict is `globals` (a raw builtin's state
// holds it as a plain reference).
inline py::object read_global(PyObject* globals, PyObject* name) {
  PyObject* v = capi::global(globals, name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// One global of `module`, read now.
inline py::object module_global(py::handle module, const char* name) {
  PyObject* v = capi::global(PyModule_GetDict(module.ptr()), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// The globals of a module (or of a module's dict).
class ModuleGlobals {
 public:
  explicit ModuleGlobals(py::handle module_or_dict)
      : dict_(py::reinterpret_borrow<py::dict>(PyModule_Check(module_or_dict.ptr())
                                                   ? PyModule_GetDict(module_or_dict.ptr())
                                                   : module_or_dict.ptr())) {}

  py::object get(const py::str& name) const { return read_global(dict_.ptr(), name.ptr()); }
  py::object operator()(const py::str& name) const { return get(name); }

  // `global name; name = value`
  void set(py::handle name, py::handle value) const {
    if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  const py::dict& dict() const { return dict_; }

 private:
  py::dict dict_;
};

using Globals = ModuleGlobals;

}  // namespace tv
