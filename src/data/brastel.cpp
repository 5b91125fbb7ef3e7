// Futures commission and margin table: per underlying and hedge type, the
// commission kind and ratios and the margin ratios.
#include <pybind11/pybind11.h>

#include <cstring>

#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

enum Commission { BY_MONEY, BY_VOLUME };

// One underlying's figures for one hedge type. Long and short margins are the
// same ratio, and so are the opening and closing commissions.
struct Row {
  const char* symbol;
  Commission commission_type;
  double commission;   // open and close commission ratio
  double close_today;  // close-today commission ratio
  double margin;       // long and short margin ratio; 0.0 means no margin type
};

// The speculation figures, in the table's insertion order.
// clang-format off
const Row kSpeculation[] = {
    {"SM", BY_VOLUME, 3.0,     0.0,     0.05},
    {"SR", BY_VOLUME, 3.0,     0.0,     0.05},
    {"JD", BY_MONEY,  0.00015, 0.00015, 0.08},
    {"T",  BY_VOLUME, 3.0,     0.0,     0.02},
    {"P",  BY_VOLUME, 2.5,     0.0,     0.05},
    {"BB", BY_MONEY,  0.0001,  5e-05,   0.2},
    {"RM", BY_VOLUME, 1.5,     0.0,     0.05},
    {"RS", BY_VOLUME, 2.0,     2.0,     0.05},
    {"J",  BY_MONEY,  6e-05,   3e-05,   0.05},
    {"RI", BY_VOLUME, 2.5,     2.5,     0.05},
    {"ER", BY_VOLUME, 2.5,     2.5,     0.05},
    {"L",  BY_VOLUME, 2.0,     0.0,     0.05},
    {"PP", BY_MONEY,  5e-05,   2.5e-05, 0.05},
    {"SN", BY_VOLUME, 3.0,     0.0,     0.05},
    {"I",  BY_MONEY,  6e-05,   3e-05,   0.05},
    {"TA", BY_VOLUME, 3.0,     3.0,     0.05},
    {"AL", BY_VOLUME, 3.0,     0.0,     0.05},
    {"ZC", BY_VOLUME, 4.0,     0.0,     0.05},
    {"TC", BY_VOLUME, 4.0,     0.0,     0.05},
    {"LR", BY_VOLUME, 3.0,     0.0,     0.05},
    {"RU", BY_MONEY,  4.5e-05, 4.5e-05, 0.08},
    {"M",  BY_VOLUME, 1.5,     0.0,     0.05},
    {"TF", BY_VOLUME, 3.0,     3.0,     0.012},
    {"MA", BY_VOLUME, 1.4,     0.0,     0.07},
    {"ME", BY_VOLUME, 1.4,     0.0,     0.07},
    {"WR", BY_MONEY,  4e-05,   4e-05,   0.2},
    {"RB", BY_MONEY,  4.5e-05, 0.0,     0.06},
    {"C",  BY_VOLUME, 1.2,     0.0,     0.05},
    {"JR", BY_VOLUME, 3.0,     3.0,     0.05},
    {"SF", BY_VOLUME, 3.0,     0.0,     0.05},
    {"OI", BY_VOLUME, 2.5,     0.0,     0.05},
    {"RO", BY_VOLUME, 2.5,     0.0,     0.05},
    {"CF", BY_VOLUME, 4.3,     0.0,     0.05},
    {"BU", BY_MONEY,  3e-05,   0.0,     0.07},
    {"JM", BY_MONEY,  6e-05,   3e-05,   0.05},
    {"IH", BY_MONEY,  2.3e-05, 0.0023,  0.4},
    {"FG", BY_VOLUME, 3.0,     0.0,     0.05},
    {"PM", BY_VOLUME, 5.0,     5.0,     0.05},
    {"FB", BY_MONEY,  0.0001,  5e-05,   0.2},
    {"CS", BY_VOLUME, 1.5,     0.0,     0.05},
    {"B",  BY_VOLUME, 2.0,     2.0,     0.05},
    {"IC", BY_MONEY,  2.3e-05, 0.0023,  0.4},
    {"WH", BY_VOLUME, 2.5,     0.0,     0.05},
    {"WS", BY_VOLUME, 2.5,     0.0,     0.05},
    {"FU", BY_MONEY,  2e-05,   2e-05,   0.2},
    {"AU", BY_VOLUME, 10.0,    0.0,     0.06},
    {"CU", BY_MONEY,  2.5e-05, 0.0,     0.08},
    {"V",  BY_VOLUME, 2.0,     0.0,     0.05},
    {"Y",  BY_VOLUME, 2.5,     0.0,     0.05},
    {"AG", BY_MONEY,  5e-05,   0.0,     0.08},
    {"PB", BY_MONEY,  4e-05,   0.0,     0.05},
    {"IF", BY_MONEY,  2.3e-05, 0.0023,  0.4},
    {"A",  BY_VOLUME, 2.0,     0.0,     0.05},
    {"NI", BY_VOLUME, 6.0,     0.0,     0.07},
    {"HC", BY_MONEY,  4e-05,   0.0,     0.06},
    {"ZN", BY_VOLUME, 3.0,     0.0,     0.06},
    {"SC", BY_VOLUME, 20.0,    0.0,     0.07},
};
// clang-format on

