// YieldCurveStore: the bundle's yield-curve table, one row per day and one
// rate column per tenor (stored names S0, M1, ... Y50).
//
// The date column is read once into memory (read-only) and searched here in
// C++; a curve request reads its rows as one slice and builds the frame with
// its timestamp index from the stored dates in one vectorised step, and the
// risk-free rate reads only a short run of cells of one column, going back
// over days without a rate.
#include <pybind11/pybind11.h>
#include <numpy/arrayobject.h>

#include <cmath>
#include <string>
#include <vector>

#include "toolkit/boundary.hpp"
#include "toolkit/bundle_error.hpp"
#include "toolkit/bundle_table.hpp"
#include "toolkit/day_index.hpp"
#include "kernels/dates.hpp"
#include "toolkit/npy_column.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pydate_read.hpp"

namespace py = pybind11;
namespace num = tv::num;

namespace {

const char* const kModule = "talvery.data.ombrist";

// Cells read per step when the risk-free rate goes back over missing rates.
constexpr Py_ssize_t kScanBlock = 64;

std::string text(py::handle obj) { return tv::bundle::display(obj); }

using tv::steal;

// The stored dates, checked before they are read.
num::Column dates_of(py::handle self, py::object& holder) {
  holder = self.attr("_dates");
  if (!PyArray_Check(holder.ptr())) throw py::type_error("the stored dates of a yield curve must be an array");
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(holder.ptr());
  auto t = tv::npycol::type_of(PyArray_DESCR(a));
  if (PyArray_NDIM(a) != 1 || !t || !num::is_integer(*t))
    throw py::type_error("the stored dates of a yield curve must be one column of integers");
  return tv::npycol::column(a, *t);
}

// year * 10000 + month * 100 + day of a date-like value, as a search key.
__int128 date_int(py::handle d) {
  long long v = 0;
  PyObject* big = nullptr;
  int r = tv::pydate::date_int(d.ptr(), nullptr, &v, &big);
  if (r < 0) throw py::error_already_set();
  if (r == 1) return v;
  py::object i = steal(PyNumber_Index(steal(big).ptr()));
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  // beyond 64 bits: past every stored date on that side
  if (overflow) return overflow > 0 ? static_cast<__int128>(1) << 64 : -(static_cast<__int128>(1) << 64);
  return x;
}

using num::key_at;

// Every search runs on the dates, and every row becomes a day of the index:
// each must be a YYYYMMDD day, later than the one before. Once per table.
void check_dates(const num::Column& dates, const std::string& file) {
  for (std::size_t i = 0; i < dates.size; ++i) {
    __int128 v = key_at(dates, i);
    auto d = tv::dates::split_date(static_cast<int64_t>(v));
    if (v < 0 || v > 99991231 || !tv::dates::valid_date(d.year, d.month, d.day))
      throw py::value_error(file + ": column 'date': row " + std::to_string(i) + " holds " +
                            std::to_string(static_cast<long long>(v)) + ", not a YYYYMMDD day");
    if (i > 0 && !(key_at(dates, i - 1) < v))
      throw py::value_error(file + ": column 'date' is not in ascending order (" +
                            std::to_string(static_cast<long long>(v)) + " at row " + std::to_string(i) + " follows " +
                            std::to_string(static_cast<long long>(key_at(dates, i - 1))) + ")");
  }
}

// The rates are fractions: a column of another kind (the bytes of a float
// read as integers) gives numbers that are no rates.
void check_rate_columns(py::handle table, const std::string& file) {
  py::object cols = table.attr("cols");
  for (py::handle name : py::list(table.attr("names"))) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "date") == 0) continue;
    py::object dtype = cols[name].attr("dtype");
    if (text(dtype.attr("kind")) != "f")
      throw py::value_error(file + ": column '" + text(name) + "' holds '" + text(dtype.attr("str")) +
                            "', not floating-point rates");
  }
}

// numpy's searchsorted on an ascending column, left or right side.
std::size_t search(const num::Column& c, __int128 k, bool right) { return num::search_sorted(c, k, right); }

