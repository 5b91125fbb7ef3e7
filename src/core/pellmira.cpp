// talvery.core.pellmira: the strategy's `context` and the run information it
// hands out.
//
// The context's own state is whatever the strategy assigns to it; everything
// else is a property asked of the run's environment at each read. Its public
// attributes print, save and restore; the state is the standard pickle of a
// dict mapping each attribute's name to that attribute's own pickle, so one
// value that does not pickle (or no longer loads) costs only itself, and the
// bytes are those a Python class doing the same would write.
//
// The names the behaviour uses (Environment, the loggers, pickle, `_`,
// DEFAULT_ACCOUNT_TYPE, RunInfo) are read through the module at each use.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/abandon.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.core.pellmira";

using Items = std::vector<std::pair<py::object, py::object>>;

// The instance dictionary's pairs, in order, held while the values are
// pickled or printed (that runs Python code, which may change the dict).
Items instance_items(py::handle self) {
  py::object d = tv::steal(PyObject_GetAttrString(self.ptr(), "__dict__"));
  Items items;
  if (PyDict_Check(d.ptr())) {
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.ptr(), &pos, &k, &v)) {
      items.emplace_back(py::reinterpret_borrow<py::object>(k), py::reinterpret_borrow<py::object>(v));
    }
    return items;
  }
  return tv::item_pairs(d.attr("items")());
}

// name.startswith("_"); plain texts are read directly, anything else (a text
// subclass included) answers as its own startswith would.
bool is_private(py::handle name) {
  if (PyUnicode_CheckExact(name.ptr())) {
    return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
  }
  return py::bool_(name.attr("startswith")(py::str("_")));
}

// The pending Exception-family error, taken over; anything else is rethrown.
py::object take_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  return tv::fetch_error();
}

py::object environment(const tv::ModuleGlobals& m) { return m.get(tv::interned("Environment")).attr("get_instance")(); }

py::object account_key(const tv::ModuleGlobals& m, const char* member) {
  return m.get(tv::interned("DEFAULT_ACCOUNT_TYPE")).attr(member).attr("name");
}

// ---------------------------------------------------------------- state

// The texts the state and printing paths use, made once for the module.
struct Texts {
  py::str pickle = tv::interned("pickle"), dumps = tv::interned("dumps"), loads = tv::interned("loads");
  py::str user_system_log = tv::interned("user_system_log"), system_log = tv::interned("system_log");
  py::str warn = tv::interned("warn"), debug = tv::interned("debug"), dict = tv::interned("__dict__");
  py::str cannot_pickle{"context.{} can not pickle"}, cannot_restore{"context.{} can not restore"};
  py::str restored{"restore context.{} {}"};
  py::str equals{" = "}, comma{", "}, empty{""};
};
using TextsPtr = std::shared_ptr<const Texts>;

// `name.attr`, the global read from the module now.
py::object global_attr(const tv::ModuleGlobals& m, const py::str& name, const py::str& attr) {
  return tv::steal(PyObject_GetAttr(m.get(name).ptr(), attr.ptr()));
}

// <logger>.<level>(template, *args), the logger read from the module now,
// with the given exception being handled, as inside the `except` clause that
// logs it.
void log(const tv::ModuleGlobals& m, const py::str& logger, const py::str& level, std::initializer_list<PyObject*> args,
         py::handle handled = py::handle()) {
  py::object target = m.get(logger);
  std::unique_ptr<tv::HandledException> scope;
  if (handled) scope = std::make_unique<tv::HandledException>(handled);
  std::vector<PyObject*> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(target.ptr());
  argv.insert(argv.end(), args.begin(), args.end());
  tv::steal(PyObject_VectorcallMethod(level.ptr(), argv.data(), argv.size(), nullptr));
}

py::object get_state(const tv::ModuleGlobals& m, const Texts& t, py::handle self) {
  Items items = instance_items(self);
  py::object dumps = global_attr(m, t.pickle, t.dumps);
  py::dict state;
  for (auto& [name, value] : items) {
    if (is_private(name)) continue;
    PyObject* data = PyObject_CallOneArg(dumps.ptr(), value.ptr());
    if (!data) {
      py::object failure = take_exception();
      log(m, t.user_system_log, t.warn, {t.cannot_pickle.ptr(), name.ptr()}, failure);
      continue;
    }
    py::object keep = py::reinterpret_steal<py::object>(data);
    if (PyDict_SetItem(state.ptr(), name.ptr(), data) < 0) throw py::error_already_set();
  }
  return tv::steal(PyObject_CallOneArg(dumps.ptr(), state.ptr()));
}

