// talvery.model.trimbaud: the position container and the base of the host's
// positions.
//
// Both are ordinary classes (Positions over `dict`, BasePosition over the
// host's AbstractPosition) whose state lives in the instance dictionary, so
// host subclasses override, extend and pickle them as they would a Python
// class. `Environment`, `_` and `user_system_log` are globals of this module,
// read at each use. The getters and the price update, which run for every
// position on every bar, are raw builtins bound to BasePosition's member
// state (a hidden state module's slots under the class's name).
#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

#include "toolkit/abandon.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/statemod.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.model.trimbaud";

#if PY_VERSION_HEX >= 0x030A0000
#define POSITION_FN(name) "BasePosition." name
#else
#define POSITION_FN(name) name
#endif

enum Slot {
  sGlobals,
  sEnv,
  sOrderBookId,
  sInstrument,
  sLastPrice,
  sPositionCls,
  sCachedPositions,
  sEnvironment,
  sGetInstance,
  sGetInstrument,
  sGetLastPrice,
  sTradingDt,
  sDeListedDate,
  sSelf,
  sInitName,
  sPositionsClass,  // set once the class is built
  kSlots
};

// `v == v` as an `if` reads it: false only for NaN, whatever the numeric
// type, never by identity.
bool is_known_price(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return !std::isnan(PyFloat_AS_DOUBLE(v.ptr()));  // what float's == answers
  return tv::equals(v, v);
}

// Environment.get_instance(), `Environment` read from the module's globals.
py::object environment(PyObject** s) {
  py::object cls = tv::read_global(s[sGlobals], s[sEnvironment]);
  PyObject* args[] = {cls.ptr()};
  return tv::steal(PyObject_VectorcallMethod(s[sGetInstance], args, 1, nullptr));
}

// Environment.get_instance().get_last_price(self._order_book_id)
py::object environment_price(PyObject** s, PyObject* self) {
  py::object get_last_price = tv::steal(PyObject_GetAttr(environment(s).ptr(), s[sGetLastPrice]));
  py::object order_book_id = tv::steal(PyObject_GetAttr(self, s[sOrderBookId]));
  return tv::steal(PyObject_CallOneArg(get_last_price.ptr(), order_book_id.ptr()));
}

// ------------------------------------------------------------------ BasePosition getters

PyObject* get_order_book_id(PyObject* st, PyObject* self) {
  return PyObject_GetAttr(self, tv::member_state_slots(st)[sOrderBookId]);
}

// The stored price when one is held, else the environment's, which is not kept.
PyObject* get_last_price(PyObject* st, PyObject* self) {
  PyObject** s = tv::member_state_slots(st);
  return tv::call_guarded([&] {
    py::object price = tv::steal(PyObject_GetAttr(self, s[sLastPrice]));
    return is_known_price(price) ? price : environment_price(s, self);
  });
}

constexpr tv::Abandoned kAbandoned[] = {
    {"total_orders", "position.total_orders"},
    {"total_trades", "position.total_trades"},
};

template <int K>
PyObject* get_abandoned(PyObject* st, PyObject*) {
  return tv::call_guarded([&] {
    tv::warn_abandoned(tv::member_state_slots(st)[sGlobals], "[abandon] {} is no longer valid.",
                       kAbandoned[K].qualified);
    return py::int_(0);
  });
}

PyObject* update_last_price(PyObject* st, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject** s = tv::member_state_slots(st);
  PyObject* self;
  if (!tv::bind_args(POSITION_FN("update_last_price"), s + sSelf, 1, 1, args, nargs, kwnames, &self)) {
    return nullptr;
  }
  return tv::call_guarded([&] {
    py::object price = environment_price(s, self);
    if (is_known_price(price) && PyObject_SetAttr(self, s[sLastPrice], price.ptr()) < 0) {
      throw py::error_already_set();
    }
  });
}

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef kOrderBookIdDef = {"order_book_id", get_order_book_id, METH_O, nullptr};
PyMethodDef kMarketValueDef = {"market_value", tv::raw_not_implemented, METH_O, nullptr};
PyMethodDef kTransactionCostDef = {"transaction_cost", tv::raw_not_implemented, METH_O, nullptr};
PyMethodDef kTypeDef = {"type", tv::raw_not_implemented, METH_O, nullptr};
PyMethodDef kLastPriceDef = {"last_price", get_last_price, METH_O, nullptr};
PyMethodDef kUpdateLastPriceDef = {"update_last_price", FASTCALL(update_last_price), "update_last_price(self)\n--\n\n"};
PyMethodDef kAbandonedDefs[] = {
    {kAbandoned[0].name, get_abandoned<0>, METH_O, nullptr},
    {kAbandoned[1].name, get_abandoned<1>, METH_O, nullptr},
};

