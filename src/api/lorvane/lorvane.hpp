// talvery.api.lorvane, shared between its files: the names the module reads
// at each call, and the steps by which an API function is published.
//
// Every name the code reaches "through the module" (Environment,
// ExecutionContext, assure_order_book_id, instruments, ...) is read from the
// module's globals at the moment of use, as the statement that uses it would,
// so a host or a test that replaces one sees its replacement.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/boundary.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/pycall.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyfunc.hpp"

namespace lorvane {
namespace py = pybind11;

constexpr const char* kModule = "talvery.api.lorvane";

// Interned texts: global names, attribute names and the constants compared.
#define LORVANE_NAMES(X)                                    \
  X(Environment, "Environment")                             \
  X(ExecutionContext, "ExecutionContext")                   \
  X(EXECUTION_PHASE, "EXECUTION_PHASE")                     \
  X(Instrument, "Instrument")                               \
  X(VXInvalidArgument, "VXInvalidArgument")                 \
  X(gettext, "_")                                           \
  X(patch_user_exc, "patch_user_exc")                       \
  X(patch_system_exc, "patch_system_exc")                   \
  X(EXC_EXT_NAME, "EXC_EXT_NAME")                           \
  X(EXC_TYPE, "EXC_TYPE")                                   \
  X(inspect, "inspect")                                     \
  X(sys, "sys")                                             \
  X(exc_info, "exc_info")                                   \
  X(with_traceback, "with_traceback")                       \
  X(six, "six")                                             \
  X(string_types, "string_types")                           \
  X(unwrapper, "unwrapper")                                 \
  X(FunctionType, "FunctionType")                           \
  X(wraps, "wraps")                                         \
  X(all, "__all__")                                         \
  X(decorate_api_exc, "decorate_api_exc")                   \
  X(api_exc_patch, "api_exc_patch")                         \
  X(export_as_api, "export_as_api")                         \
  X(assure_order_book_id, "assure_order_book_id")           \
  X(MarketOrder, "MarketOrder")                             \
  X(LimitOrder, "LimitOrder")                               \
  X(OrderStyle, "OrderStyle")                               \
  X(instruments, "instruments")                             \
  X(verify_that, "verify_that")                             \
  X(apply_rules, "apply_rules")                             \
  X(Iterable, "Iterable")                                   \
  X(pd, "pd")                                               \
  X(datetime, "datetime")                                   \
  X(parse, "parse")                                         \
  X(to_date, "to_date")                                     \
  X(to_sector_name, "to_sector_name")                       \
  X(to_industry_code, "to_industry_code")                   \
  X(get_instance, "get_instance")                           \
  X(enforce_phase, "enforce_phase")                         \
  X(phase, "phase")                                         \
  X(BEFORE_TRADING, "BEFORE_TRADING")                       \
  X(NOTSET, "NOTSET")                                       \
  X(getcallargs, "getcallargs")                             \
  X(append, "append")                                       \
  X(name_, "__name__")                                      \
  X(wrapped_, "__wrapped__")                                \
  X(dict_, "__dict__")                                      \
  X(marker, "_vx_exception_checked")                        \
  X(are_valid_instruments_, "_are_valid_instruments")       \
  X(data_proxy, "data_proxy")                               \
  X(broker, "broker")                                       \
  X(portfolio, "portfolio")                                 \
  X(get_open_orders, "get_open_orders")                     \
  X(cancel_order, "cancel_order")                           \
  X(can_cancel_order, "can_cancel_order")                   \
  X(get_universe, "get_universe")                           \
  X(update_universe, "update_universe")                     \
  X(add_plot, "add_plot")                                   \
  X(order_book_id, "order_book_id")                         \
  X(calendar_dt, "calendar_dt")                             \
  X(trading_dt, "trading_dt")                               \
  X(config, "config")                                       \
  X(base, "base")                                           \
  X(frequency, "frequency")                                 \
  X(date, "date")                                           \
  X(get_previous_trading_date, "get_previous_trading_date") \
  X(get_next_trading_date, "get_next_trading_date")         \
  X(get_trading_dates, "get_trading_dates")                 \
  X(get_yield_curve, "get_yield_curve")                     \
  X(history_bars, "history_bars")                           \
  X(get_dividend, "get_dividend")                           \
  X(current_snapshot, "current_snapshot")                   \
  X(all_instruments, "all_instruments")                     \
  X(is_suspended, "is_suspended")                           \
  X(sector, "sector")                                       \
  X(industry, "industry")                                   \
  X(type, "type")                                           \
  X(symbol, "symbol")                                       \
  X(listed_date, "listed_date")                             \
  X(de_listed_date, "de_listed_date")                       \
  X(name, "name")                                           \
  X(code, "code")                                           \
  X(Timestamp, "Timestamp")                                 \
  X(to_pydatetime, "to_pydatetime")                         \
  X(DataFrame, "DataFrame")                                 \
  X(timedelta, "timedelta")                                 \
  X(year, "year")                                           \
  X(month, "month")                                         \
  X(day, "day")                                             \
  X(format, "format")                                       \
  X(announcement_date, "announcement_date")                 \
  X(t_m, "m")                                               \
  X(t_1d, "1d")                                             \
  X(t_1m, "1m")                                             \
  X(t_tick, "tick")                                         \
  X(t_pre, "pre")                                           \
  X(t_post, "post")                                         \
  X(t_none, "none")                                         \
  X(t_CS, "CS")                                             \
  X(t_Stock, "Stock")                                       \
  X(t_Fund, "Fund")

struct Names {
#define LORVANE_MEMBER(member, text) py::str member = tv::interned(text);
  LORVANE_NAMES(LORVANE_MEMBER)
#undef LORVANE_MEMBER
};

// What the functions of the module share: its globals, the names above and
// the keyword-name tuples of the proxy calls.
struct Api {
  explicit Api(py::module_& m);