// The timestamp index of rows [s, e): each stored YYYYMMDD as midnight of
// that day, with the unit pandas gives a timestamp parsed from its text.
py::object timestamp_index(py::module_ mod, const num::Column& dates, std::size_t s, std::size_t e) {
  py::object pd = mod.attr("pd");
  if (e == s) return pd.attr("Index")(py::list());
  npy_intp n = static_cast<npy_intp>(e - s);
  py::object days = steal(PyArray_SimpleNew(1, &n, NPY_INT64));
  auto* out = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(days.ptr())));
  for (std::size_t i = s; i < e; ++i) {
    __int128 v = key_at(dates, i);
    auto d = tv::dates::split_date(static_cast<int64_t>(v));
    if (v < 0 || v > 99991231 || !tv::dates::valid_date(d.year, d.month, d.day))
      throw py::value_error("the yield curve holds the date " + std::to_string(static_cast<long long>(v)) +
                            ", which is not a YYYYMMDD day");
    out[i - s] = tv::dates::days_from_civil(d.year, d.month, d.day);
  }
  // the rows ascend: the first and the last are the earliest and the latest day
  auto text_at = [&](std::size_t i) { return std::to_string(static_cast<long long>(key_at(dates, i))); };
  return tv::day_index(pd, days, text_at(s), text_at(e - 1), [&] {
    py::object timestamp = pd.attr("Timestamp");
    py::list each;
    for (std::size_t i = s; i < e; ++i) each.append(timestamp(py::str(text_at(i))));
    return pd.attr("Index")(each);
  });
}

// "3M" -> "M3": the unit letter moves to the front.
py::object stored_name(py::handle display) {
  Py_ssize_t n = PyUnicode_GetLength(display.ptr());
  if (n < 0) throw py::error_already_set();
  py::object last = steal(PyUnicode_Substring(display.ptr(), n - 1, n));
  py::object rest = steal(PyUnicode_Substring(display.ptr(), 0, n - 1));
  return steal(PyUnicode_Concat(last.ptr(), rest.ptr()));
}

// "M3" -> "3M": the first character moves to the end.
py::object display_name(py::handle stored) {
  if (!PyUnicode_Check(stored.ptr())) throw py::type_error("a yield-curve column name must be text");
  Py_ssize_t n = PyUnicode_GetLength(stored.ptr());
  py::object rest = steal(PyUnicode_Substring(stored.ptr(), n > 0 ? 1 : 0, n));
  py::object first = steal(PyUnicode_Substring(stored.ptr(), 0, n > 0 ? 1 : 0));
  return steal(PyUnicode_Concat(rest.ptr(), first.ptr()));
}

py::object get_yield_curve(py::module_ mod, py::handle self, py::handle start_date, py::handle end_date,
                           py::handle tenor) {
  __int128 d1 = date_int(start_date), d2 = date_int(end_date);
  py::object holder;
  num::Column dates = dates_of(self, holder);
  std::size_t s = search(dates, d1, false), e = search(dates, d2, true);
  if (e < s) return py::none();

  py::object table = self.attr("_table");
  if (static_cast<std::size_t>(py::len(table)) < e)
    throw py::value_error(text(table.attr("rootdir")) + " holds fewer rows than its dates");
  py::object slice = steal(PySlice_New(py::int_(s).ptr(), py::int_(e).ptr(), nullptr));
  py::object rows;
  try {
    rows = table[slice];
  } catch (py::error_already_set& e) {
    // The block read does not say which column failed: find it.
    std::string file = text(table.attr("rootdir"));
    if (e.matches(PyExc_Exception)) {
      py::object cols = table.attr("cols");
      for (py::handle name : py::list(table.attr("names")))
        tv::bundle::naming([&] { return py::object(cols[name][slice]); },
                           [&] { return std::make_pair(file, text(name)); });
    }
    tv::bundle::raise_naming(e, file, "");
  }
  if (!PyArray_Check(rows.ptr()) || static_cast<std::size_t>(py::len(rows)) != e - s)
    throw py::value_error(text(table.attr("rootdir")) + " gave a short read of its rows");

  py::dict columns;
  for (py::handle name : py::tuple(rows.attr("dtype").attr("names"))) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "date") == 0) continue;
    columns[display_name(name)] = rows[name];
  }
  py::object pd = mod.attr("pd");
  py::object index = tv::bundle::naming([&] { return timestamp_index(mod, dates, s, e); },
                                        [&] { return std::make_pair(text(table.attr("rootdir")), "date"); });
  py::object frame = pd.attr("DataFrame")(columns, py::arg("index") = index);
  if (tenor.is_none()) return frame;
  return frame[tenor];
}

