// Public-fund fee table: the buying and the selling fee rate by fund type.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

// A rate keeps its Python number kind: the fee-free types carry the integer 0.
struct Rate {
  bool integral;
  double value;
};
constexpr Rate F(double v) { return {false, v}; }
constexpr Rate I(long v) { return {true, static_cast<double>(v)}; }

struct FeeRow {
  const char* fund_type;
  Rate buy;
  Rate sell;
};

// Insertion order is iteration order, which callers see.
// clang-format off
const FeeRow kFees[] = {
    {"Hybrid",     F(0.015), F(0.005)},
    {"Stock",      F(0.015), F(0.005)},
    {"Bond",       F(0.006), F(0.005)},
    {"StockIndex", F(0.01),  F(0.005)},
    {"BondIndex",  F(0.01),  F(0.005)},
    {"QDII",       F(0.015), F(0.005)},
    {"Other",      I(0),     I(0)},
    {"Related",    I(0),     I(0)},
};
// clang-format on

py::object to_python(const Rate& r) {
  if (r.integral) return py::int_(static_cast<long>(r.value));
  return py::float_(r.value);
}

}  // namespace

PYBIND11_MODULE(ostravin, m) {
  py::dict table;
  for (const FeeRow& row : kFees) {
    py::dict rates;  // a dict of its own for every fund type
    rates["Buy"] = to_python(row.buy);
    rates["Sell"] = to_python(row.sell);
    table[row.fund_type] = rates;
  }
  m.attr("OSTRAVIN") = table;
}
