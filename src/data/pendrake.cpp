// TradingDatesStore: the trading calendar of the bundle as a pandas index of
// Timestamps, built once from the stored YYYYMMDD integers.
#include <pybind11/pybind11.h>

#include <string>

#include "kernels/dates.hpp"
#include "toolkit/bundle_table.hpp"
#include "toolkit/pyclass.hpp"

namespace py = pybind11;

namespace {
const char* const kModule = "talvery.data.pendrake";
}  // namespace

PYBIND11_MODULE(pendrake, m) {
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
        py::object timestamp = pd.attr("Timestamp");
        // Each day from its decimal text, the way pandas reads "20160104";
        // pandas reads shorter texts too ("2016" as a year), so the text
        // must be a YYYYMMDD day first.
        py::list days;
        Py_ssize_t row = 0;
        for (py::handle v : values) {
          int overflow = 0;
          long long d = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(v)).ptr(), &overflow);
          if (d == -1 && PyErr_Occurred()) throw py::error_already_set();
          auto ymd = tv::dates::split_date(d);
          if (overflow || d < 10000101 || d > 99991231 || !tv::dates::valid_date(ymd.year, ymd.month, ymd.day))
            throw py::value_error(file + ": row " + std::to_string(row) + " holds " +
                                  tv::bundle::display(v) + ", not a YYYYMMDD day");
          days.append(timestamp(py::str(v)));
          ++row;
        }
        py::setattr(self, "_dates", pd.attr("Index")(days));
      },
      "Read the calendar at path f.");
  cls.method(
      "get_trading_calendar", {"self"}, [](tv::Call& c) { return c[0].attr("_dates"); },
      "The calendar index, the same object on every call.");
  m.attr("TradingDatesStore") = cls.build();
}
