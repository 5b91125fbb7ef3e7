// SimpleFactorStore: a per-instrument factor table of the bundle (split
// factors, ex-cum factors) held in memory exactly as stored.
//
// The in-memory table is marked read-only: answers are views into it, and the
// ex-cum factors feed every adjusted history window, so a caller's write must
// not change later windows.
#include <pybind11/pybind11.h>

#include "lib/bundle_table.hpp"
#include "lib/pyclass.hpp"

namespace py = pybind11;

namespace {
const char* const kModule = "talvery.data.fenwold";
}  // namespace

PYBIND11_MODULE(fenwold, m) {
  m.doc() = "Per-instrument factor tables of the bundle.";
  m.attr("bcolz") = py::module_::import("bcolz");
  py::module_ mod = m;

  tv::ClassBuilder cls(kModule, "SimpleFactorStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod](tv::Call& c) {
        py::handle self = c[0], f = c[1];
        auto [table, index] = tv::bundle::open_mapped_table(mod.attr("bcolz"), f);
        py::object rows = tv::bundle::read_all(table);
        tv::bundle::set_readonly(rows);
        py::setattr(self, "_index", index);
        py::setattr(self, "_table", rows);
      },
      "Read the factor table at path f into memory.");
  cls.method(
      "get_factors", {"self", "order_book_id"},
      [](tv::Call& c) -> py::object {
        py::object index = c[0].attr("_index");
        PyObject* s = nullptr;
        int found = tv::bundle::lookup_slice(index.ptr(), c[1].ptr(), &s);
        if (found < 0) {
          // a KeyError anywhere in the lookup, unpacking included, means no rows
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
          PyErr_Clear();
          return py::none();
        }
        if (!found) return py::none();
        py::object rows = py::reinterpret_steal<py::object>(s);
        PyObject* part = PyObject_GetItem(c[0].attr("_table").ptr(), rows.ptr());
        if (!part) {
          // a KeyError raised while slicing counts as an absent id as well
          if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
          PyErr_Clear();
          return py::none();
        }
        return py::reinterpret_steal<py::object>(part);
      },
      "The instrument's rows (a read-only view of the table), or None when the table holds none.");
  m.attr("SimpleFactorStore") = cls.build();
}
