// assure_order_book_id and cal_style, and the order, universe and plot functions: they
// normalise their arguments and hand the request to the run's environment.
#include "api/lorvane/lorvane.hpp"

namespace lorvane {

namespace {

// Both raise sites pass this text through api.translate, so it is the lookup key for the message
// as well as its English wording.
const char* const kUnsupportedId = "unsupported order_book_id type";

const char* const kGetOpenOrdersDoc =
    "获取当日尚未成交的订单。\n"
    "\n"
    ":return: 未成交订单的列表\n"
    ":rtype: List[:class:`~Order`]\n";

const char* const kCancelOrderDoc =
    "撤销一个订单。\n"
    "\n"
    ":param order: 要撤销的订单\n"
    ":type order: :class:`~Order`\n";

const char* const kUpdateUniverseDoc =
    "更新所关注证券的集合（股票池）。\n"
    "\n"
    "新的股票池在下一个 bar 事件时生效。它替换原有的股票池，而不是在原有股票池上追加：\n"
    "例如当前关注 '000001.XSHE' 与 '000024.XSHE'，调用 ``update_universe(['000030.XSHE'])`` 之后，\n"
    "策略只关注 000030.XSHE 一只证券，此后也只更新它的数据。\n"
    "\n"
    ":param id_or_symbols: 合约对象、合约代码或简称，或者它们的列表\n"
    ":type id_or_symbols: :class:`~Instrument` | str | List[:class:`~Instrument`] | List[str]\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    update_universe(['000030.XSHE'])\n";

const char* const kSubscribeDoc =
    "订阅合约行情。\n"
    "\n"
    "订阅把合约加入股票池，因此会改变 ``handle_bar`` 每次处理的 bar 的数量。\n"
    "新建的策略必须先订阅合约，否则不会触发 ``handle_bar``。\n"
    "\n"
    ":param id_or_symbols: 合约对象、合约代码或简称，或者它们的列表\n"
    ":type id_or_symbols: :class:`~Instrument` | str | List[:class:`~Instrument`] | List[str]\n";

const char* const kUnsubscribeDoc =
    "取消订阅合约行情，把合约移出股票池。\n"
    "\n"
    "股票池被清空时，策略立即退出。\n"
    "\n"
    ":param id_or_symbols: 合约对象、合约代码或简称，或者它们的列表\n"
    ":type id_or_symbols: :class:`~Instrument` | str | List[:class:`~Instrument`] | List[str]\n";

const char* const kPlotDoc =
    "Add a point to custom series.\n"
    "\n"
    ":param str series_name: the name of the custom series\n"
    ":param float value: the value of the series at this time\n"
    ":return: None\n";

// Handed to publish as a function by update_universe, subscribe and unsubscribe, so the three
// share one argument check and its rule is built only once an Api exists.
std::vector<Rule> universe_rules(const Api& api) { return {Rule(api, "id_or_symbols").then("are_valid_instruments")}; }

// subscribe and unsubscribe: a copy of the universe, changed item by item by
// `change` (PySet_Add or PySet_Discard), reaches the environment only when
// every item was accepted, so a failing item leaves the universe as it was.
template <typename Change>
void change_universe(const Api& api, py::handle id_or_symbols, bool validate, Change change) {
  const Names& n = api.n;
  // PySet_New copies whatever iterable get_universe returns, so the edits below never touch the
  // environment's own collection.
  py::object universe = tv::steal(PySet_New(tv::call_method(api.environment(), n.get_universe).ptr()));
  auto apply = [&](py::handle id) {
    // `change` follows the C API convention: a negative result means a Python error is already
    // set, which is turned into a C++ exception here.
    if (change(universe.ptr(), id.ptr()) < 0) throw py::error_already_set();
  };
  // Text has to be tested before Iterable, because a Python str is iterable too: '000001.XSHE'
  // would otherwise be walked as '0', '0', '0' and so on.
  if (api.is_text(id_or_symbols)) {
    // A single text is resolved through the `instruments` global, not through api.assure as the
    // items of a list are, so replacing the assure_order_book_id global has no effect on this
    // branch.
    apply(tv::attr(tv::call(api.g.get(n.instruments), id_or_symbols), n.order_book_id));
  } else if (api.is_instrument(id_or_symbols)) {
    apply(tv::attr(id_or_symbols, n.order_book_id));
  } else if (tv::isinstance(id_or_symbols, api.g.get(n.Iterable))) {
    // An empty iterable applies no change and raises nothing; the unchanged copy is still sent to
    // the environment below.
    for (py::handle item : id_or_symbols) apply(api.assure(item));
  } else {
    api.raise_invalid(api.translate(kUnsupportedId));
  }
  // Only subscribe asks for this second check. It looks at the argument as the caller gave it, not
  // at the resolved ids, and it runs before update_universe so that an exception here leaves the
  // environment unchanged.
  if (validate) {
    py::object checker = tv::call(api.g.get(n.verify_that), py::str("id_or_symbols"));
    tv::call_method(checker, n.are_valid_instruments_, py::str("subscribe"), id_or_symbols);
  }
  // Called even when the set ends up equal to the old one, for instance after subscribing twice to
  // the same id; update_universe below compares first instead.
  tv::call_method(api.environment(), n.update_universe, universe);
}

// An instrument answers from its own attribute without touching the environment, while a text is
// looked up through the run's data proxy. Any other type ends in raise_invalid, which must throw
// because no value is returned after it.
py::object assure_order_book_id(const Api& api, py::handle x) {
  const Names& n = api.n;
  if (api.is_instrument(x)) return tv::attr(x, n.order_book_id);
  if (api.is_text(x)) {
    py::object proxy = tv::attr(api.environment(), n.data_proxy);
    return tv::attr(tv::call_method(proxy, n.instruments, x), n.order_book_id);
  }
  api.raise_invalid(api.translate(kUnsupportedId));
}

}  // namespace

// The global is read at each call so that a replacement put into the module is honoured. While it
// is still the original function object, the C++ body runs directly and the Python call is
// skipped.
py::object Api::assure(py::handle x) const {
  py::object fn = g.get(n.assure_order_book_id);
  if (fn.ptr() == assure_fn.ptr()) return assure_order_book_id(*this, x);
  return tv::call(fn, x);
}

// These two helpers go through tv::def, with no phase list or argument rules, unlike the functions
// given to publish. The assure_order_book_id function object is returned because Api::assure needs
// such a reference for its identity test.
py::object define_normalisers(py::module_& m, const ApiPtr& api) {
  py::object assure = tv::def(m, "assure_order_book_id", {"id_or_ins"},
                              [api](tv::Call& c) { return assure_order_book_id(*api, c[0]); });

  tv::def(m, "cal_style", {"price", "style"}, [api](tv::Call& c) -> py::object {
    const Names& n = api->n;
    py::handle price = c[0], style = c[1];
    if (price.is_none() && style.is_none()) return tv::call(api->g.get(n.MarketOrder));
    // A given style wins and the price is then ignored: with price 10 and a style built for 9, the
    // style comes back as it is. A style that is not an OrderStyle raises a RuntimeError without a
    // message.
    if (!style.is_none()) {
      if (tv::isinstance(style, api->g.get(n.OrderStyle))) return py::reinterpret_borrow<py::object>(style);
      PyErr_SetNone(PyExc_RuntimeError);
      throw py::error_already_set();
    }
    // The price slot may itself carry an OrderStyle, which is returned unchanged. Anything else
    // becomes the limit, so price 10.5 with no style gives LimitOrder(10.5); no numeric check is
    // made here.
    if (tv::isinstance(price, api->g.get(n.OrderStyle))) return py::reinterpret_borrow<py::object>(price);
    return tv::call(api->g.get(n.LimitOrder), price);
  });
  return assure;
}

void define_order_api(py::module_& m, const ApiPtr& api) {
  // A local copy of the trading phases with GLOBAL added, used by cancel_order alone; the other
  // two order functions keep the plain list.
  Phases with_global = kTradingPhases;
  with_global.push_back("GLOBAL");

  // Hands back the very object it was given: the broker is not asked and the argument is not
  // checked.
  publish(m, *api, {"get_order", {"order"}, kTradingPhases, nullptr, [](tv::Call& c) {
                      return py::reinterpret_borrow<py::object>(c[0]);
                    }});

  publish(m, *api,
          {"get_open_orders",
           {},
           kTradingPhases,
           nullptr,
           [api](tv::Call&) {
             return tv::call_method(tv::attr(api->environment(), api->n.broker), api->n.get_open_orders);
           },
           kGetOpenOrdersDoc});

  publish(m, *api,
          {"cancel_order",
           {"order"},
           with_global,
           nullptr,
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::handle order = c[0];
             // None is rejected before the environment is read. The KeyError passes through
             // patch_user_exc before it is raised.
             if (order.is_none()) {
               py::object error =
                   tv::call(py::handle(PyExc_KeyError), api->translate("Cancel order fail: invalid order id"));
               tv::raise_in_context(tv::call(api->g.get(n.patch_user_exc), error), py::handle());
             }
             py::object env = api->environment();
             // A refused cancellation raises nothing here, and the order is returned either way,
             // so the return value does not tell the caller whether the broker was asked to
             // cancel.
             if (tv::truthy(tv::call_method(env, n.can_cancel_order, order))) {
               tv::call_method(tv::attr(env, n.broker), n.cancel_order, order);
             }
             return py::reinterpret_borrow<py::object>(order);
           },
           kCancelOrderDoc});
}

