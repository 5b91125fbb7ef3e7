// SimpleFactorStore: a per-instrument factor table of the bundle (split
// factors, ex-cum factors) held in memory exactly as stored.
//
// The in-memory table is marked read-only: answers are views into it, and the
// ex-cum factors feed every adjusted history window, so a caller's write must
// not change later windows.
#include <pybind11/pybind11.h>

#include "toolkit/bundle_table.hpp"
#include "toolkit/pyclass.hpp"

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
        tv::bundle::keep_rows(self, index, tv::bundle::read_all(table, f));
      },
      "Read the factor table at path f into memory.");
  cls.method(
      "get_factors", {"self", "order_book_id"},
      // a KeyError anywhere in the lookup, unpacking and slicing included, means no rows
      [](tv::Call& c) { return tv::bundle::rows_for(c[0], c[1], true); },
      "The instrument's rows (a read-only view of the table), or None when the table holds none.");
  m.attr("SimpleFactorStore") = cls.build();
}
