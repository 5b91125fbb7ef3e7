// Errors raised while a bundle table is opened or read, made to name the file
// (and the column) they come from. bcolz and blosc word their errors without
// the path ("fatal error during Blosc decompression: -1", "an integer is
// required"), which leaves a user with a bundle of dozens of tables to guess.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/bundle_table.hpp"

#include <string>
#include <utility>

namespace tv {
namespace bundle {
namespace py = pybind11;

// Raises the error held by `e` again with "<prefix>: " before its text, as
// the same class where that class can be built from one text (else the
// nearest base class that can), chained to the original as its cause.
// Errors whose text already holds `known` (the file, say), and those outside
// the Exception family, pass unchanged.
[[noreturn]] inline void raise_prefixed(py::error_already_set& e, const std::string& prefix, const std::string& known) {
  if (!e.matches(PyExc_Exception)) throw e;
  py::object orig = e.value();
  std::string msg = display(orig);
  if (!known.empty() && msg.find(known) != std::string::npos) throw e;
  py::str text(prefix + ": " + msg);
  py::tuple mro = py::type::of(orig).attr("__mro__");
  for (py::handle cls : mro) {
    if (!PyType_Check(cls.ptr()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
      continue;
    PyObject* made = PyObject_CallOneArg(cls.ptr(), text.ptr());
    if (!made) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    if (!PyExceptionInstance_Check(made)) {
      Py_DECREF(made);
      continue;
    }
    PyException_SetCause(made, orig.inc_ref().ptr());
    PyException_SetContext(made, orig.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made)), made);
    Py_DECREF(made);
    throw py::error_already_set();
  }
  throw e;
}

// raise_prefixed with "<file>: column '<column>'" (no column part when
// `column` is empty); errors that already name the file pass unchanged.
[[noreturn]] inline void raise_naming(py::error_already_set& e, const std::string& file, const std::string& column) {
  raise_prefixed(e, file + (column.empty() ? std::string() : ": column '" + column + "'"), file);
}

// Runs `f`, naming in any error it raises the file and the column that
// `where()` gives (a pair of texts), built only when there is an error.
template <typename F, typename W>
auto naming(F&& f, W&& where) -> decltype(f()) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    auto w = where();
    raise_naming(e, w.first, w.second);
  }
}

// The ctable at `path`, opened read-only (open_readonly) with the errors of
// opening it naming the path; a bcolz array (one column) is a TypeError.
// With `columns`, the table opens lazily (open_readonly_lazily) and
// `columns` receives its columns' files.
inline py::object open_table_named(py::handle bcolz, py::handle path, std::vector<ColumnFiles>* columns = nullptr) {
  auto where = [&] { return std::make_pair(display(path), std::string()); };
  py::object table =
      naming([&] { return columns ? open_readonly_lazily(bcolz, path, columns) : open_readonly(bcolz, path); }, where);
  if (!is_table(table)) throw py::type_error(where().first + " is not a bcolz table (ctable)");
  return table;
}

}  // namespace bundle
}  // namespace tv