// ------------------------------------------------------------------ classes

py::object build_positions(PyObject* st) {
  py::object state = py::reinterpret_borrow<py::object>(st);
  tv::ClassBuilder b(kModule, "Positions", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)));
  b.method("__init__", {"self", "position_cls"}, [state](tv::Call& c) {
    PyObject** s = tv::state_slots(state.ptr());
    // super().__init__(), so that a cooperative base after this class in a
    // subclass's MRO is initialised too; plain dict's takes nothing here
    py::object next = tv::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                             s[sPositionsClass], c[0].ptr(), nullptr));
    PyObject* no_args[] = {next.ptr()};
    tv::steal(PyObject_VectorcallMethod(s[sInitName], no_args, 1, nullptr));
    if (PyObject_SetAttr(c[0].ptr(), s[sPositionCls], c[1].ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttr(c[0].ptr(), s[sCachedPositions], py::dict().ptr()) < 0) throw py::error_already_set();
  });
  // A read of an id the container does not hold: one fresh position per id,
  // made on the first such read and kept aside, never among the items.
  b.method("__missing__", {"self", "key"}, [state](tv::Call& c) {
    PyObject** s = tv::state_slots(state.ptr());
    py::handle self = c[0], key = c[1];
    py::object cache = tv::steal(PyObject_GetAttr(self.ptr(), s[sCachedPositions]));
    if (!tv::contains(cache, key)) {
      py::object position_cls = tv::steal(PyObject_GetAttr(self.ptr(), s[sPositionCls]));
      py::object position = tv::steal(PyObject_CallOneArg(position_cls.ptr(), key.ptr()));
      if (PyObject_SetItem(cache.ptr(), key.ptr(), position.ptr()) < 0) throw py::error_already_set();
    }
    return tv::steal(PyObject_GetItem(cache.ptr(), key.ptr()));
  });
  // The held position, made and inserted first when the id is not held; a
  // position cached by a read is not reused.
  b.method("get_or_create", {"self", "order_book_id"}, [state](tv::Call& c) {
    PyObject** s = tv::state_slots(state.ptr());
    py::handle self = c[0], key = c[1];
    if (!tv::contains(self, key)) {
      py::object position_cls = tv::steal(PyObject_GetAttr(self.ptr(), s[sPositionCls]));
      py::object position = tv::steal(PyObject_CallOneArg(position_cls.ptr(), key.ptr()));
      if (PyObject_SetItem(self.ptr(), key.ptr(), position.ptr()) < 0) throw py::error_already_set();
    }
    return tv::steal(PyObject_GetItem(self.ptr(), key.ptr()));
  });
  return b.build();
}