py::object get_risk_free_rate(py::module_ mod, py::handle self, py::handle start_date, py::handle end_date) {
  py::object tenor = mod.attr("corrandel").attr("get_tenor_for")(start_date, end_date);
  py::object column_name = stored_name(tenor);
  __int128 d = date_int(start_date);
  py::object holder;
  num::Column dates = dates_of(self, holder);
  if (dates.size == 0) return py::float_(NAN);  // no day has a rate

  std::size_t pos = search(dates, d, false);
  if (pos > 0 && (pos == dates.size || key_at(dates, pos) != d)) --pos;

  py::object table = self.attr("_table");
  py::object col = table.attr("cols")[column_name];
  Py_ssize_t need = static_cast<Py_ssize_t>(pos) + 1;
  if (static_cast<Py_ssize_t>(py::len(col)) < need)
    throw py::value_error(text(table.attr("rootdir")) + ": column '" + text(column_name) + "' is short");

  // Go back while the rate is missing, a block of cells at a time; the
  // first row is the answer even when it is missing too.
  Py_ssize_t hi = need;
  while (true) {
    Py_ssize_t lo = hi > kScanBlock ? hi - kScanBlock : 0;
    py::object slice = steal(PySlice_New(py::int_(lo).ptr(), py::int_(hi).ptr(), nullptr));
    py::object block =
        tv::bundle::naming([&] { return py::object(col[slice]); },
                           [&] { return std::make_pair(text(table.attr("rootdir")), text(column_name)); });
    if (!PyArray_Check(block.ptr()))
      throw py::type_error(text(table.attr("rootdir")) + ": column '" + text(column_name) + "' did not give an array");
    PyArrayObject* b = reinterpret_cast<PyArrayObject*>(block.ptr());
    auto t = tv::npycol::type_of(PyArray_DESCR(b));
    if (PyArray_NDIM(b) != 1 || PyArray_DIM(b, 0) != hi - lo || !t)
      throw py::type_error(text(table.attr("rootdir")) + ": column '" + text(column_name) + "' does not hold numbers");
    num::Column c = tv::npycol::column(b, *t);
    for (Py_ssize_t i = hi - 1; i >= lo; --i) {
      double v = 0;
      bool is_nan = false;
      if (num::is_float(*t)) {
        v = *t == num::Type::F32 ? num::at<float>(c, i - lo) : num::at<double>(c, i - lo);
        is_nan = std::isnan(v);
      }
      if (!is_nan || i == 0) {
        return steal(PyArray_GETITEM(b, PyArray_BYTES(b) + (i - lo) * PyArray_STRIDE(b, 0)));
      }
    }
    hi = lo;
  }
}

}  // namespace

PYBIND11_MODULE(ombrist, m) {
  if (_import_array() < 0) throw py::error_already_set();
  m.doc() = "The yield-curve store of the bundle.";
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("corrandel") = py::module_::import("talvery.data.corrandel");
  py::module_ mod = m;

  tv::ClassBuilder cls(kModule, "YieldCurveStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod](tv::Call& c) {
        py::handle self = c[0], f = c[1];
        py::object table = tv::bundle::open_table_named(mod.attr("bcolz"), f);
        py::object dates = tv::bundle::naming([&] { return tv::bundle::read_column(table, "date", f); },
                                              [&] { return std::make_pair(text(f), "date"); });
        PyArrayObject* a = reinterpret_cast<PyArrayObject*>(dates.ptr());
        auto t = PyArray_Check(dates.ptr()) ? tv::npycol::type_of(PyArray_DESCR(a)) : std::nullopt;
        if (!t || !num::is_integer(*t) || PyArray_NDIM(a) != 1)
          throw py::type_error(text(f) + ": column 'date' must hold integers");
        check_dates(tv::npycol::column(a, *t), text(f));
        check_rate_columns(table, text(f));
        tv::bundle::set_readonly(dates);
        py::setattr(self, "_table", table);
        py::setattr(self, "_dates", dates);
      },
      "Open the yield-curve table at path f read-only and read its dates.");
  cls.method(
      "get_yield_curve", {"self", "start_date", "end_date", "tenor"},
      [mod](tv::Call& c) { return get_yield_curve(mod, c[0], c[1], c[2], c[3]); },
      "The curve from start_date to end_date, one row per stored day and one column per tenor\n"
      "(display names), or the column of `tenor`; None when the start lies after the end with a\n"
      "stored day between them.");
  cls.method(
      "get_risk_free_rate", {"self", "start_date", "end_date"},
      [mod](tv::Call& c) { return get_risk_free_rate(mod, c[0], c[1], c[2]); },
      "The rate of the tenor that fits the period, on the last stored day on or before the start\n"
      "(going back over missing rates); NaN for a table without rows.");
  m.attr("YieldCurveStore") = cls.build();
}
