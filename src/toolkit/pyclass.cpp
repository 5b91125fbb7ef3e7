#include "toolkit/pyclass.hpp"

#include "toolkit/boundary.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/rawfunc.hpp"

namespace tv {

py::object instance_method(py::cpp_function fn) {
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object make_property(py::object fget, py::object fset, py::object doc) {
  py::object property = py::module_::import("builtins").attr("property");
  py::object prop = property(fget, fset, py::none(), doc);
  // property() falls back to the getter's docstring, and pybind11 functions
  // carry a generated one: a property without a docstring must read None.
  if (doc.is_none()) prop.attr("__doc__") = py::none();
  return prop;
}

ClassBuilder::ClassBuilder(const std::string& module, const std::string& name, py::tuple bases)
    : module_(module), name_(name), bases_(std::move(bases)) {
  // The most derived metaclass of the bases, as a class statement picks it;
  // a conflict is left for the metaclass call to report.
  PyTypeObject* winner = &PyType_Type;
  for (py::handle base : bases_) {
    PyTypeObject* meta = Py_TYPE(base.ptr());
    if (PyType_IsSubtype(meta, winner)) winner = meta;
  }
  meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(winner));
  if (py::hasattr(meta_, "__prepare__")) {
    ns_ = meta_.attr("__prepare__")(name_, bases_);
  } else {
    ns_ = py::dict();
  }
  attr("__module__", py::str(module_));
  attr("__qualname__", py::str(name_));
}

ClassBuilder& ClassBuilder::raw_property(PyMethodDef* getter, PyObject* self, const char* doc) {
  return attr(getter->ml_name, steal(tv::raw_property(getter, self, module_.c_str(), doc)));
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, const Params& params, const char* doc) {
  return method(name, params, [](Call&) { raise_not_implemented(); }, doc);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  if (PyObject_SetItem(ns_.ptr(), py::str(name).ptr(), value.ptr()) != 0) throw py::error_already_set();
  return *this;
}

py::object ClassBuilder::build() { return meta_(py::str(name_), bases_, ns_); }

}  // namespace tv
