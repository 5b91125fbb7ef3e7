// Date: a click parameter type that reads an option's text as a pandas Timestamp.
#include <pybind11/pybind11.h>

#include "toolkit/pyclass.hpp"

namespace py = pybind11;

namespace {

// `name`: the class name of the object in upper case.
PyObject* date_name(PyObject*, PyObject* self) {
  PyObject* cls_name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__");
  if (!cls_name) return nullptr;
  PyObject* upper = PyObject_CallMethod(cls_name, "upper", nullptr);
  Py_DECREF(cls_name);
  return upper;
}

PyMethodDef kDateName = {"name", date_name, METH_O, nullptr};

}  // namespace

PYBIND11_MODULE(brennog, m) {
  py::module_ click = py::module_::import("click");
  py::module_ pandas = py::module_::import("pandas");
  m.attr("click") = click;
  m.attr("pandas") = pandas;

  py::module_ mod = m;
  tv::ClassBuilder cls("talvery.utils.brennog", "Date", py::make_tuple(click.attr("ParamType")));
  // Published methods, so inspect.signature(Date) and click's introspection
  // read them as the Python methods they stand for.
  cls.method("__init__", {"self", {"tz", py::none()}}, [](tv::Call& c) { c[0].attr("tz") = c[1]; });
  // Computed from the object's class at each read, so subclasses name themselves.
  {
    // A getter without a docstring, so the property's __doc__ stays None.
    PyObject* getter = PyCFunction_NewEx(&kDateName, nullptr, nullptr);
    if (!getter) throw py::error_already_set();
    cls.attr("name", tv::make_property(py::reinterpret_steal<py::object>(getter)));
  }
  // Only the value is read: param, ctx and tz play no part.
  cls.method("convert", {"self", "value", "param", "ctx"},
             [mod](tv::Call& c) { return mod.attr("pandas").attr("Timestamp")(c[1]); });
  m.attr("Date") = cls.build();
}
