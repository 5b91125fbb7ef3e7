// TradingDatesStore: the trading calendar of the bundle as a pandas index of
// Timestamps, built once from the stored YYYYMMDD integers.
#include <pybind11/pybind11.h>

#include <string>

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
        py::object values = tv::bundle::read_all(array, f);
        py::object timestamp = pd.attr("Timestamp");
        // Each day from its decimal text, the way pandas reads "20160104".
        py::list days;
        for (py::handle v : values) days.append(timestamp(py::str(v)));
        py::setattr(self, "_dates", pd.attr("Index")(days));
      },
      "Read the calendar at path f.");
  cls.method(
      "get_trading_calendar", {"self"}, [](tv::Call& c) { return c[0].attr("_dates"); },
      "The calendar index, the same object on every call.");
  m.attr("TradingDatesStore") = cls.build();
}
