// DividendStore: one dividend table of the bundle, held in memory as an array
// of dividend records and answered per instrument by its row range.
//
// The record array is marked read-only: answers are views into it, shared by
// every caller, so a caller's write must not reach the next answer.
#include <pybind11/pybind11.h>

#include <string>

#include "toolkit/bundle_table.hpp"
#include "toolkit/pyclass.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.ambrisk";

// Stored column -> record field, in record order; the cash column is scaled.
struct Field {
  const char* column;
  const char* field;
};
constexpr Field kDateFields[] = {
    {"announcement_date", "announcement_date"},
    {"closure_date", "book_closure_date"},
    {"ex_date", "ex_dividend_date"},
    {"payable_date", "payable_date"},
};

py::object record_dtype(py::handle np) {
  py::list fields;
  for (const Field& f : kDateFields) fields.append(py::make_tuple(f.field, "<u4"));
  fields.append(py::make_tuple("dividend_cash_before_tax", np.attr("float64")));
  fields.append(py::make_tuple("round_lot", "<u4"));
  return np.attr("dtype")(fields);
}

std::string text(py::handle o) { return py::str(o).cast<std::string>(); }

// The column's values are integers, booleans or floats.
bool is_numeric(py::handle column) {
  std::string kind = text(column.attr("dtype").attr("kind"));
  return kind == "i" || kind == "u" || kind == "b" || kind == "f";
}

// The column as unsigned 32-bit, refusing values that would wrap.
py::object as_u4(py::handle np, py::handle column, const char* name, py::handle path) {
  if (!is_numeric(column))
    throw py::type_error(text(path) + ": column '" + name + "' is not numeric (" + text(column.attr("dtype")) + ")");
  if (py::len(column) > 0) {
    bool ok = true;
    if (text(column.attr("dtype").attr("kind")) == "f") ok = np.attr("isfinite")(column).attr("all")().cast<bool>();
    if (ok) {
      py::object lo = column.attr("min")();
      py::object hi = column.attr("max")();
      ok = lo >= py::int_(0) && hi <= py::int_(4294967295LL);
    }
    if (!ok)
      throw py::value_error(text(path) + ": column '" + name + "' holds values that do not fit unsigned 32 bits");
  }
  return column.attr("astype")("<u4");
}

}  // namespace

PYBIND11_MODULE(ambrisk, m) {
  m.doc() = "Dividend records of the bundle, per instrument.";
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("np") = py::module_::import("numpy");
  py::module_ mod = m;

  tv::ClassBuilder cls(kModule, "DividendStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod](tv::Call& c) {
        py::handle self = c[0], f = c[1];
        py::object np = mod.attr("np");
        auto [table, index] = tv::bundle::open_mapped_table(mod.attr("bcolz"), f);
        py::object records = np.attr("empty")(py::len(table), record_dtype(np));
        for (const Field& fld : kDateFields)
          records[py::str(fld.field)] = as_u4(np, tv::bundle::read_column(table, fld.column, f), fld.column, f);
        py::object cash = tv::bundle::read_column(table, "cash_before_tax", f);
        if (!is_numeric(cash)) throw py::type_error(text(f) + ": column 'cash_before_tax' is not numeric");
        records[py::str("dividend_cash_before_tax")] =
            np.attr("true_divide")(cash.attr("astype")(np.attr("float64")), 10000.0);
        records[py::str("round_lot")] = as_u4(np, tv::bundle::read_column(table, "round_lot", f), "round_lot", f);
        tv::bundle::keep_rows(self, index, records);
      },
      "Read the dividend table at path f into memory.");
  cls.method(
      "get_dividend", {"self", "order_book_id"},
      // only the id's own lookup counts as absent: a KeyError unpacking its entry is raised
      [](tv::Call& c) { return tv::bundle::rows_for(c[0], c[1], false); },
      "The instrument's dividend records (a read-only view), or None when the table holds none.");
  m.attr("DividendStore") = cls.build();
}
