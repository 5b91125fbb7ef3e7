// import_mod: import a module by dotted name; a failed import is written to
// the system log inside a banner frame and then re-raised unchanged.
#include <pybind11/pybind11.h>

#include "toolkit/fastargs.hpp"
#include "toolkit/pycompat.hpp"

namespace py = pybind11;

namespace {

const char* const kModuleName = "talvery.utils.yarrowel";
const char* const kBanner = "******************************";
const char* const kTemplate = "Mod Import Error: {}, error: {}";

// The module's `system_log`, bound at load when the logger module is
// importable; otherwise fetched from it at call time.
PyObject* system_log(PyObject* module) {
  PyObject* log = PyDict_GetItemString(PyModule_GetDict(module), "system_log");
  if (log) return Py_NewRef(log);
  PyObject* logger = PyImport_ImportModule("talvery.utils.logger");
  if (!logger) return nullptr;
  log = PyObject_GetAttrString(logger, "system_log");
  Py_DECREF(logger);
  return log;
}

bool log_failure(PyObject* module, PyObject* mod_name, PyObject* exc) {
  PyObject* log = system_log(module);
  if (!log) return false;
  PyObject* r = PyObject_CallMethod(log, "error", "s", kBanner);
  if (r) {
    Py_DECREF(r);
    r = PyObject_CallMethod(log, "error", "sOO", kTemplate, mod_name, exc);
  }
  if (r) {
    Py_DECREF(r);
    r = PyObject_CallMethod(log, "error", "s", kBanner);
  }
  Py_DECREF(log);
  if (!r) return false;
  Py_DECREF(r);
  return true;
}

PyObject* import_mod(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"mod_name"};
  PyObject* a[1];
  if (!tv::bind_args("import_mod", names, 1, 1, args, nargs, kwnames, a)) return nullptr;
  PyObject* mod_name = a[0];

  PyObject* importlib = PyImport_ImportModule("importlib");
  if (!importlib) return nullptr;
  PyObject* import_module = PyObject_GetAttrString(importlib, "import_module");
  Py_DECREF(importlib);
  if (!import_module) return nullptr;
  PyObject* result = PyObject_CallOneArg(import_module, mod_name);
  Py_DECREF(import_module);
  if (result) return result;
  // KeyboardInterrupt, SystemExit and the like pass without a record.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;

  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  // The records are written while the failure is the exception being handled.
  PyObject *htype, *hvalue, *htb;
  PyErr_GetExcInfo(&htype, &hvalue, &htb);
  Py_INCREF(type);
  Py_INCREF(value);
  Py_XINCREF(tb);
  PyErr_SetExcInfo(type, value, tb);
  bool logged = log_failure(module, mod_name, value);
  PyErr_SetExcInfo(htype, hvalue, htb);
  if (!logged) {
    // A failing logger: its error propagates, chained to the import error.
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (tb2) PyException_SetTraceback(v2, tb2);
    PyException_SetContext(v2, value);  // steals `value`
    Py_DECREF(type);
    Py_XDECREF(tb);
    PyErr_Restore(t2, v2, tb2);
    return nullptr;
  }
  PyErr_Restore(type, value, tb);
  return nullptr;
}

PyMethodDef kImportMod = {"import_mod", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(import_mod)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "import_mod(mod_name)\n--\n\n"
                          "Import a module by dotted name; a failure is logged to system_log and re-raised."};

}  // namespace

PYBIND11_MODULE(yarrowel, m) {
  PyObject* logger = PyImport_ImportModule("talvery.utils.logger");
  if (logger) {
    PyObject* log = PyObject_GetAttrString(logger, "system_log");
    Py_DECREF(logger);
    if (!log) throw py::error_already_set();
    m.attr("system_log") = py::reinterpret_steal<py::object>(log);
  } else if (PyErr_ExceptionMatches(PyExc_ImportError)) {
    // Without the logger module at load, import_mod fetches it when it needs it.
    PyErr_Clear();
  } else {
    throw py::error_already_set();
  }
  py::str modname(kModuleName);
  PyObject* f = PyCFunction_NewEx(&kImportMod, m.ptr(), modname.ptr());
  if (!f) throw py::error_already_set();
  m.attr("import_mod") = py::reinterpret_steal<py::object>(f);
}