  tv::ModuleGlobals g;
  Names n;
  py::tuple kw_history;      // skip_suspended, include_now, adjust_type, adjust_orig
  py::tuple kw_yield;        // start_date, end_date, tenor
  py::tuple kw_columns;      // columns
  py::tuple kw_days;         // days
  py::tuple default_fields;  // history_bars' fields when none are given
  py::int_ minus_one{-1};
  py::object assure_fn;  // the module's own assure_order_book_id, once defined

  // Environment.get_instance(), through the module's Environment.
  py::object environment() const { return tv::call_method(g.get(n.Environment), n.get_instance); }

  // assure_order_book_id(x), through the module's global; the module's own
  // function is run without a Python call.
  py::object assure(py::handle x) const;

  // _(text): the message template translated now.
  py::object translate(const char* text) const { return tv::call(g.get(n.gettext), py::str(text)); }

  // raise VXInvalidArgument(message)
  [[noreturn]] void raise_invalid(py::handle message) const;

  // isinstance(x, Instrument), through the module's global.
  bool is_instrument(py::handle x) const { return tv::isinstance(x, g.get(n.Instrument)); }

  // isinstance(x, six.string_types), through the module's six.
  bool is_text(py::handle x) const { return tv::isinstance(x, tv::attr(g.get(n.six), n.string_types)); }
};

using ApiPtr = std::shared_ptr<const Api>;

// One argument rule: verify_that(arg) and the rule methods chained on it.
class Rule {
 public:
  Rule(const Api& api, const char* arg) : rule_(tv::call(api.g.get(api.n.verify_that), py::str(arg))) {}

  template <typename... A>
  Rule& then(const char* method, A&&... args) {
    rule_ = rule_.attr(method)(std::forward<A>(args)...);
    return *this;
  }

  const py::object& get() const { return rule_; }

 private:
  py::object rule_;
};

// The phase lists, by EXECUTION_PHASE member name.
using Phases = std::vector<const char*>;
extern const Phases kTradingPhases;          // BEFORE_TRADING ... SCHEDULED
extern const Phases kTradingPhasesWithInit;  // ON_INIT, then the trading phases

// What a published function is made of. `rules` runs after the phase
// decorator is made and before the body, as the decorators of a def line
// are evaluated.
struct ApiFunction {
  using RulesFn = std::function<std::vector<Rule>(const Api&)>;

  template <typename F>
  ApiFunction(const char* name, tv::Params params, Phases phases, RulesFn rules, F&& body, const char* doc = nullptr)
      : name(name),
        params(std::move(params)),
        phases(std::move(phases)),
        rules(std::move(rules)),
        body(tv::detail::to_impl(std::forward<F>(body))),
        doc(doc) {}

  const char* name;
  tv::Params params;
  Phases phases;
  RulesFn rules;  // empty: no argument check
  tv::Impl body;
  const char* doc;
};

// Builds one API function: export_as_api(enforce_phase(*phases)(apply_rules(*rules)(body))),
// bound under its name in the module.
void publish(py::module_& m, const Api& api, ApiFunction f);

// The module's parts, in the order the module defines them.
void define_registration(py::module_& m, const ApiPtr& api);       // decorate_api_exc ... export_as_api
py::object define_normalisers(py::module_& m, const ApiPtr& api);  // assure_order_book_id (returned), cal_style
void define_order_api(py::module_& m, const ApiPtr& api);          // get_order, get_open_orders, cancel_order
void define_universe_api(py::module_& m, const ApiPtr& api);       // update_universe, subscribe, unsubscribe
void define_bars_api(py::module_& m, const ApiPtr& api);           // get_yield_curve, history_bars
void define_reference_api(py::module_& m, const ApiPtr& api);      // all_instruments ... get_next_trading_date
void define_dividend_api(py::module_& m, const ApiPtr& api);       // to_date, get_dividend
void define_plot_api(py::module_& m, const ApiPtr& api);           // plot
void define_snapshot_api(py::module_& m, const ApiPtr& api);       // current_snapshot

}  // namespace lorvane
