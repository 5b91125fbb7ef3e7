// Late binding: read a module attribute at each use, so that a replacement
// of the attribute (a host's patch, a test's monkeypatch) takes effect.
// Python objects are never cached in C++ statics here: they would outlive the
// interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/modglobals.hpp"

#include <string>

#include "toolkit/pycompat.hpp"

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

// obj.<name> where it is a plain instance attribute: the instance
// dictionary's entry, read directly, when the type looks attributes up the
// default way and no class in its MRO defines the name (so nothing could
// take precedence over the entry); Python's own lookup in every other case.
// A new reference, or null with the error set. For scans that read the same
// attributes of thousands of records.
inline PyObject* instance_attr(PyObject* obj, PyObject* name) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (tp->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name) && !_PyType_Lookup(tp, name)) {
    PyObject** dict = _PyObject_GetDictPtr(obj);
    if (dict && *dict) {
      PyObject* v = PyDict_GetItemWithError(*dict, name);
      if (v) return Py_NewRef(v);
      if (PyErr_Occurred()) return nullptr;
    }
  }
  return PyObject_GetAttr(obj, name);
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

}  // namespace tv
