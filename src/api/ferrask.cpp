// talvery.api.ferrask: the order functions, which hand a quantity or a
// target quantity to the run's portfolio, and two instrument text functions.
//
// The order functions carry the argument check and the exception
// classification of the strategy API, but no phase check: an order may be
// placed in any phase. Names the code reaches through the module
// (Environment, cal_style, instruments, symbol, ...) are read at each call.
#include <pybind11/pybind11.h>

#include "toolkit/boundary.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pycall.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyimport.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.api.ferrask";

// Here quantity is a change in position: holding 2 long, -3 closes those 2 and opens 1 short.
const char* const kOrderDoc =
    "全品种通用的智能调仓函数：按 ``quantity`` 调整合约的持仓。\n"
    "\n"
    "不指定价格时下市价单。\n"
    "\n"
    "对股票，``quantity`` 为下单的股数。\n"
    "\n"
    "对期货，``quantity`` 为持仓的变化量：为正时，先平掉卖方向的持仓，再开买方向的仓位；\n"
    "为负时，先平掉买方向的持仓，再开卖方向的仓位。\n"
    "\n"
    ":param order_book_id: 合约对象或合约代码\n"
    ":type order_book_id: :class:`~Instrument` | str\n"
    ":param int quantity: 调仓的数量\n"
    ":param float price: 下单价格\n"
    ":param style: 下单类型，默认为市价单；支持 :class:`~LimitOrder` 与 :class:`~MarketOrder`\n"
    ":type style: `OrderStyle` object\n"
    ":return: List[:class:`~Order`]\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    # 当前未持有期货合约 RB1710\n"
    "    order('RB1710', 2)   # 此后持有 RB1710 多头 2 手\n"
    "    order('RB1710', -3)  # 平掉 2 手多头，再开 1 手空头\n";

// Here quantity is the position to end with: holding 2 long, -1 closes both and opens 1 short,
// while the same -1 given to order would leave 1 long.
const char* const kOrderToDoc =
    "全品种通用的智能调仓函数：把合约的持仓调整到 ``quantity``。\n"
    "\n"
    "不指定价格时下市价单。\n"
    "\n"
    "对股票，``quantity`` 为调仓后持有的股数。\n"
    "\n"
    "对期货，``quantity`` 为调仓后的目标持仓：为正时，先平掉卖方向的持仓，再开 ``quantity`` 手买方向的仓位；\n"
    "为负时，先平掉买方向的持仓，再开 ``-quantity`` 手卖方向的仓位。\n"
    "\n"
    ":param order_book_id: 合约对象或合约代码\n"
    ":type order_book_id: :class:`~Instrument` | str\n"
    ":param int quantity: 目标持仓\n"
    ":param float price: 下单价格\n"
    ":param style: 下单类型，默认为市价单；支持 :class:`~LimitOrder` 与 :class:`~MarketOrder`\n"
    ":type style: `OrderStyle` object\n"
    ":return: List[:class:`~Order`]\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    # 当前未持有期货合约 RB1710\n"
    "    order_to('RB1710', 2)   # 此后持有 RB1710 多头 2 手\n"
    "    order_to('RB1710', -1)  # 平掉 2 手多头，再开 1 手空头，此后持有空头 1 手\n";

// Order is the class an answer is tested against and order is the portfolio's method; the two keys
// differ only in case.
struct Names {
  py::str all = tv::interned("__all__");
  py::str append = tv::interned("append");
  py::str name_ = tv::interned("__name__");
  py::str decorate_api_exc = tv::interned("decorate_api_exc");
  py::str instruments = tv::interned("instruments");
  py::str cal_style = tv::interned("cal_style");
  py::str Environment = tv::interned("Environment");
  py::str get_instance = tv::interned("get_instance");
  py::str portfolio = tv::interned("portfolio");
  py::str order = tv::interned("order");
  py::str Order = tv::interned("Order");
  py::str symbol = tv::interned("symbol");
  py::str six = tv::interned("six");
  py::str string_types = tv::interned("string_types");
  py::str join = tv::interned("join");
  py::str trading_dt = tv::interned("trading_dt");
  py::str strftime = tv::interned("strftime");
  py::str export_as_api = tv::interned("export_as_api");
  py::str verify_that = tv::interned("verify_that");
  py::str apply_rules = tv::interned("apply_rules");
};

// Holds the keys, not the objects they name, so a global replaced after import takes effect on the
// next call. The functions below capture it by shared pointer, which keeps it alive as long as
// they are.
struct Module : tv::NamedGlobals<Names> {
  explicit Module(py::module_& m) : NamedGlobals(m), kw_target(py::make_tuple(tv::interned("target"))) {}

  // Names the last value of the portfolio call, so the trailing True in place_order arrives as
  // target=True.
  py::tuple kw_target;

