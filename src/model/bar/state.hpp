// talvery.model.bar, the parts its two classes share: the interned names,
// the module state both types are bound to, and the late-bound globals,
// calls and argument binding that BarObject (bar_object.cpp) and BarMap
// (bar_map.cpp) both use.
//
// The state lives in a private module object that the two classes are bound
// to (`ht_module`), so getters reach it without any C++ static.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "toolkit/pycompat.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyref.hpp"

namespace bar_module {

namespace py = pybind11;
using tv::Ref;

inline constexpr const char* kModule = "talvery.model.bar";

// ---------------------------------------------------------------- names

// The tables are laid out by hand.
// clang-format off
// Record keys: NAMES in order, then prev_close.
enum Key : size_t {
  kOpen, kClose, kLow, kHigh, kSettlement, kLimitUp, kLimitDown, kVolume, kTurnover, kDiscountRate,
  kAccNetValue, kUnitNetValue, kOpenInterest, kBasisSpread, kPrevSettlement, kDatetime, kPrevClose, kNumKeys
};
inline constexpr const char* kKeys[kNumKeys] = {
    "open", "close", "low", "high", "settlement", "limit_up", "limit_down", "volume", "total_turnover",
    "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread", "prev_settlement",
    "datetime", "prev_close"};
inline constexpr size_t kNumNames = 16;  // NAMES: every key but prev_close

// Interned attribute and text names.
enum Name : size_t {
  nDt, nData, nPrevClose, nPrevSettlement, nBasisSpread, nInstrument,
  nDataProxy, nFrequency, nCache,
  nOrderBookId, nSymbol, nType, nUnderlying, nIndexMap,
  nTradingDt, nCalendarDt, nConfig, nBase, nRunType, nDataProxyAttr,
  nGetPrevClose, nGetPrevSettlement, nGetBar, nIsSuspended, nGetPrevTradingDate, nFastHistory, nInstruments,
  nGetInstance, nGetUniverse, nPhase, nDate, nMean, nSum, nException, nFormat, nGetItemName, nKeys,
  nPaperTrading, nBeforeTrading, nFuture, nIF, nIH, nIC, n1m, n1d, nDay, nMinute,
  nEnvironment, nExecutionContext, nRunTypeEnum, nExecutionPhase, nBarStatus, nConvert, nGettext,
  nSystemLog, nPatchUserExc, nNanDict, nBarObject, nClear, nItems,
  nNumNames
};
inline constexpr const char* kNames[nNumNames] = {
    "_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_instrument",
    "_data_proxy", "_frequency", "_cache",
    "order_book_id", "symbol", "type", "underlying_symbol", "INDEX_MAP",
    "trading_dt", "calendar_dt", "config", "base", "run_type", "data_proxy",
    "get_prev_close", "get_prev_settlement", "get_bar", "is_suspended", "get_previous_trading_date",
    "fast_history", "instruments",
    "get_instance", "get_universe", "phase", "date", "mean", "sum", "exception", "format", "__getitem__", "keys",
    "PAPER_TRADING", "BEFORE_TRADING", "Future", "IF", "IH", "IC", "1m", "1d", "day", "minute",
    "Environment", "ExecutionContext", "RUN_TYPE", "EXECUTION_PHASE", "BAR_STATUS", "convert_int_to_datetime",
    "_", "system_log", "patch_user_exc", "NANDict", "BarObject", "clear", "items"};

// Bar properties, in class order.
enum Prop : size_t {
  pOpen, pClose, pLow, pHigh, pLimitUp, pLimitDown, pPrevClose, pBarStatus, pLast, pVolume, pTurnover,
  pDiscountRate, pAccNetValue, pUnitNetValue, pBasisSpread, pSettlement, pPrevSettlement, pOpenInterest,
  pDatetime, pInstrument, pOrderBookId, pSymbol, pIsTrading, pIsNan, pSuspended, kNumProps
};

// clang-format on

inline constexpr size_t kFastSlots = 64;  // open-addressing table of property names

// ---------------------------------------------------------------- state

struct State {
  PyObject* module_dict;  // talvery.model.bar's namespace: late-bound names
  PyObject* bar_type;
  PyObject* map_type;
  PyObject* layouts;  // dtype -> field layout capsule
  PyObject* np_isnan;
  PyObject* np_dot;
  PyObject* nan;  // numpy.nan
  PyObject* zero;
  PyObject* million;
  PyObject* keys[kNumKeys];
  PyObject* names[nNumNames];
  PyObject* props[kNumProps];       // the class's property objects
  PyObject* prop_names[kNumProps];  // their names, interned
  // name -> property, for the direct lookup
  PyObject* fast_name[kFastSlots];
  int fast_prop[kFastSlots];
  unsigned int checked_tag;  // class version the direct lookup was checked against
  bool fast_ok;
  // the last bar time decoded, with the decoder that gave it
  PyObject* dt_fn;
  PyObject* dt_val;
  unsigned long long dt_key;
  uint64_t dt_seen;  // module namespace version when dt_fn was looked up
  // BAR_STATUS members of the enumeration object seen last
  PyObject* status_enum;
  PyObject* status[4];   // ERROR, LIMIT_UP, LIMIT_DOWN, NORMAL
  uint64_t status_seen;  // module namespace version when status_enum was looked up
};

extern PyModuleDef kStateDef;

inline State* state_of(PyObject* statemod) { return (State*)PyModule_GetState(statemod); }

// The state behind an instance of either class or of a class derived from
// them; null with TypeError set for anything else.
State* state_for_instance(PyObject* obj);

// ---------------------------------------------------------------- late-bound names and calls

// Module-level name of talvery.model.bar (borrowed), read at each use.
inline PyObject* global(State* st, Name n) { return tv::capi::global(st->module_dict, st->names[n]); }

// The same as an owned object, for code on pybind11.
inline py::object late(State* st, Name n) {
  PyObject* v = global(st, n);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

inline py::handle name(State* st, Name n) { return st->names[n]; }

inline PyObject* call_method0(PyObject* obj, PyObject* name) { return PyObject_CallMethodNoArgs(obj, name); }

inline PyObject* call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  size_t n = 0;
  argv[n++] = obj;
  for (PyObject* a : args) argv[n++] = a;
  return PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Environment.get_instance()
inline PyObject* environment(State* st) {
  PyObject* cls = global(st, nEnvironment);
  return cls ? call_method0(cls, st->names[nGetInstance]) : nullptr;
}

// Instance-dictionary value (new reference) of an attribute that is not
// mirrored, through the ordinary lookup when the dictionary lacks it.
inline PyObject* dict_attr(PyObject* obj, PyObject* dict, PyObject* name) {
  if (dict) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(obj, name);
}

// ---------------------------------------------------------------- argument binding

// Binds `self` and the vectorcall arguments as Python binds a `def` of the
// parameters `params` (self first), with its messages.
bool bind_method(const char* fname, const char* const* params, int n, int required, PyObject* self,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// The same for the tuple-and-dictionary call form (tp_init); `kwnames`
// holds the keyword names while `out` is in use.
bool bind_call(const char* fname, const char* const* params, int n, int required, PyObject* self, PyObject* args,
               PyObject* kwargs, PyObject** out, Ref* kwnames);

// ---------------------------------------------------------------- module set-up

// The two classes, made from their specs, bound to the state module and kept
// in its state (`bar_type`, `map_type`) with the parts of the state each
// reads; the names and keys must be interned first.
void make_bar_type(PyObject* statemod);
void make_map_type(PyObject* statemod);

}  // namespace bar_module
