// A pandas index of midnight Timestamps made from stored YYYYMMDD days in one
// conversion, the same index that pd.Index([pd.Timestamp("YYYYMMDD"), ...])
// gives when every day's text is parsed on its own.
//
// pandas picks that index's dtype from the parsed Timestamps: nanoseconds or
// the parsed unit, by version, and no datetime64 type at all (objects) where
// nanoseconds cannot hold a day. So the dtype is asked of pandas for the
// earliest and the latest day (every day between them fits where those two
// do), and where it is no datetime64 type, or pandas refuses one of the two,
// the index is made day by day after all.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tv {
namespace py = pybind11;

// `days`: a numpy int64 array of day numbers from 1970-01-01, not empty;
// `earliest` and `latest`: the texts of its smallest and largest day;
// `day_by_day()`: the index made from each day's parsed text.
template <typename F>
py::object day_index(py::handle pd, py::handle days, const std::string& earliest, const std::string& latest,
                     F&& day_by_day) {
  py::object dtype;
  try {
    py::list probe;
    probe.append(pd.attr("Timestamp")(py::str(earliest)));
    probe.append(pd.attr("Timestamp")(py::str(latest)));
    dtype = pd.attr("Index")(probe).attr("dtype");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return day_by_day();  // raises as the day that pandas refuses does
  }
  if (py::str(dtype.attr("kind")).cast<std::string>() != "M") return day_by_day();
  return pd.attr("Index")(days.attr("view")("datetime64[D]").attr("astype")(dtype));
}

}  // namespace tv
