// talvery.core.morquell: the strategy loaders, one for each form a strategy
// comes in (a source file, a source text, a mapping of functions). The two
// source loaders keep nothing but their argument: every load reads, compiles
// and runs the strategy again, into the scope it is given.
#include <pybind11/pybind11.h>

#include <memory>

#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.core.morquell";

// The whole file as text: UTF-8, strict, with one leading byte-order mark
// dropped (editors write one), whatever encoding the file declares. The file
// is closed before the text is used; open and read errors pass unchanged.
py::object read_strategy_file(py::handle path) {
  py::object open = tv::module_attr(py::module_::import("io"), "open");
  py::object file = open(path, "rb");
  PyObject* data = PyObject_CallMethod(file.ptr(), "read", nullptr);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* closed = PyObject_CallMethod(file.ptr(), "close", nullptr);
  if (type) {
    // the read's own error is the one to report
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
  }
  py::object keep = py::reinterpret_steal<py::object>(data);
  if (!closed) throw py::error_already_set();
  Py_DECREF(closed);
  if (!PyBytes_Check(data)) {
    PyErr_Format(PyExc_TypeError, "a strategy file reads as bytes, not %.200s", Py_TYPE(data)->tp_name);
    throw py::error_already_set();
  }
  PyObject* text = PyUnicode_Decode(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), "utf-8-sig", "strict");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// ast_parse(text, safe_mode) in safe mode, the text itself otherwise; then
// compile_strategy, both read through the module at each load.
py::object compile_source(const tv::ModuleGlobals& g, py::handle text, py::handle name, py::handle scope,
                          py::handle safe_mode) {
  py::object source = py::reinterpret_borrow<py::object>(text);
  if (tv::truthy(safe_mode)) source = g.get(tv::interned("ast_parse"))(text, safe_mode);
  return g.get(tv::interned("compile_strategy"))(source, name, scope);
}

}  // namespace

PYBIND11_MODULE(morquell, m) {
  m.attr("compile_strategy") = tv::import_from("talvery.utils.galdrish", "compile_strategy");
  m.attr("AbstractStrategyLoader") = tv::import_from("talvery.interface", "AbstractStrategyLoader");
  m.attr("ast_parse") = tv::import_from("talvery.utils.transformer", "ast_parse");

  auto g = std::make_shared<const tv::ModuleGlobals>(m);
  py::tuple bases = py::make_tuple(m.attr("AbstractStrategyLoader"));

  // The path is the strategy's name too, exactly as given: the frames of its
  // code carry it, relative or not.
  tv::ClassBuilder file_loader(kModule, "FileStrategyLoader", bases);
  file_loader.method("__init__", {"self", "strategy_file_path"},
                     [](tv::Call& c) { c[0].attr("_strategy_file_path") = c[1]; });
  file_loader.method("load", {"self", "scope", {"safe_mode", false}}, [g](tv::Call& c) {
    py::object path = c[0].attr("_strategy_file_path");
    py::object text = read_strategy_file(path);
    return compile_source(*g, text, path, c[1], c[2]);
  });
  m.attr("FileStrategyLoader") = file_loader.build();

  tv::ClassBuilder source_loader(kModule, "SourceCodeStrategyLoader", bases);
  source_loader.method("__init__", {"self", "code"}, [](tv::Call& c) { c[0].attr("_code") = c[1]; });
  source_loader.method("load", {"self", "scope", {"safe_mode", false}}, [g](tv::Call& c) {
    return compile_source(*g, c[0].attr("_code"), py::str("strategy.py"), c[1], c[2]);
  });
  m.attr("SourceCodeStrategyLoader") = source_loader.build();

  // The functions are the strategy already: nothing is compiled or run, and
  // the scope is left alone.
  tv::ClassBuilder func_loader(kModule, "UserFuncStrategyLoader", bases);
  func_loader.method("__init__", {"self", "user_funcs"}, [](tv::Call& c) { c[0].attr("_user_funcs") = c[1]; });
  func_loader.method("load", {"self", "scope", {"safe_mode", false}},
                     [](tv::Call& c) { return py::object(c[0].attr("_user_funcs")); });
  m.attr("UserFuncStrategyLoader") = func_loader.build();
}
