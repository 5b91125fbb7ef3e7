// The yield-curve tenor rule: the longest standard tenor not longer than a
// period. The yield-curve store names its risk-free-rate column with it.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "toolkit/pyfunc.hpp"

namespace py = pybind11;

namespace {

struct Tenor {
  int64_t days;
  const char* name;
};

// Months of 30 days, years of 365; kept ascending.
// clang-format off
constexpr Tenor kTenors[] = {
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},     {180, "6M"},    {270, "9M"},
    {365, "1Y"},    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},   {1825, "5Y"},   {2190, "6Y"},
    {2555, "7Y"},   {2920, "8Y"},   {3285, "9Y"},   {3650, "10Y"},  {5475, "15Y"},  {7300, "20Y"},
    {10950, "30Y"}, {14600, "40Y"}, {18250, "50Y"},
};
// clang-format on
constexpr int kNumTenors = sizeof(kTenors) / sizeof(kTenors[0]);

// Index of the largest tenor whose day count does not exceed `days`.
int tenor_index(int64_t days) {
  int chosen = 0;
  for (int i = 0; i < kNumTenors && days >= kTenors[i].days; ++i) chosen = i;
  return chosen;
}

// The same for a day count that is not a machine integer (a Python int
// beyond 64 bits, or a number type of its own): compared by Python's rules.
int tenor_index(py::handle days) {
  int chosen = 0;
  for (int i = 0; i < kNumTenors; ++i) {
    py::int_ key(kTenors[i].days);
    int ge = PyObject_RichCompareBool(days.ptr(), key.ptr(), Py_GE);
    if (ge < 0) throw py::error_already_set();
    if (!ge) break;
    chosen = i;
  }
  return chosen;
}

}  // namespace

PYBIND11_MODULE(corrandel, m) {
  m.doc() = "Yield-curve tenors and the rule that picks the tenor of a period.";

  py::dict tenors;
  py::list durations;
  for (const Tenor& t : kTenors) {
    tenors[py::int_(t.days)] = py::str(t.name);
    durations.append(py::int_(t.days));
  }
  m.attr("YIELD_CURVE_TENORS") = tenors;
  m.attr("YIELD_CURVE_DURATION") = durations;

  // Names are read back from the module's table, so a caller always gets the
  // same text objects that YIELD_CURVE_TENORS holds.
  py::module_ mod = m;
  tv::def(
      m, "get_tenor_for", {"start_date", "end_date"},
      [mod](tv::Call& c) -> py::object {
        PyObject* delta = PyNumber_Subtract(c[1].ptr(), c[0].ptr());
        if (!delta) throw py::error_already_set();
        py::object span = py::reinterpret_steal<py::object>(delta);
        py::object days = span.attr("days");
        int idx;
        int overflow = 0;
        long long v = PyLong_Check(days.ptr()) ? PyLong_AsLongLongAndOverflow(days.ptr(), &overflow) : 0;
        if (PyLong_Check(days.ptr()) && !overflow) {
          if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
          idx = tenor_index(static_cast<int64_t>(v));
        } else {
          idx = tenor_index(days);
        }
        // Read the table at call time, as a lookup of the module constant would.
        py::object table = mod.attr("YIELD_CURVE_TENORS");
        return table[py::int_(kTenors[idx].days)];
      },
      "Return the name of the longest tenor of YIELD_CURVE_TENORS whose length in days\n"
      "does not exceed (end_date - start_date).days; \"0S\" below 30 days.");
}
