// talvery.utils.glimmard: PlotStore, the strategy's plot series.
//
// PlotStore is an ordinary class (its metaclass is `type`, its only base
// `object`), built when the module loads from a namespace of C functions, so
// its instances have a __dict__ holding the one field `_plots` and pickle as
// any plain object does. `_plots` is a collections.defaultdict(dict): series
// name -> {time: value}, in first-insertion order at both levels.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "toolkit/capi_module.hpp"
#include "toolkit/fastargs.hpp"

namespace {

// The methods get the module as their bound object: `defaultdict` is read from
// its namespace at each call, as a global name is.

// self._plots
PyObject* get_plots_field(PyObject* self) { return PyObject_GetAttrString(self, "_plots"); }

// Binds fastcall arguments after `self` to named parameters as a Python
// function would: returns false with Python's TypeError messages. Surplus
// positionals are refused before the keywords are looked at.
bool bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* const* names,
               int count, PyObject** out) {
  if (nargs > count) {
    for (int i = 0; i < count; ++i) out[i] = nullptr;
    tv::argerrors::raise_too_many_positional(fname, count + 1, 0, nargs + 1);
    return false;
  }
  return tv::bind_args(fname, names, count, count, args, nargs, kwnames, out);
}

// __init__(self): an empty store.
PyObject* plot_init(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* self;
  if (nargs < 1 || !bind_args("__init__", args + 1, nargs - 1, kwnames, nullptr, 0, &self)) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "__init__() missing 1 required positional argument: 'self'");
    return nullptr;
  }
  self = args[0];
  PyObject* factory = tv::capi::global(PyModule_GetDict(module), "defaultdict");
  if (!factory) return nullptr;
  PyObject* plots = PyObject_CallOneArg(factory, reinterpret_cast<PyObject*>(&PyDict_Type));
  if (!plots) return nullptr;
  const int rc = PyObject_SetAttrString(self, "_plots", plots);
  Py_DECREF(plots);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// add_plot(self, dt, series_name, value): _plots[series_name][dt] = value.
PyObject* plot_add(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[3] = {"dt", "series_name", "value"};
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "add_plot() missing 1 required positional argument: 'self'");
    return nullptr;
  }
  PyObject* a[3];
  if (!bind_args("add_plot", args + 1, nargs - 1, kwnames, names, 3, a)) return nullptr;
  PyObject* plots = get_plots_field(args[0]);
  if (!plots) return nullptr;
  // Subscription: the defaultdict creates a missing series first.
  PyObject* series = PyObject_GetItem(plots, a[1]);
  Py_DECREF(plots);
  if (!series) return nullptr;
  const int rc = PyObject_SetItem(series, a[0], a[2]);
  Py_DECREF(series);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// get_plots(self): the store's own mapping.
PyObject* plot_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* unused;
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "get_plots() missing 1 required positional argument: 'self'");
    return nullptr;
  }
  if (!bind_args("get_plots", args + 1, nargs - 1, kwnames, nullptr, 0, &unused)) return nullptr;
  return get_plots_field(args[0]);
}

PyMethodDef g_methods[] = {
    {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plot_init)), METH_FASTCALL | METH_KEYWORDS,
     "__init__($module, self)\n--\n\nAn empty store."},
    {"add_plot", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plot_add)), METH_FASTCALL | METH_KEYWORDS,
     "add_plot($module, self, dt, series_name, value)\n--\n\n"
     "Stores value as the point of series series_name at time dt; a later value at the same time replaces it."},
    {"get_plots", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plot_get)), METH_FASTCALL | METH_KEYWORDS,
     "get_plots($module, self)\n--\n\nThe store's own mapping of series name -> {time: value} (not a copy)."},
    {nullptr, nullptr, 0, nullptr},
};

// clang-format off
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "glimmard", "The strategy's plot series (PlotStore).", -1, nullptr,
    nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

// ns[key] = value, consuming the new reference `value`.
bool put(PyObject* ns, const char* key, PyObject* value) {
  const bool ok = value && PyDict_SetItemString(ns, key, value) == 0;
  Py_XDECREF(value);
  return ok;
}

// class PlotStore(object) with the methods above, made by calling `type`.
PyObject* make_class(PyObject* module) {
  PyObject* ns = PyDict_New();
  if (!ns) return nullptr;
  PyObject* module_name = PyModule_GetNameObject(module);
  bool ok = module_name && put(ns, "__module__", (Py_INCREF(module_name), module_name)) &&
            put(ns, "__qualname__", PyUnicode_FromString("PlotStore")) &&
            put(ns, "__doc__",
                PyUnicode_FromString("The custom plot series of a run: for each series name, its "
                                     "values keyed by the time of each point."));
  for (PyMethodDef* def = g_methods; ok && def->ml_name; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, module, module_name);
    ok = fn && put(ns, def->ml_name, PyInstanceMethod_New(fn));
    Py_XDECREF(fn);
  }
  Py_XDECREF(module_name);
  PyObject* cls = nullptr;
  if (ok) {
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls = bases ? PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "PlotStore", bases, ns)
                : nullptr;
    Py_XDECREF(bases);
  }
  Py_DECREF(ns);
  return cls;
}

}  // namespace

PyMODINIT_FUNC PyInit_glimmard() {
  PyObject* m = PyModule_Create(&g_module);
  if (!m) return nullptr;
  PyObject* collections = PyImport_ImportModule("collections");
  if (!collections) goto fail;
  {
    PyObject* defaultdict = PyObject_GetAttrString(collections, "defaultdict");
    Py_DECREF(collections);
    if (!defaultdict) goto fail;
    if (PyModule_AddObject(m, "defaultdict", defaultdict) < 0) {
      Py_DECREF(defaultdict);
      goto fail;
    }
  }
  {
    PyObject* cls = make_class(m);
    if (!cls || PyModule_AddObject(m, "PlotStore", cls) < 0) {
      Py_XDECREF(cls);
      goto fail;
    }
  }
  return m;
fail:
  Py_DECREF(m);
  return nullptr;
}
