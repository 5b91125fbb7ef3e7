// talvery.model.trade: Trade, the record of one fill.
//
// Trade is an ordinary class (metaclass `type`, base `object`): its fields
// live in the instance dictionary, so subclasses, `vars()` and pickling see a
// plain Python object. The members that run for every fill (the factory, the
// id draw and the getters) are raw builtins bound to the class's member
// state (a hidden state module's slots under the class's name); `Environment`,
// `id_gen` and `properties` are globals of this module, read at each use so
// that a replacement takes effect.
#include <pybind11/pybind11.h>

#include "toolkit/boundary.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/pyref.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/statemod.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.model.trade";

// The fields, in the order the plain constructor sets them.
enum Field {
  fCalendarDt,
  fTradingDt,
  fPrice,
  fAmount,
  fOrderId,
  fCommission,
  fTax,
  fTradeId,
  fCloseTodayAmount,
  fSide,
  fPositionEffect,
  fOrderBookId,
  fFrozenPrice,
  kFields
};
// clang-format off
constexpr const char* kFieldNames[kFields] = {
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id",       "_commission",   "_tax",
    "_trade_id",    "_close_today_amount",    "_side",  "_position_effect", "_order_book_id", "_frozen_price",
};
// clang-format on

enum Arg {
  aCls,
  aOrderId,
  aPrice,
  aAmount,
  aSide,
  aPositionEffect,
  aOrderBookId,
  aCommission,
  aTax,
  aTradeId,
  aCloseTodayAmount,
  aFrozenPrice,
  kArgs
};
constexpr const char* kArgNames[kArgs] = {"cls",
                                          "order_id",
                                          "price",
                                          "amount",
                                          "side",
                                          "position_effect",
                                          "order_book_id",
                                          "commission",
                                          "tax",
                                          "trade_id",
                                          "close_today_amount",
                                          "frozen_price"};

// State slots: the field names first (slot == Field), then these.
enum Slot {
  sGlobals = kFields,
  sEnvironment,
  sGetInstance,
  sCalendarDt,
  sTradingDt,
  sTradeIdGen,
  sIdIterator,
  sIdGen,
  sProperties,
  sZeroFloat,  // the defaults of commission and tax
  sZeroInt,    // the defaults of close_today_amount and frozen_price
  sInit,       // the plain constructor, name and object
  sInitObject,
  sTradeIdGenObject,
  sEmptyTuple,
  sParams,  // the factory's parameter names, kArgs of them
  kSlots = sParams + kArgs
};

// `st` is the member state that the raw members are bound to.
inline PyObject* slot(PyObject* st, int i) { return tv::member_state_slots(st)[i]; }

// Argument errors name a method by its qualified name from 3.10 on.
#if PY_VERSION_HEX >= 0x030A0000
#define TRADE_FN(name) "Trade." name
#else
#define TRADE_FN(name) name
#endif

// ------------------------------------------------------------------ getters

template <int F>
PyObject* get_field(PyObject* st, PyObject* self) {
  return PyObject_GetAttr(self, slot(st, F));
}

PyObject* get_transaction_cost(PyObject* st, PyObject* self) {
  tv::Ref tax(PyObject_GetAttr(self, slot(st, fTax)));
  if (!tax) return nullptr;
  tv::Ref commission(PyObject_GetAttr(self, slot(st, fCommission)));
  if (!commission) return nullptr;
  return PyNumber_Add(tax.get(), commission.get());
}

struct PropSpec {
  const char* name;
  PyCFunction get;
};

// Class order of the fourteen properties.
const PropSpec kProps[] = {
    {"order_book_id", get_field<fOrderBookId>},
    {"trading_datetime", get_field<fTradingDt>},
    {"datetime", get_field<fCalendarDt>},
    {"order_id", get_field<fOrderId>},
    {"last_price", get_field<fPrice>},
    {"last_quantity", get_field<fAmount>},
    {"commission", get_field<fCommission>},
    {"tax", get_field<fTax>},
    {"transaction_cost", get_transaction_cost},
    {"side", get_field<fSide>},
    {"position_effect", get_field<fPositionEffect>},
    {"exec_id", get_field<fTradeId>},
    {"frozen_price", get_field<fFrozenPrice>},
    {"close_today_amount", get_field<fCloseTodayAmount>},
};
constexpr size_t kNumProps = sizeof(kProps) / sizeof(kProps[0]);
PyMethodDef kPropDefs[kNumProps];

