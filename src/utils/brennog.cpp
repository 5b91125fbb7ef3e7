// Date: a click parameter type that reads an option's text as a pandas Timestamp.
#include <pybind11/pybind11.h>

#include "lib/fastargs.hpp"
#include "lib/pyclass.hpp"

namespace py = pybind11;

namespace {

// `__init__(self, tz=None)`. A raw builtin: pybind11 treats any function
// named __init__ as a constructor of its own registered types.
PyObject* date_init(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self", "tz"};
  PyObject* a[2];
  if (!tv::bind_args("__init__", names, 2, 1, args, nargs, kwnames, a)) return nullptr;
  if (PyObject_SetAttrString(a[0], "tz", a[1] ? a[1] : Py_None) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kDateInit = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(date_init)),
                         METH_FASTCALL | METH_KEYWORDS, "__init__(self, tz=None)\n--\n\n"};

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
  {
    py::str modname("talvery.utils.brennog");
    PyObject* init = PyCFunction_NewEx(&kDateInit, nullptr, modname.ptr());
    if (!init) throw py::error_already_set();
    PyObject* meth = PyInstanceMethod_New(init);
    Py_DECREF(init);
    if (!meth) throw py::error_already_set();
    cls.attr("__init__", py::reinterpret_steal<py::object>(meth));
  }
  // Computed from the object's class at each read, so subclasses name themselves.
  {
    // A getter without a docstring, so the property's __doc__ stays None.
    PyObject* getter = PyCFunction_NewEx(&kDateName, nullptr, nullptr);
    if (!getter) throw py::error_already_set();
    cls.attr("name", tv::make_property(py::reinterpret_steal<py::object>(getter)));
  }
  cls.def(
      "convert",
      [mod](py::object self, py::object value, py::object param, py::object ctx) {
        return mod.attr("pandas").attr("Timestamp")(value);
      },
      py::arg("self"), py::arg("value"), py::arg("param"), py::arg("ctx"));
  m.attr("Date") = cls.build();
}
