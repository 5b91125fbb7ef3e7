// A module's globals, read as the module's own code reads a global name: at
// each use, from the module's dict, so that a replaced attribute (a host's
// patch, a test's monkeypatch) takes effect; a missing one is a NameError.
//
//   auto g = std::make_shared<tv::ModuleGlobals>(m);
//   py::str system_log = tv::interned("system_log");
//   ... g->get(system_log).attr("debug")(...) ...
//
// The object holds the dict only, never a value read from it. For a name read
// once in a while, `tv::module_global(m, "name")` does the same without one;
// code on the bare C API reads `tv::capi::global` (toolkit/capi_module.hpp).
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

class ModuleGlobals {
 public:
  explicit ModuleGlobals(py::module_& m) : dict_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {}

  py::object get(const py::str& name) const {
    PyObject* v = capi::global(dict_.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }

  const py::dict& dict() const { return dict_; }

 private:
  py::dict dict_;
};

// One global of `module`, read now.
inline py::object module_global(py::handle module, const char* name) {
  PyObject* v = capi::global(PyModule_GetDict(module.ptr()), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

}  // namespace tv