// ------------------------------------------------------------------ ids

// next(it) as the builtin does it: a TypeError for a non-iterator,
// StopIteration at the end.
PyObject* next_of(PyObject* it) {
  if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it)->tp_name);
    return nullptr;
  }
  PyObject* v = Py_TYPE(it)->tp_iternext(it);
  if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return v;
}

// The next id of `cls`'s iterator (inherited from a base when `cls` has none
// of its own). Any Exception on the way (no iterator yet, an exhausted one, an
// object that is no iterator) is dropped and `cls` gets a fresh iterator from
// `id_gen()`, whose first value is the id.
PyObject* draw_id(PyObject** s, PyObject* cls) {
  PyObject* it = PyObject_GetAttr(cls, s[sIdIterator]);
  if (it) {
    PyObject* v = next_of(it);
    Py_DECREF(it);
    if (v) return v;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  return tv::call_guarded([&] {
    // handled, as in an `except` clause: what the fresh draw raises carries
    // the dropped error as its __context__
    py::object dropped = tv::fetch_error();
    tv::HandledException handling(dropped);
    py::object id_gen = tv::read_global(s[sGlobals], s[sIdGen]);
    py::object fresh = tv::steal(PyObject_CallNoArgs(id_gen.ptr()));
    if (PyObject_SetAttr(cls, s[sIdIterator], fresh.ptr()) < 0) throw py::error_already_set();
    return tv::steal(next_of(fresh.ptr()));
  });
}

PyObject* trade_id_gen(PyObject* st, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject** s = tv::member_state_slots(st);
  PyObject* a[1];
  if (!tv::bind_args(TRADE_FN("trade_id_gen"), s + sParams + aCls, 1, 1, args, nargs, kwnames, a)) return nullptr;
  return draw_id(s, a[0]);
}

// ------------------------------------------------------------------ construction

// True when `cls()` would run nothing but Trade's own constructor and the
// fields are plain instance attributes: then the factory may make the
// instance and store each field once, with the same result as calling the
// class and assigning each field twice.
bool check_plain_trade_class(PyObject** s, PyTypeObject* tp) {
  if (Py_TYPE(tp) != &PyType_Type) return false;  // a metaclass may change the call
  if (tp->tp_new != PyBaseObject_Type.tp_new || tp->tp_setattro != PyObject_GenericSetAttr) return false;
  // `trade.trade_id_gen` is read through the instance, which a __getattribute__ may answer
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  if (tp->tp_dictoffset == 0) return false;
  if (_PyType_Lookup(tp, s[sInit]) != s[sInitObject]) return false;
  if (_PyType_Lookup(tp, s[sTradeIdGen]) != s[sTradeIdGenObject]) return false;
  for (int f = 0; f < kFields; ++f) {
    PyObject* d = _PyType_Lookup(tp, s[f]);
    if (d && Py_TYPE(d)->tp_descr_set) return false;  // a data descriptor takes the store
  }
  return true;
}

// The last class found plain, by identity and version tag. A type's tag
// changes whenever it or a base is modified and is never handed out again,
// so a match means the same, unchanged class. Plain values only: the type is
// never touched through this pointer.
struct PlainClassMemo {
  const void* type = nullptr;
  unsigned int tag = 0;
};
PlainClassMemo g_plain_memo;

bool is_plain_trade_class(PyObject** s, PyObject* cls) {
  if (!PyType_Check(cls)) return false;
  auto* tp = reinterpret_cast<PyTypeObject*>(cls);
  const bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
  if (tagged && g_plain_memo.type == tp && g_plain_memo.tag == tp->tp_version_tag) return true;
  if (!check_plain_trade_class(s, tp)) return false;
  // the lookups above give the type a tag when it had none
  if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) g_plain_memo = {tp, tp->tp_version_tag};
  return true;
}