  // Asks for the instance each time instead of keeping one, so a new run's environment is picked
  // up.
  py::object environment() const { return tv::call_method(global(n.Environment), n.get_instance); }
};

using ModulePtr = std::shared_ptr<const Module>;

// order and order_to: the style from cal_style, the request to the
// portfolio, and a single Order answered as a one-element list.
py::object place_order(const Module& mod, tv::Call& c, bool target) {
  const Names& n = mod.n;
  // price and style both default to None and go to cal_style as they came. This runs before the
  // portfolio is looked up, so a bad style fails with no order placed.
  py::object style = tv::call(mod.global(n.cal_style), c[2], c[3]);
  py::object place = tv::attr(tv::attr(mod.environment(), n.portfolio), n.order);
  // order leaves the target keyword out altogether, so the portfolio's own default applies; only
  // order_to passes it.
  py::object orders = target ? tv::vcall(place, {c[0], c[1], style, py::bool_(true)}, mod.kw_target)
                             : tv::call(place, c[0], c[1], style);
  // Anything that is not an Order, such as a list or None, is returned as the portfolio gave it.
  if (tv::isinstance(orders, mod.global(n.Order))) {
    py::list one;
    one.append(orders);
    return std::move(one);
  }
  return orders;
}

// Equals export_as_api(apply_rules(verify_that("quantity").is_number())(body)), with the parts
// evaluated in the order a decorated def would use.
void define_order(py::module_& m, const ModulePtr& mod, const char* name, bool target, const char* doc) {
  const Names& n = mod->n;
  // Read while the module is being set up, so export_as_api must already be bound when this runs.
  py::object export_as_api = mod->global(n.export_as_api);
  py::object rule = tv::call(mod->global(n.verify_that), py::str("quantity")).attr("is_number")();
  py::object rule_check = tv::call(mod->global(n.apply_rules), rule);
  // Builds the function without binding it; the module should only get the wrapped one.
  py::object body = tv::function(
      kModule, name, {"order_book_id", "quantity", {"price", py::none()}, {"style", py::none()}},
      [mod, target](tv::Call& c) { return place_order(*mod, c, target); }, doc);
  // The argument check goes on first, so the exception handling added by export_as_api also covers
  // errors the check raises.
  m.attr(name) = tv::call(export_as_api, tv::call(rule_check, body));
}

}  // namespace

PYBIND11_MODULE(ferrask, m) {
  m.attr("six") = py::module_::import("six");
  tv::import_names(m, "talvery.api.lorvane", {"decorate_api_exc", "instruments", "cal_style"});
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  tv::import_names(m, "talvery.utils.arg_checker", {"apply_rules", "verify_that"});
  m.attr("Order") = tv::import_from("talvery.model.order", "Order");

  // export_as_api appends to this list, so it has to exist before define_order runs. The append
  // does not look for a name already present.
  py::list all;
  all.append(py::str("order"));
  all.append(py::str("order_to"));
  m.attr("__all__") = all;

  auto mod = std::make_shared<const Module>(m);

  // Appends to this module's own list: the API module's list never names
  // the order functions.
  tv::def(m, "export_as_api", {"func"}, [mod](tv::Call& c) {
    const Names& n = mod->n;
    // The name is taken from the function as passed in, before decorate_api_exc wraps it.
    tv::call_method(mod->global(n.all), n.append, tv::attr(c[0], n.name_));
    return tv::call(mod->global(n.decorate_api_exc), c[0]);
  });

  tv::def(m, "symbol", {"order_book_id", {"split", ", "}}, [mod](tv::Call& c) -> py::object {
    const Names& n = mod->n;
    py::handle ids = c[0];
    // Text is one id: "A" whose instrument has the symbol "B" gives "A[B]". The id is printed as
    // the caller wrote it.
    if (tv::isinstance(ids, tv::attr(mod->global(n.six), n.string_types))) {
      py::object ins = tv::call(mod->global(n.instruments), ids);
      return py::str("{}[{}]").attr("format")(ids, tv::attr(ins, n.symbol));
    }
    // Everything else is iterated, and an empty iterable joins to an empty text. Each item goes
    // through the module's symbol without split, so a nested list is joined with the default ", "
    // and only the outer level uses the caller's separator.
    py::list parts;
    for (py::handle id : ids) parts.append(tv::call(mod->global(n.symbol), id));
    return tv::call_method(c[1], n.join, parts);
  });

  tv::def(m, "now_time_str", {{"str_format", "%H:%M:%S"}}, [mod](tv::Call& c) {
    const Names& n = mod->n;
    // The time is the run's trading_dt, not the machine's clock, so a backtest prints simulated
    // time.
    return tv::call_method(tv::attr(mod->environment(), n.trading_dt), n.strftime, c[0]);
  });

  define_order(m, mod, "order", false, kOrderDoc);
  define_order(m, mod, "order_to", true, kOrderToDoc);
}
