// talvery.model.dolvenar: BaseAccount, the base of the host's trading
// accounts.
//
// An ordinary class over the host's AbstractAccount (whose metaclass it
// takes), keeping its fields in the instance dictionary, so a concrete
// account overrides its properties, calls its constructor through super()
// and pickles as any Python object. `_`, `user_system_log` and `sum` are read
// as globals of this module at each use. The properties are raw builtins
// bound to the class's member state (a hidden state module's slots under the
// class's name, so each is named as the class's member).
#include <pybind11/pybind11.h>

#include "toolkit/abandon.hpp"
#include "toolkit/attriter.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pyref.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/statemod.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.model.dolvenar";

enum Slot {
  sGlobals,
  sPositions,
  sFrozenCash,
  sTotalCash,
  sBackwardTradeSet,
  sTransactionCost,
  sRegisterEvent,
  sMarketValue,
  sValues,
  sTotalValue,
  sSum,
  sDefaultTradeSet,  // the default shown in the signature; never handed out
  kSlots
};

// ------------------------------------------------------------------ getters

template <int S>
PyObject* get_field(PyObject* st, PyObject* self) {
  return PyObject_GetAttr(self, tv::member_state_slots(st)[S]);
}

PyObject* get_cash(PyObject* st, PyObject* self) {
  PyObject** s = tv::member_state_slots(st);
  tv::Ref total(PyObject_GetAttr(self, s[sTotalCash]));
  if (!total) return nullptr;
  tv::Ref frozen(PyObject_GetAttr(self, s[sFrozenCash]));
  if (!frozen) return nullptr;
  return PyNumber_Subtract(total.get(), frozen.get());
}

// sum(position.market_value for position in self._positions.values()): the
// interpreter's own sum over a lazy iterator, so the result (integer 0 for no
// positions, the type's own addition otherwise) and the order of reads are
// those of the generator expression.
PyObject* get_market_value(PyObject* st, PyObject* self) {
  PyObject** s = tv::member_state_slots(st);
  return tv::call_guarded([&] {
    py::object positions = tv::steal(PyObject_GetAttr(self, s[sPositions]));
    PyObject* args[] = {positions.ptr()};
    py::object values = tv::steal(PyObject_VectorcallMethod(s[sValues], args, 1, nullptr));
    py::object it = tv::steal(PyObject_GetIter(values.ptr()));
    py::object market_values = tv::attr_iter(it, s[sMarketValue]);
    py::object sum = tv::read_global(s[sGlobals], s[sSum]);
    return tv::steal(PyObject_CallOneArg(sum.ptr(), market_values.ptr()));
  });
}

// clang-format off
constexpr tv::Abandoned kAbandoned[] = {
    {"portfolio_value", "account.portfolio_value"}, {"starting_cash", "account.starting_cash"},
    {"daily_returns", "account.daily_returns"},     {"total_returns", "account.total_returns"},
    {"pnl", "account.pnl"},
};
// clang-format on
constexpr int kNumAbandoned = sizeof(kAbandoned) / sizeof(kAbandoned[0]);

// Warns, then gives the integer 0; portfolio_value gives total_value instead.
template <int K>
PyObject* get_abandoned(PyObject* st, PyObject* self) {
  PyObject** s = tv::member_state_slots(st);
  return tv::call_guarded([&]() -> py::object {
    tv::warn_abandoned(s[sGlobals], "[abandon] {} is no longer used.", kAbandoned[K].qualified);
    if (K == 0) return tv::steal(PyObject_GetAttr(self, s[sTotalValue]));
    return py::int_(0);
  });
}

PyMethodDef kTypeDef = {"type", tv::raw_not_implemented, METH_O, nullptr};
PyMethodDef kTotalValueDef = {"total_value", tv::raw_not_implemented, METH_O, nullptr};
PyMethodDef kPositionsDef = {"positions", get_field<sPositions>, METH_O, nullptr};
PyMethodDef kFrozenCashDef = {"frozen_cash", get_field<sFrozenCash>, METH_O, nullptr};
PyMethodDef kCashDef = {"cash", get_cash, METH_O, nullptr};
PyMethodDef kMarketValueDef = {"market_value", get_market_value, METH_O, nullptr};
PyMethodDef kTransactionCostDef = {"transaction_cost", get_field<sTransactionCost>, METH_O, nullptr};
PyMethodDef kAbandonedDefs[kNumAbandoned] = {
    {kAbandoned[0].name, get_abandoned<0>, METH_O, nullptr}, {kAbandoned[1].name, get_abandoned<1>, METH_O, nullptr},
    {kAbandoned[2].name, get_abandoned<2>, METH_O, nullptr}, {kAbandoned[3].name, get_abandoned<3>, METH_O, nullptr},
    {kAbandoned[4].name, get_abandoned<4>, METH_O, nullptr},
};

