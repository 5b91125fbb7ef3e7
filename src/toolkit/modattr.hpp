// Late binding: read a module attribute at each use, so that a replacement
// of the attribute (a host's patch, a test's monkeypatch) takes effect.
// Python objects are never cached in C++ statics here: they would outlive the
// interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv {
namespace py = pybind11;

// `module.name`, read from the module's dict now. A missing name raises
// AttributeError worded as Python words it.
inline py::object module_attr(py::handle module, const char* name) {
  PyObject* dict = PyModule_Check(module.ptr()) ? PyModule_GetDict(module.ptr()) : nullptr;
  if (!dict) return py::getattr(module, name);
  PyObject* value = PyDict_GetItemString(dict, name);  // borrowed, never raises
  if (value) return py::reinterpret_borrow<py::object>(value);
  PyObject* modname = PyDict_GetItemString(dict, "__name__");
  const char* text = modname && PyUnicode_Check(modname) ? PyUnicode_AsUTF8(modname) : nullptr;
  if (!text) PyErr_Clear();  // a name UTF-8 cannot hold
  std::string mod = text ? text : "?";
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", mod.c_str(), name);
  throw py::error_already_set();
}

// The same by dotted module name; the module is imported (a sys.modules hit
// after the first time).
inline py::object module_attr(const char* module_name, const char* name) {
  return module_attr(py::module_::import(module_name), name);
}

// `getattr(obj, name, <missing>)`: the attribute, or a null object when it is
// missing. Only AttributeError counts as missing, and none is created for a
// plain miss, which keeps tag reads on untagged exceptions cheap.
inline py::object lookup_attr(py::handle obj, py::handle name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
  int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
  if (found < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// A name in one module, read afresh at each call: keep one beside the code
// that needs it (in a closure or per-module state, not a static).
class LateAttr {
 public:
  LateAttr(py::module_ module, const char* name) : module_(std::move(module)), name_(name) {}
  py::object operator()() const { return module_attr(module_, name_.c_str()); }
  py::object attr(const char* sub) const { return (*this)().attr(sub); }

 private:
  py::module_ module_;
  std::string name_;
};

// A text interned once, for repeated dictionary and attribute lookups.
inline py::str interned(const char* text) {
  PyObject* p = PyUnicode_InternFromString(text);
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(p);
}

// A module's global names, read as the module's own code reads them: from
// its dict at each use, then from the builtins; a name found in neither is
// the NameError Python raises. Keep one beside the code that needs it (a
// closure, a wrapper's state), never in a static.
class Globals {
 public:
  explicit Globals(py::handle module_or_dict)
      : dict_(py::reinterpret_borrow<py::dict>(PyModule_Check(module_or_dict.ptr())
                                                   ? PyModule_GetDict(module_or_dict.ptr())
                                                   : module_or_dict.ptr())) {}

  py::object operator()(const py::str& name) const {
    PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
    if (!v && !PyErr_Occurred()) {
      PyObject* builtins = PyEval_GetBuiltins();  // borrowed
      if (builtins) v = PyDict_GetItemWithError(builtins, name.ptr());
      if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    }
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }

  void set(py::handle name, py::handle value) const {
    if (PyDict_SetItem(dict_.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }

  const py::dict& dict() const { return dict_; }

 private:
  py::dict dict_;
};

}  // namespace tv