py::object build_base_position(PyObject* st, py::object abstract_position) {
  py::object state = py::reinterpret_borrow<py::object>(st);
  tv::ClassBuilder b(kModule, "BasePosition", py::make_tuple(abstract_position));
  // the raw members' self: the state's slots under the class's name
  py::object member = tv::make_member_state(state, kModule, "BasePosition");
  PyObject* ms = member.ptr();
  b.attr("__abandon_properties__", tv::abandoned_names(kAbandoned));
  b.attr("NaN", py::float_(std::numeric_limits<double>::quiet_NaN()));

  // The environment is read once here and kept for subclasses, with the
  // instrument it answers for the id (None stored as it comes).
  b.method("__init__", {"self", "order_book_id"}, [state](tv::Call& c) {
    PyObject** s = tv::state_slots(state.ptr());
    PyObject* self = c[0].ptr();
    PyObject* order_book_id = c[1].ptr();
    auto set = [&](int name, PyObject* value) {
      if (PyObject_SetAttr(self, s[name], value) < 0) throw py::error_already_set();
    };
    set(sEnv, environment(s).ptr());
    set(sOrderBookId, order_book_id);
    py::object env = tv::steal(PyObject_GetAttr(self, s[sEnv]));
    py::object get_instrument = tv::steal(PyObject_GetAttr(env.ptr(), s[sGetInstrument]));
    set(sInstrument, tv::steal(PyObject_CallOneArg(get_instrument.ptr(), order_book_id)).ptr());
    set(sLastPrice, py::float_(std::numeric_limits<double>::quiet_NaN()).ptr());
  });
  b.abstract_method("get_state", {"self"});
  b.abstract_method("set_state", {"self", "state"});
  b.raw_property(&kOrderBookIdDef, ms);
  b.raw_property(&kMarketValueDef, ms, "[float] 当前仓位市值");
  b.raw_property(&kTransactionCostDef, ms);
  b.raw_property(&kTypeDef, ms);
  b.raw_property(&kLastPriceDef, ms);
  b.attr("update_last_price", tv::steal(tv::raw_instance_method(&kUpdateLastPriceDef, ms, kModule)));
  // A fresh lookup of the instrument, not the one kept at construction.
  b.method(
      "is_de_listed", {"self"},
      [state](tv::Call& c) {
        PyObject** s = tv::state_slots(state.ptr());
        py::object get_instrument = tv::steal(PyObject_GetAttr(environment(s).ptr(), s[sGetInstrument]));
        py::object order_book_id = tv::steal(PyObject_GetAttr(c[0].ptr(), s[sOrderBookId]));
        py::object instrument = tv::steal(PyObject_CallOneArg(get_instrument.ptr(), order_book_id.ptr()));
        py::object current_date = tv::steal(PyObject_GetAttr(environment(s).ptr(), s[sTradingDt]));
        py::object de_listed_date = tv::steal(PyObject_GetAttr(instrument.ptr(), s[sDeListedDate]));
        if (de_listed_date.is_none()) return py::bool_(false);
        py::object after = tv::steal(PyObject_RichCompare(current_date.ptr(), de_listed_date.ptr(), Py_GE));
        return py::bool_(tv::truthy(after));
      },
      "判断合约是否过期");
  b.abstract_method("apply_settlement", {"self"});
  b.abstract_method("apply_trade", {"self", "trade"});
  b.abstract_method("output_json", {"self"});
  b.raw_property(&kAbandonedDefs[0], ms, "abandon");
  b.raw_property(&kAbandonedDefs[1], ms, "abandon");
  return b.build();
}

}  // namespace

PYBIND11_MODULE(trimbaud, m) {
  py::object abstract_position = tv::import_from("talvery.interface", "AbstractPosition");
  m.attr("AbstractPosition") = abstract_position;
  m.attr("Environment") = tv::import_from("talvery.environment", "Environment");
  m.attr("_") = tv::import_from("talvery.utils.i18n", "gettext");
  m.attr("user_system_log") = tv::import_from("talvery.utils.logger", "user_system_log");

  py::object state = tv::make_state_module("talvery.model.trimbaud._state", kSlots);
  PyObject* st = state.ptr();
  tv::set_slot(st, sGlobals, PyModule_GetDict(m.ptr()));
  tv::set_slot_names(st, {
                             {sEnv, "_env"},
                             {sOrderBookId, "_order_book_id"},
                             {sInstrument, "_instrument"},
                             {sLastPrice, "_last_price"},
                             {sPositionCls, "_position_cls"},
                             {sCachedPositions, "_cached_positions"},
                             {sEnvironment, "Environment"},
                             {sGetInstance, "get_instance"},
                             {sGetInstrument, "get_instrument"},
                             {sGetLastPrice, "get_last_price"},
                             {sTradingDt, "trading_dt"},
                             {sDeListedDate, "de_listed_date"},
                             {sSelf, "self"},
                             {sInitName, "__init__"},
                         });

  py::object positions = build_positions(st);
  tv::set_slot(st, sPositionsClass, positions);
  m.attr("Positions") = positions;
  m.attr("BasePosition") = build_base_position(st, abstract_position);
}