PyObject* from_create(PyObject* st, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject** s = tv::member_state_slots(st);
  PyObject* a[kArgs];
  if (!tv::bind_args(TRADE_FN("__from_create__"), s + sParams, kArgs, aCommission, args, nargs, kwnames, a)) {
    return nullptr;
  }
  if (!a[aCommission]) a[aCommission] = s[sZeroFloat];
  if (!a[aTax]) a[aTax] = s[sZeroFloat];
  if (!a[aTradeId]) a[aTradeId] = Py_None;
  if (!a[aCloseTodayAmount]) a[aCloseTodayAmount] = s[sZeroInt];
  if (!a[aFrozenPrice]) a[aFrozenPrice] = s[sZeroInt];
  PyObject* cls = a[aCls];

  return tv::call_guarded([&] {
    py::object environment = tv::read_global(s[sGlobals], s[sEnvironment]);
    PyObject* call_args[] = {environment.ptr()};
    py::object env = tv::steal(PyObject_VectorcallMethod(s[sGetInstance], call_args, 1, nullptr));
    const bool plain = is_plain_trade_class(s, cls);
    py::object trade =
        tv::steal(plain ? PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), s[sEmptyTuple], nullptr)
                        : PyObject_CallNoArgs(cls));
    PyObject* t = trade.ptr();
    // A plain trade's fields are made once, in the order the constructor
    // would have made them; any other class gets both assignments.
    auto store = plain ? PyObject_GenericSetAttr : PyObject_SetAttr;
    auto set = [&](int field, PyObject* value) {
      if (store(t, s[field], value) < 0) throw py::error_already_set();
    };
    auto set_from_env = [&](int field, int name) {
      py::object v = tv::steal(PyObject_GetAttr(env.ptr(), s[name]));
      set(field, v.ptr());
    };
    set_from_env(fCalendarDt, sCalendarDt);
    set_from_env(fTradingDt, sTradingDt);
    set(fPrice, a[aPrice]);
    set(fAmount, a[aAmount]);
    set(fOrderId, a[aOrderId]);
    set(fCommission, a[aCommission]);
    set(fTax, a[aTax]);
    if (a[aTradeId] != Py_None) {
      set(fTradeId, a[aTradeId]);
    } else if (plain) {
      // the class's draw is Trade's own, and the new instance shadows nothing
      set(fTradeId, tv::steal(draw_id(s, cls)).ptr());
    } else {
      // through the trade, so a subclass's own draw is used
      PyObject* self_args[] = {t};
      set(fTradeId, tv::steal(PyObject_VectorcallMethod(s[sTradeIdGen], self_args, 1, nullptr)).ptr());
    }
    set(fCloseTodayAmount, a[aCloseTodayAmount]);
    set(fSide, a[aSide]);
    set(fPositionEffect, a[aPositionEffect]);
    set(fOrderBookId, a[aOrderBookId]);
    set(fFrozenPrice, a[aFrozenPrice]);
    return trade;
  });
}

// ------------------------------------------------------------------ printing, output

PyObject* simple_object(PyObject* st, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self"};
  PyObject* a[1];
  if (!tv::bind_args(TRADE_FN("__simple_object__"), names, 1, 1, args, nargs, kwnames, a)) return nullptr;
  return tv::call_guarded([&] {
    py::object properties = tv::read_global(slot(st, sGlobals), slot(st, sProperties));
    return tv::steal(PyObject_CallOneArg(properties.ptr(), a[0]));
  });
}

PyObject* output_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"self"};
  PyObject* a[1];
  if (!tv::bind_args(TRADE_FN("output_json"), names, 1, 1, args, nargs, kwnames, a)) return nullptr;
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kTradeIdGenDef = {"trade_id_gen", FASTCALL(trade_id_gen), "trade_id_gen(cls)\n--\n\n"};
PyMethodDef kFromCreateDef = {
    "__from_create__", FASTCALL(from_create),
    "__from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, "
    "tax=0.0, trade_id=None, close_today_amount=0, frozen_price=0)\n--\n\n"};