void define_universe_api(py::module_& m, const ApiPtr& api) {
  // A copy of the trading phases with ON_INIT in front, so that a strategy can choose its universe
  // while it initialises.
  Phases phases = kTradingPhases;
  phases.insert(phases.begin(), "ON_INIT");

  publish(m, *api,
          {"update_universe",
           {"id_or_symbols"},
           phases,
           universe_rules,
           [api](tv::Call& c) {
             const Names& n = api->n;
             py::object items = py::reinterpret_borrow<py::object>(c[0]);
             // A lone text or instrument is wrapped in a list so that the loop below sees one
             // item; iterating a bare text would give its characters.
             if (api->is_text(items) || api->is_instrument(items)) {
               py::list one;
               one.append(items);
               items = one;
             }
             // Every item is resolved into a new set before the environment is changed, so a
             // failing item leaves the old universe in place. Two spellings that resolve to one id
             // collapse into a single entry.
             py::object ids = tv::steal(PySet_New(nullptr));
             for (py::handle item : items) {
               if (PySet_Add(ids.ptr(), api->assure(item).ptr()) < 0) throw py::error_already_set();
             }
             py::object current = tv::call_method(api->environment(), n.get_universe);
             // Set comparison ignores order, so asking for B and A while A and B are current makes
             // no update call.
             if (tv::compare(ids, current, Py_NE)) tv::call_method(api->environment(), n.update_universe, ids);
           },
           kUpdateUniverseDoc});

  publish(m, *api,
          {"subscribe",
           {"id_or_symbols"},
           phases,
           universe_rules,
           [api](tv::Call& c) { change_universe(*api, c[0], true, PySet_Add); },
           kSubscribeDoc});

  publish(m, *api,
          {"unsubscribe",
           {"id_or_symbols"},
           phases,
           universe_rules,
           [api](tv::Call& c) {
             // PySet_Discard gives 1 for a removed id and 0 for an absent one; both become 0, the
             // success value of PySet_Add, so unsubscribing from an id that is not in the universe
             // is no error.
             change_universe(*api, c[0], false,
                             [](PyObject* set, PyObject* id) { return PySet_Discard(set, id) < 0 ? -1 : 0; });
           },
           kUnsubscribeDoc});
}

void define_plot_api(py::module_& m, const ApiPtr& api) {
  // Plotting is limited to the bar, tick and scheduled phases. The point goes straight to the
  // environment's add_plot and nothing is kept here.
  publish(m, *api,
          {"plot",
           {"series_name", "value"},
           {"ON_BAR", "ON_TICK", "SCHEDULED"},
           [](const Api& a) {
             // PyUnicode_Type is a static type object that this code does not own, so it is
             // borrowed, which takes a new reference for the rule to hold.
             return std::vector<Rule>{
                 Rule(a, "series_name")
                     .then("is_instance_of", py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type)),
                 Rule(a, "value").then("is_number")};
           },
           [api](tv::Call& c) { tv::call_method(api->environment(), api->n.add_plot, c[0], c[1]); },
           kPlotDoc});
}

}  // namespace lorvane