// Hedging index futures have figures of their own; every other underlying
// hedges at its speculation figures.
// clang-format off
const Row kHedge[] = {
    {"IF", BY_MONEY,  2.5e-05, 0.000115, 0.2},
    {"IH", BY_MONEY,  2.5e-05, 0.000115, 0.2},
    {"IC", BY_MONEY,  2.5e-05, 0.000115, 0.2},
};
// clang-format on

// Underlyings whose arbitrage positions are margined like their hedge
// positions; the others carry no margin for arbitrage.
const char* const kMarginedArbitrage[] = {"IF", "IH", "IC", "T", "TF", "SC"};

const Row& hedge_row(const Row& speculation) {
  for (const Row& r : kHedge)
    if (std::strcmp(r.symbol, speculation.symbol) == 0) return r;
  return speculation;
}

bool margined_arbitrage(const char* symbol) {
  for (const char* s : kMarginedArbitrage)
    if (std::strcmp(s, symbol) == 0) return true;
  return false;
}

// Builds a new parameter dict, keys in their published order.
py::dict params(const Row& r, bool with_margin, py::handle commission_types, py::handle by_money_margin) {
  const char* kind = r.commission_type == BY_MONEY ? "BY_MONEY" : "BY_VOLUME";
  double margin = with_margin ? r.margin : 0.0;
  py::dict d;
  d["short_margin_ratio"] = py::float_(margin);
  d["close_commission_today_ratio"] = py::float_(r.close_today);
  d["commission_type"] = commission_types.attr(kind);
  d["close_commission_ratio"] = py::float_(r.commission);
  d["margin_type"] = (with_margin && margin != 0.0) ? py::reinterpret_borrow<py::object>(by_money_margin) : py::none();
  d["long_margin_ratio"] = py::float_(margin);
  d["open_commission_ratio"] = py::float_(r.commission);
  return d;
}

}  // namespace

PYBIND11_MODULE(brastel, m) {
  py::object commission_types = tv::import_from("talvery.const", "COMMISSION_TYPE");
  py::object margin_types = tv::import_from("talvery.const", "MARGIN_TYPE");
  m.attr("COMMISSION_TYPE") = commission_types;
  m.attr("MARGIN_TYPE") = margin_types;

  py::object by_money_margin = margin_types.attr("BY_MONEY");
  py::dict table;
  for (const Row& speculation : kSpeculation) {
    const Row& hedge = hedge_row(speculation);
    // Every entry is a dict of its own, even where the figures are equal.
    py::dict by_hedge_type;
    by_hedge_type["hedge"] = params(hedge, true, commission_types, by_money_margin);
    by_hedge_type["speculation"] = params(speculation, true, commission_types, by_money_margin);
    by_hedge_type["arbitrage"] = margined_arbitrage(speculation.symbol)
                                     ? params(hedge, true, commission_types, by_money_margin)
                                     : params(speculation, false, commission_types, by_money_margin);
    table[speculation.symbol] = by_hedge_type;
  }
  m.attr("CN_FUTURE_INFO") = table;
}