PyMethodDef kSimpleObjectDef = {"__simple_object__", FASTCALL(simple_object), "__simple_object__(self)\n--\n\n"};
PyMethodDef kOutputJsonDef = {"output_json", FASTCALL(output_json), "output_json(self)\n--\n\n"};

py::object class_method(PyMethodDef* def, PyObject* st) {
  py::object fn = tv::steal(tv::raw_function(def, st, kModule));
  return tv::steal(PyClassMethod_New(fn.ptr()));
}

}  // namespace

PYBIND11_MODULE(trade, m) {
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  m.attr("id_gen") = tv::import_from("talvery.utils", "id_gen");
  py::object property_repr = tv::import_from("talvery.utils.repr", "property_repr");
  m.attr("property_repr") = property_repr;
  m.attr("properties") = tv::import_from("talvery.utils.repr", "properties");

  py::object state = tv::make_state_module("talvery.model.trade._state", kSlots);
  PyObject* st = state.ptr();
  for (int f = 0; f < kFields; ++f) tv::set_slot_name(st, f, kFieldNames[f]);
  tv::set_slot(st, sGlobals, PyModule_GetDict(m.ptr()));
  tv::set_slot_name(st, sEnvironment, "Environment");
  tv::set_slot_name(st, sGetInstance, "get_instance");
  tv::set_slot_name(st, sCalendarDt, "calendar_dt");
  tv::set_slot_name(st, sTradingDt, "trading_dt");
  tv::set_slot_name(st, sTradeIdGen, "trade_id_gen");
  tv::set_slot_name(st, sIdIterator, "_trade_id_gen");
  tv::set_slot_name(st, sIdGen, "id_gen");
  tv::set_slot_name(st, sProperties, "properties");
  tv::set_slot(st, sZeroFloat, py::float_(0.0));
  tv::set_slot(st, sZeroInt, py::int_(0));
  tv::set_slot_name(st, sInit, "__init__");
  tv::set_slot(st, sEmptyTuple, py::tuple());
  for (int i = 0; i < kArgs; ++i) tv::set_slot_name(st, sParams + i, kArgNames[i]);

  tv::ClassBuilder trade(kModule, "Trade", py::tuple());
  // the raw members' self: the state's slots under the class's name
  py::object member = tv::make_member_state(state, kModule, "Trade");
  PyObject* ms = member.ptr();
  trade.attr("__repr__", property_repr);
  py::object id_draw = class_method(&kTradeIdGenDef, ms);
  trade.attr("trade_id_gen", id_draw);
  // The plain constructor is published (the factory makes plain trades
  // without it), so the class shows its signature.
  py::object init = tv::function(kModule, trade.qualname("__init__"), {"self"}, [state](tv::Call& c) {
    PyObject** s = tv::state_slots(state.ptr());
    for (int f = 0; f < kFields; ++f) {
      if (PyObject_SetAttr(c[0].ptr(), s[f], Py_None) < 0) throw py::error_already_set();
    }
  });
  trade.attr("__init__", init);
  trade.attr("__from_create__", class_method(&kFromCreateDef, ms));
  for (size_t i = 0; i < kNumProps; ++i) {
    kPropDefs[i] = {kProps[i].name, kProps[i].get, METH_O, nullptr};
    trade.raw_property(&kPropDefs[i], ms);
  }
  trade.attr("__simple_object__", tv::steal(tv::raw_instance_method(&kSimpleObjectDef, ms, kModule)));
  trade.attr("output_json", tv::steal(tv::raw_instance_method(&kOutputJsonDef, ms, kModule)));
  tv::set_slot(st, sInitObject, init);
  tv::set_slot(st, sTradeIdGenObject, id_draw);
  m.attr("Trade") = trade.build();
}
