// talvery.api.lorvane: the strategy API. Each exported function is its body
// inside the argument check, the phase check and the exception
// classification, made while the module loads, in the order the functions
// are listed in __all__.
#include "api/lorvane/lorvane.hpp"

#include "toolkit/pyimport.hpp"

namespace lorvane {

// Publishes the strategy API into a Python extension module. Each function is wrapped from the
// inside out: the body first, then the argument rules if it has any, then the phase check, and
// last export_as_api, which lists the name and adds the exception classification. Module
// initialisation binds the Python globals first, then creates one Api shared by the define_*
// functions, then runs them. That order matters, because publish reads its decorators and phase
// names from the module globals while the module is still loading.
const Phases kTradingPhases = {"BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR", "ON_TICK", "AFTER_TRADING", "SCHEDULED"};
const Phases kTradingPhasesWithInit = {"ON_INIT", "BEFORE_TRADING", "OPEN_AUCTION", "ON_BAR",
                                       "ON_TICK", "AFTER_TRADING",  "SCHEDULED"};

namespace {

py::tuple texts(std::initializer_list<const char*> items) {
  // The tuple is created with empty slots, so the loop must fill each one. Order matters for the
  // kw_ tuples, which name trailing call arguments by position.
  py::tuple t(items.size());
  std::size_t i = 0;
  for (const char* s : items) t[i++] = tv::interned(s);
  return t;
}

py::tuple as_tuple(const std::vector<py::object>& items) {
  py::tuple t(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) t[i] = items[i];
  return t;
}

}  // namespace

Api::Api(py::module_& m)
    : g(m),
      kw_history(texts({"skip_suspended", "include_now", "adjust_type", "adjust_orig"})),
      kw_yield(texts({"start_date", "end_date", "tenor"})),
      kw_columns(texts({"columns"})),
      kw_days(texts({"days"})),
      default_fields(texts({"datetime", "open", "high", "low", "close", "volume"})) {}

void Api::raise_invalid(py::handle message) const { tv::raise_object(tv::call(g.get(n.VXInvalidArgument), message)); }

void publish(py::module_& m, const Api& api, ApiFunction f) {
  // Looked up among the module globals, so define_registration must have run before the first
  // publish.
  py::object export_as_api = api.g.get(api.n.export_as_api);

  py::object phase_enum = api.g.get(api.n.EXECUTION_PHASE);
  std::vector<py::object> phases;
  // Phase names are resolved while the module loads, so a name the enum lacks fails the import
  // rather than a later call.
  for (const char* p : f.phases) phases.push_back(phase_enum.attr(p));
  py::object enforce = tv::attr(api.g.get(api.n.ExecutionContext), api.n.enforce_phase);
  py::object phase_check = tv::steal(PyObject_Call(enforce.ptr(), as_tuple(phases).ptr(), nullptr));

  py::object rule_check;
  // A function without rules skips apply_rules, and its bare body goes straight under the phase
  // check.
  if (f.rules) {
    std::vector<py::object> rules;
    for (const Rule& r : f.rules(api)) rules.push_back(r.get());
    py::object apply_rules = api.g.get(api.n.apply_rules);
    rule_check = tv::steal(PyObject_Call(apply_rules.ptr(), as_tuple(rules).ptr(), nullptr));
  }

  py::object fn = tv::make_function(kModule, f.name, f.params, std::move(f.body), f.doc);
  if (rule_check) fn = tv::call(rule_check, fn);
  // Applied after the rules, which makes the phase check the outer of the two layers.
  fn = tv::call(phase_check, fn);
  // export_as_api appends the name to __all__ as it goes, so the order of publish calls is the
  // order of the listing.
  m.attr(f.name) = tv::call(export_as_api, fn);
}

}  // namespace lorvane

PYBIND11_MODULE(lorvane, m) {
  using lorvane::py::module_;
  namespace py = pybind11;

  // These globals must be bound before the define_* calls: publish reads EXECUTION_PHASE,
  // ExecutionContext and apply_rules, and the rule builders read entries such as names and
  // SectorCodeItem.
  m.attr("datetime") = module_::import("datetime");
  m.attr("inspect") = module_::import("inspect");
  m.attr("sys") = module_::import("sys");
  m.attr("Iterable") = tv::import_from("collections.abc", "Iterable");
  m.attr("wraps") = tv::import_from("functools", "wraps");
  m.attr("FunctionType") = tv::import_from("types", "FunctionType");
  m.attr("pd") = module_::import("pandas");
  m.attr("six") = module_::import("six");
  m.attr("parse") = tv::import_from("dateutil.parser", "parse");
  m.attr("names") = module_::import("talvery.api.names");
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  m.attr("ExecutionContext") = tv::import_from("talvery.execution_context", "ExecutionContext");
  tv::import_names(m, "talvery.utils", {"to_industry_code", "to_sector_name", "unwrapper"});
  tv::import_names(m, "talvery.utils.exception",
                   {"patch_user_exc", "patch_system_exc", "EXC_EXT_NAME", "VXInvalidArgument"});
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  m.attr("logger") = tv::import_from("talvery.utils.logger", "user_log");
  tv::import_names(m, "talvery.model.instrument", {"SectorCodeItem", "IndustryCodeItem"});
  tv::import_names(m, "talvery.utils.arg_checker", {"apply_rules", "verify_that"});
  m.attr("Instrument") = tv::import_from("talvery.model.instrument", "Instrument");
  m.attr("sector_code") = tv::import_from("talvery.model.instrument", "SectorCode");
  m.attr("industry_code") = tv::import_from("talvery.model.instrument", "IndustryCode");
  tv::import_names(m, "talvery.const",
                   {"EXECUTION_PHASE", "EXC_TYPE", "ORDER_STATUS", "SIDE", "POSITION_EFFECT", "ORDER_TYPE",
                    "MATCHING_TYPE", "RUN_TYPE"});
  tv::import_names(m, "talvery.model.order", {"MarketOrder", "LimitOrder", "OrderStyle"});
  m.attr("EVENT") = tv::import_from("talvery.events", "EVENT");

  py::list all;
  for (const char* name : {"logger", "sector_code", "industry_code", "LimitOrder", "MarketOrder", "ORDER_STATUS",
                           "SIDE", "POSITION_EFFECT", "ORDER_TYPE", "RUN_TYPE", "MATCHING_TYPE", "EVENT"}) {
    all.append(py::str(name));
  }
  // Has to exist before anything is published, since export_as_api and register_api append to this
  // list.
  m.attr("__all__") = all;

  auto api = std::make_shared<lorvane::Api>(m);
  lorvane::define_registration(m, api);
  // Stored on the shared Api before the order functions and the rest are defined with it.
  api->assure_fn = lorvane::define_normalisers(m, api);
  lorvane::define_order_api(m, api);
  lorvane::define_universe_api(m, api);
  lorvane::define_bars_api(m, api);
  lorvane::define_reference_api(m, api);
  lorvane::define_dividend_api(m, api);
  lorvane::define_plot_api(m, api);
  lorvane::define_snapshot_api(m, api);
}