// One attribute: loaded, stored and logged; false with the Exception-family
// error pending when any of it fails.
bool restore_one(const tv::ModuleGlobals& m, const Texts& t, PyObject* dict, PyObject* loads, PyObject* name,
                 PyObject* data) {
  PyObject* value = PyObject_CallOneArg(loads, data);
  if (!value) return false;
  int stored = PyObject_SetItem(dict, name, value);
  Py_DECREF(value);
  if (stored < 0) return false;
  PyObject* back = PyObject_GetItem(dict, name);
  if (!back) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(back));
  Py_INCREF(type);
  Py_DECREF(back);
  py::object keep_type = py::reinterpret_steal<py::object>(type);
  return tv::status_guarded([&] { log(m, t.system_log, t.debug, {t.restored.ptr(), name, type}); }) == 0;
}

void set_state(const tv::ModuleGlobals& m, const Texts& t, py::handle self, py::handle state) {
  py::object loads = global_attr(m, t.pickle, t.loads);
  py::object saved = tv::steal(PyObject_CallOneArg(loads.ptr(), state.ptr()));
  // every pair is taken before anything changes: a state that is not a
  // mapping of names leaves the context as it was
  Items pairs = tv::item_pairs(saved.attr("items")());
  py::object d = tv::steal(PyObject_GetAttr(self.ptr(), t.dict.ptr()));
  for (auto& [name, data] : pairs) {
    if (restore_one(m, t, d.ptr(), loads.ptr(), name.ptr(), data.ptr())) continue;
    py::object failure = take_exception();
    log(m, t.user_system_log, t.warn, {t.cannot_restore.ptr(), name.ptr()}, failure);
  }
}