constexpr const char* kFastForwardDoc =
    "brings the account to the latest state\n"
    "\n"
    ":param orders: a list of orders, used mainly to compute the frozen cash; when orders is None,\n"
    "    the frozen cash is not computed\n"
    ":param trades: a list of trades, from which the current positions are brought up to the\n"
    "    latest positions";

py::object build_base_account(PyObject* st, py::object abstract_account, py::object property_repr) {
  py::object state = py::reinterpret_borrow<py::object>(st);
  PyObject** s = tv::state_slots(st);
  tv::ClassBuilder b(kModule, "BaseAccount", py::make_tuple(abstract_account));
  // the raw getters' self: the state's slots under the class's name
  py::object member = tv::make_member_state(state, kModule, "BaseAccount");
  PyObject* ms = member.ptr();
  b.attr("__abandon_properties__", tv::abandoned_names(kAbandoned));
  b.attr("AGGRESSIVE_UPDATE_LAST_PRICE", py::bool_(false));
  b.attr("__repr__", property_repr);

  // Without a backward trade set of its own an account gets a new empty set:
  // a concrete account writes into it, so one default shared by every such
  // account would mix their trades.
  py::object default_trade_set = py::reinterpret_borrow<py::object>(s[sDefaultTradeSet]);
  b.method("__init__",
           {"self", "total_cash", "positions", {"backward_trade_set", default_trade_set}, {"register_event", true}},
           [state](tv::Call& c) {
             PyObject** s = tv::state_slots(state.ptr());
             PyObject* self = c[0].ptr();
             auto set = [&](int name, PyObject* value) {
               if (PyObject_SetAttr(self, s[name], value) < 0) throw py::error_already_set();
             };
             py::int_ zero(0);
             set(sPositions, c[2].ptr());
             set(sFrozenCash, zero.ptr());
             set(sTotalCash, c[1].ptr());
             if (c[3].ptr() == s[sDefaultTradeSet]) {
               set(sBackwardTradeSet, tv::steal(PySet_New(nullptr)).ptr());
             } else {
               set(sBackwardTradeSet, c[3].ptr());
             }
             set(sTransactionCost, zero.ptr());
             if (tv::truthy(c[4])) {
               PyObject* args[] = {self};
               tv::steal(PyObject_VectorcallMethod(s[sRegisterEvent], args, 1, nullptr));
             }
           });
  b.abstract_method("register_event", {"self"}, "registers the account's events");
  b.abstract_method("fast_forward", {"self", "orders", {"trades", py::list()}}, kFastForwardDoc);
  b.raw_property(&kTypeDef, ms, "the account type, an enumeration value");
  b.raw_property(&kTotalValueDef, ms, "total equity, a float");
  b.abstract_method("get_state", {"self"});
  b.abstract_method("set_state", {"self", "state"});
  b.raw_property(&kPositionsDef, ms, "the positions, a dictionary");
  b.raw_property(&kFrozenCashDef, ms, "frozen funds, a float");
  b.raw_property(&kCashDef, ms, "available funds, a float");
  b.raw_property(&kMarketValueDef, ms, "market value, a float");
  b.raw_property(&kTransactionCostDef, ms, "total fees, a float");
  for (PyMethodDef& def : kAbandonedDefs) b.raw_property(&def, ms, "deprecated, use total_value");
  return b.build();
}

}  // namespace

PYBIND11_MODULE(dolvenar, m) {
  py::object abstract_account = tv::import_from("talvery.interface", "AbstractAccount");
  m.attr("AbstractAccount") = abstract_account;
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  m.attr("user_system_log") = tv::import_from("talvery.utils.logger", "user_system_log");
  py::object property_repr = tv::import_from("talvery.utils.repr", "property_repr");
  m.attr("property_repr") = property_repr;

  py::object state = tv::make_state_module("talvery.model.dolvenar._state", kSlots);
  PyObject* st = state.ptr();
  tv::set_slot(st, sGlobals, PyModule_GetDict(m.ptr()));
  tv::set_slot_names(st, {
                             {sPositions, "_positions"},
                             {sFrozenCash, "_frozen_cash"},
                             {sTotalCash, "_total_cash"},
                             {sBackwardTradeSet, "_backward_trade_set"},
                             {sTransactionCost, "_transaction_cost"},
                             {sRegisterEvent, "register_event"},
                             {sMarketValue, "market_value"},
                             {sValues, "values"},
                             {sTotalValue, "total_value"},
                             {sSum, "sum"},
                         });
  tv::set_slot(st, sDefaultTradeSet, py::set());

  m.attr("BaseAccount") = build_base_account(st, abstract_account, property_repr);
}
