// TradingDatesStore: the trading calendar of the bundle as a pandas index of
// Timestamps, built once from the stored YYYYMMDD integers.
//
// The days are checked and turned into day numbers here in one pass, and the
// index is made from them in one conversion: a text parse per day took most
// of the data source's construction.
#include <pybind11/pybind11.h>
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kernels/dates.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/bundle_table.hpp"
#include "toolkit/day_index.hpp"
#include "toolkit/pyclass.hpp"

namespace py = pybind11;

namespace {
const char* const kModule = "talvery.data.pendrake";

// Row `i` of an integer column as the text Python gives the stored value.
template <typename T>
std::string value_text(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return std::to_string(v);
}

struct Days {
  py::object numbers;                // int64 day numbers from 1970-01-01
  int64_t earliest = 0, latest = 0;  // YYYYMMDD
};

// The days of `values` (one column of integers) as day numbers from
// 1970-01-01; a value that is no YYYYMMDD day raises ValueError naming the
// file and the row.
Days day_numbers(py::handle values, const std::string& file) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(values.ptr());
  if (!PyArray_Check(values.ptr()) || PyArray_NDIM(a) != 1 || !PyTypeNum_ISINTEGER(PyArray_TYPE(a)))
    throw py::type_error(file + " did not read as one column of integers");
  npy_intp n = PyArray_DIM(a, 0);
  py::object out = tv::steal(PyArray_SimpleNew(1, &n, NPY_INT64));
  auto* days = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr())));
  const bool is_unsigned = PyTypeNum_ISUNSIGNED(PyArray_TYPE(a));
  const npy_intp size = PyArray_ITEMSIZE(a), stride = PyArray_STRIDE(a, 0);
  const char* p = PyArray_BYTES(a);
  Days out_days;
  for (npy_intp i = 0; i < n; ++i, p += stride) {
    int64_t d = 0;
    bool fits = true;
    switch (size) {
      case 1:
        d = is_unsigned ? int64_t(*reinterpret_cast<const uint8_t*>(p)) : *reinterpret_cast<const int8_t*>(p);
        break;
      case 2: {
        uint16_t u;
        std::memcpy(&u, p, 2);
        d = is_unsigned ? int64_t(u) : int64_t(static_cast<int16_t>(u));
        break;
      }
      case 4: {
        uint32_t u;
        std::memcpy(&u, p, 4);
        d = is_unsigned ? int64_t(u) : int64_t(static_cast<int32_t>(u));
        break;
      }
      default: {
        uint64_t u;
        std::memcpy(&u, p, 8);
        fits = !is_unsigned || u <= static_cast<uint64_t>(INT64_MAX);
        d = static_cast<int64_t>(u);
      }
    }
    auto ymd = tv::dates::split_date(d);
    if (!fits || d < 10000101 || d > 99991231 || !tv::dates::valid_date(ymd.year, ymd.month, ymd.day)) {
      std::string shown;
      if (size == 8 && is_unsigned)
        shown = value_text<uint64_t>(p);
      else
        shown = std::to_string(d);
      throw py::value_error(file + ": row " + std::to_string(i) + " holds " + shown + ", not a YYYYMMDD day");
    }
    days[i] = tv::dates::days_from_civil(ymd.year, ymd.month, ymd.day);
    if (i == 0 || d < out_days.earliest) out_days.earliest = d;
    if (i == 0 || d > out_days.latest) out_days.latest = d;
  }
  out_days.numbers = out;
  return out_days;
}

}  // namespace

PYBIND11_MODULE(pendrake, m) {
  if (_import_array() < 0) throw py::error_already_set();
  m.doc() = "The trading calendar of the bundle.";
  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("pd") = py::module_::import("pandas");
  py::module_ mod = m;

  tv::ClassBuilder cls(kModule, "TradingDatesStore", py::tuple());
  cls.method(
      "__init__", {"self", "f"},
      [mod](tv::Call& c) {
        py::handle self = c[0], f = c[1];
        py::object pd = mod.attr("pd");
        py::object array = tv::bundle::open_readonly(mod.attr("bcolz"), f);
        if (tv::bundle::is_table(array))
          throw py::type_error(py::str(f).cast<std::string>() + " is a table, not one column of dates");
        std::string file = tv::bundle::display(f);
        std::string kind = tv::bundle::display(array.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u")
          throw py::type_error(file + " holds '" + tv::bundle::display(array.attr("dtype").attr("str")) +
                               "', not date integers");
        py::object values = tv::bundle::read_all(array, f);
        // Each day as pandas reads its decimal text ("20160104"), midnight
        // without a zone; pandas reads shorter texts too ("2016" as a year),
        // so every value must be a YYYYMMDD day first.
        Days days = day_numbers(values, file);
        py::object index;
        if (py::len(days.numbers) == 0) {
          index = pd.attr("Index")(py::list());
        } else {
          index = tv::day_index(pd, days.numbers, std::to_string(days.earliest), std::to_string(days.latest), [&] {
            py::object timestamp = pd.attr("Timestamp");
            py::list each;
            for (py::handle v : values) each.append(timestamp(py::str(v)));
            return pd.attr("Index")(each);
          });
        }
        py::setattr(self, "_dates", index);
      },
      "Read the calendar at path f.");
  cls.method(
      "get_trading_calendar", {"self"}, [](tv::Call& c) { return c[0].attr("_dates"); },
      "The calendar index, the same object on every call.");
  m.attr("TradingDatesStore") = cls.build();
}