// Context({a = 1, name = 'x'}): public attributes that are not callable.
py::object context_repr(const Texts& t, py::handle self) {
  Items items = instance_items(self);
  py::list parts;
  for (auto& [name, value] : items) {
    if (PyCallable_Check(value.ptr())) continue;
    if (is_private(name)) continue;
    if (PyList_GET_SIZE(parts.ptr()) && PyList_Append(parts.ptr(), t.comma.ptr()) < 0) throw py::error_already_set();
    py::object text = tv::steal(PyObject_Str(name.ptr()));
    py::object shown = tv::steal(PyObject_Repr(value.ptr()));
    if (PyList_Append(parts.ptr(), text.ptr()) < 0 || PyList_Append(parts.ptr(), t.equals.ptr()) < 0 ||
        PyList_Append(parts.ptr(), shown.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  py::object joined = tv::steal(PyUnicode_Join(t.empty.ptr(), parts.ptr()));
  return tv::steal(PyUnicode_FromFormat("Context({%U})", joined.ptr()));
}

// ---------------------------------------------------------------- documentation

constexpr const char* kUniverseDoc =
    "在运行 update_universe, subscribe 或者 unsubscribe 的时候，合约池会被更新。\n\n"
    "需要注意，合约池内合约的交易时间（包含股票的策略默认会在股票交易时段触发）是handle_bar被触发的时间依据。";
constexpr const char* kNowDoc = "[datetime.datetime] 当前 Bar 所对应的时间";
constexpr const char* kRunInfoDoc = "[:class:`~RunInfo`] 运行信息";
constexpr const char* kPortfolioDoc =
    "[:class:`~Portfolio`] 投资组合\n\n"
    "=========================   =========================   "
    "==============================================================================\n"
    "属性                        类型                        注释\n"
    "=========================   =========================   "
    "==============================================================================\n"
    "accounts                    dict                        账户字典\n"
    "start_date                  datetime.datetime           策略投资组合的回测/实时模拟交易的开始日期\n"
    "units                       float                       份额\n"
    "unit_net_value              float                       净值\n"
    "daily_pnl                   float                       当日盈亏，当日盈亏的加总\n"
    "daily_returns               float                       投资组合每日收益率\n"
    "total_returns               float                       投资组合总收益率\n"
    "annualized_returns          float                       投资组合的年化收益率\n"
    "total_value                 float                       投资组合总权益\n"
    "positions                   dict                        "
    "一个包含所有仓位的字典，以order_book_id作为键，position对象作为值\n"
    "cash                        float                       总的可用资金\n"
    "market_value                float                       投资组合当前的市场价值，为子组合市场价值的加总\n"
    "=========================   =========================   "
    "==============================================================================\n";

struct RunInfoField {
  const char* property;
  const char* field;
  const char* doc;
  const char* account;  // starting cash: the DEFAULT_ACCOUNT_TYPE member whose entry it is
};

// In class order. Values are kept as configured; a missing cash entry is 0.
constexpr RunInfoField kRunInfoFields[] = {
    {"start_date", "_start_date", "[datetime.date] 策略的开始日期", nullptr},
    {"end_date", "_end_date", "[datetime.date] 策略的结束日期", nullptr},
    {"frequency", "_frequency", "[str] 策略频率，'1d'或'1m'", nullptr},
    {"stock_starting_cash", "_stock_starting_cash", "[float] 股票账户初始资金", "STOCK"},
    {"future_starting_cash", "_future_starting_cash", "[float] 期货账户初始资金", "FUTURE"},
    {"benchmark", "_benchmark", "[str] 基准合约代码", nullptr},
    {"margin_multiplier", "_margin_multiplier", "[float] 保证金倍率", nullptr},
    {"run_type", "_run_type", "[str] 运行类型", nullptr},
};

py::object build_run_info(const tv::ModuleGlobals& m) {
  tv::ClassBuilder cls(kModule, "RunInfo", py::tuple());
  cls.attr("__doc__", py::str("策略运行信息"));
  cls.attr("__repr__", m.get(tv::interned("property_repr")));
  cls.method("__init__", {"self", "config"}, [m](tv::Call& c) {
    py::handle self = c[0], config = c[1];
    for (const RunInfoField& f : kRunInfoFields) {
      py::object base = config.attr("base");
      py::object value;
      if (f.account) {
        // accounts.get is looked up before its key is, as Python evaluates a call
        py::object get = base.attr("accounts").attr("get");
        value = get(account_key(m, f.account), 0);
      } else {
        value = base.attr(f.property);
      }
      self.attr(f.field) = value;
    }
  });
  for (const RunInfoField& f : kRunInfoFields) {
    const char* field = f.field;
    cls.property(f.property, [field](tv::Call& c) { return py::object(c[0].attr(field)); }, f.doc);
  }
  return cls.build();
}

py::object build_context(const tv::ModuleGlobals& m) {
  tv::ClassBuilder cls(kModule, "StrategyContext", py::tuple());
  TextsPtr t = std::make_shared<const Texts>();
  cls.method("__repr__", {"self"}, [t](tv::Call& c) { return context_repr(*t, c[0]); });
  cls.method("__init__", {"self"}, [](tv::Call& c) { c[0].attr("_config") = py::none(); });
  cls.method("get_state", {"self"}, [m, t](tv::Call& c) { return get_state(m, *t, c[0]); });
  cls.method("set_state", {"self", "state"}, [m, t](tv::Call& c) { set_state(m, *t, c[0], c[1]); });

  cls.property("universe", [m](tv::Call&) { return py::object(environment(m).attr("get_universe")()); }, kUniverseDoc);
  cls.property("now", [m](tv::Call&) { return py::object(environment(m).attr("calendar_dt")); }, kNowDoc);
  cls.property(
      "run_info", [m](tv::Call&) { return py::object(m.get(tv::interned("RunInfo"))(environment(m).attr("config"))); },
      kRunInfoDoc);
  cls.property("portfolio", [m](tv::Call&) { return py::object(environment(m).attr("portfolio")); }, kPortfolioDoc);
  // the accounts are read before the key, as Python evaluates a subscript
  cls.property("stock_account", [m](tv::Call& c) {
    py::object accounts = c[0].attr("portfolio").attr("accounts");
    return py::object(accounts[account_key(m, "STOCK")]);
  });
  cls.property("future_account", [m](tv::Call& c) {
    py::object accounts = c[0].attr("portfolio").attr("accounts");
    return py::object(accounts[account_key(m, "FUTURE")]);
  });
  cls.property("config", [m](tv::Call&) { return py::object(environment(m).attr("config")); });
  for (const char* unsupported : {"slippage", "benchmark", "margin_rate", "commission"}) {
    cls.property(unsupported, [](tv::Call&) -> py::object { tv::raise_not_implemented(); });
  }
  // Deprecated: still readable, with a warning on every read.
  struct Alias {
    const char* name;
    const char* shown;
    const char* target;
  };
  for (Alias a : {Alias{"stock_portfolio", "context.stock_portfolio", "stock_account"},
                  Alias{"future_portfolio", "context.future_portfolio", "future_account"}}) {
    cls.property(a.name, [m, a](tv::Call& c) {
      tv::warn_abandoned(m.dict().ptr(), "[abandon] {} is no longer used.", a.shown);
      return py::object(c[0].attr(a.target));
    });
  }
  return cls.build();
}

}  // namespace

PYBIND11_MODULE(pellmira, m) {
  m.attr("six") = py::module_::import("six");
  m.attr("pickle") = py::module_::import("pickle");
  m.attr("DEFAULT_ACCOUNT_TYPE") = tv::import_from("talvery.const", "DEFAULT_ACCOUNT_TYPE");
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  tv::import_names(m, "talvery.utils.logger", {"user_system_log", "system_log"});
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  m.attr("property_repr") = tv::import_from("talvery.utils.repr", "property_repr");

  tv::ModuleGlobals g(m);
  m.attr("RunInfo") = build_run_info(g);
  m.attr("StrategyContext") = build_context(g);
}
