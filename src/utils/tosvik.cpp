// Futures trading periods: the time-of-day ranges of each shape of trading
// day, and the shape of every futures underlying.
#include <pybind11/pybind11.h>

#include <vector>

#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

// Times are HHMM. A range holds the one-minute bars after the opening minute
// up to the close; a night session past midnight is split at 23:59 / 00:00.
struct Range {
  int start;
  int end;
};

struct Shape {
  const char* name;
  std::vector<Range> ranges;
  std::vector<const char*> symbols;
};

const Shape kStock = {"STOCK_TRADING_PERIOD", {{931, 1130}, {1301, 1500}}, {}};

// Night ranges first, then the day in clock order; symbols in dictionary order.
// clang-format off
const Shape kFutures[] = {
    {"time_period1",
     {{901, 1015}, {1031, 1130}, {1331, 1500}},
     {"WR", "FU", "CS", "C", "L", "V", "PP", "BB", "FB", "JD", "WH", "PM", "RI", "SF", "SM", "RS", "JR", "LR", "AP"}},
    {"time_period2",
     {{2101, 2330}, {901, 1015}, {1031, 1130}, {1331, 1500}},
     {"Y", "M", "A", "B", "P", "J", "JM", "I", "CF", "SR", "OI", "TA", "MA", "ZC", "FG", "RM"}},
    {"time_period3",
     {{2101, 2359}, {0, 100}, {901, 1015}, {1031, 1130}, {1331, 1500}},
     {"CU", "AL", "ZN", "PB", "SN", "NI"}},
    {"time_period4",
     {{2101, 2300}, {901, 1015}, {1031, 1130}, {1331, 1500}},
     {"RB", "HC", "BU", "RU"}},
    {"time_period5",
     {{2101, 2359}, {0, 230}, {901, 1015}, {1031, 1130}, {1331, 1500}},
     {"AU", "AG", "SC"}},
    {"time_period6",
     {{931, 1130}, {1301, 1500}},
     {"IF", "IH", "IC"}},
    {"time_period7",
     {{916, 1130}, {1301, 1515}},
     {"T", "TF"}},
};
// clang-format on

// A new list of new ranges: no range object is shared between lists.
py::list build_periods(const Shape& shape, py::handle time, py::handle time_range) {
  py::list periods;
  for (const Range& r : shape.ranges) {
    py::object start = time(r.start / 100, r.start % 100);
    py::object end = time(r.end / 100, r.end % 100);
    periods.append(time_range(py::arg("start") = start, py::arg("end") = end));
  }
  return periods;
}

}  // namespace

PYBIND11_MODULE(tosvik, m) {
  py::object time = tv::import_from("datetime", "time");
  m.attr("time") = time;
  py::object time_range = tv::import_from("talvery.utils.nuvaret", "TimeRange");
  m.attr("TimeRange") = time_range;

  py::dict table;
  m.attr("TRADING_PERIOD_DICT") = table;
  m.attr(kStock.name) = build_periods(kStock, time, time_range);

  for (const Shape& shape : kFutures) {
    py::list periods = build_periods(shape, time, time_range);
    m.attr(shape.name) = periods;
    // Every symbol of a shape maps to that shape's one list.
    py::dict entries;
    for (const char* symbol : shape.symbols) entries[symbol] = periods;
    if (PyDict_Update(table.ptr(), entries.ptr()) != 0) throw py::error_already_set();
  }
}
