// talvery.model.bar: BarObject, the read-only view of one bar record handed to
// strategies.
//
// The class keeps its fields in the instance dictionary, where callers read
// them (`bar["_data"]`, `vars(bar)`), and mirrors the ones read on every
// access as native references. The dictionary stays the truth: a read checks
// the mirror against it, so writes straight into `vars(bar)` are seen too.
//
// Reads of a bar's properties are the hot path of a strategy: for a BarObject
// of the class itself (not a subclass) whose class nobody changed, attribute
// lookup goes straight from the interned name to the native getter. Every
// other case takes the ordinary lookup through the class's property objects,
// which call the same getters.
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>
#include <structmember.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "model/bar/state.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/npy_record.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/record_read.hpp"

namespace bar_module {

namespace {

bool lookup_error_pending() {
  return PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

// numpy.isnan(v) as a numpy bool.
inline PyObject* nan_test(State* st, PyObject* v) { return tv::record::isnan_of(st->np_isnan, v); }

// 1 when `v` is a float (numpy float64 included) holding NaN, 0 when it is a
// float that is not NaN, -1 when it is not a float.
inline int float_nan(PyObject* v) {
  if (!PyFloat_Check(v)) return -1;
  return std::isnan(PyFloat_AS_DOUBLE(v)) ? 1 : 0;
}

using tv::record::dict_subscript;

struct BarObj {
  PyObject_HEAD
  tv::record::Mirrors<3> m;
  State* st;  // set by tp_new for the class itself; kept alive by the class
  // The last field read from a dictionary record (borrowed from it), valid
  // while the record shows version `memo_version`: versions are unique
  // across dictionaries and move on every change, so a match proves the
  // entry is still there.
  PyObject* memo_value;
  uint64_t memo_version;
  size_t memo_key;
  static constexpr const char* kMirrored[3] = {"_data", "_instrument", "_dt"};
};
enum BarMirror : size_t { bData, bInstrument, bDt };
using BarSlots = tv::record::Slots<BarObj>;

PyObject* bar_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self) {
    PyObject* mod = ((PyHeapTypeObject*)type)->ht_module;
    State* st = mod && PyModule_Check(mod) && PyModule_GetDef(mod) == &kStateDef ? state_of(mod) : nullptr;
    ((BarObj*)self)->st = st && (PyObject*)type == st->bar_type ? st : nullptr;
  }
  return self;
}

int bar_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  State* st = state_for_instance(self);
  if (!st) return -1;
  // Bound as Python binds `def __init__(self, instrument, data, dt=None)`.
  static const char* const kParams[] = {"self", "instrument", "data", "dt"};
  PyObject* out[4];
  Ref kwnames;
  if (!bind_call("BarObject.__init__", kParams, 4, 3, self, args, kwargs, out, &kwnames)) return -1;
  PyObject* instrument = out[1];
  PyObject* data = out[2];
  PyObject* dt = out[3] ? out[3] : Py_None;
  Ref nan;  // held: the stores below may release objects whose finalisers rebind it
  if (data == Py_None) {
    PyObject* found = global(st, nNanDict);
    if (!found) return -1;
    nan.reset(Py_NewRef(found));
    data = found;
  }
  BarObj* b = (BarObj*)self;
  if (!b->m.dict) {
    b->m.dict = PyDict_New();
    if (!b->m.dict) return -1;
  }
  PyObject* d = b->m.dict;
  PyObject* const* n = st->names;
  if (PyDict_SetItem(d, n[nDt], dt) < 0 || PyDict_SetItem(d, n[nData], data) < 0 ||
      PyDict_SetItem(d, n[nPrevClose], Py_None) < 0 || PyDict_SetItem(d, n[nPrevSettlement], Py_None) < 0 ||
      PyDict_SetItem(d, n[nBasisSpread], Py_None) < 0 || PyDict_SetItem(d, n[nInstrument], instrument) < 0)
    return -1;
  tv::record::forget(b->m);
  tv::record::keep(b->m, bData, data);
  tv::record::keep(b->m, bInstrument, instrument);
  tv::record::keep(b->m, bDt, dt);
  return 0;
}

// ---------------------------------------------------------------- reads

PyObject* record(State* st, BarObj* b, bool* cached) {
  return tv::record::mirrored((PyObject*)b, b->m, bData, st->names[nData], cached);
}

// The layout of the numpy record `rec` (borrowed from the bar or `*hold`).
const tv::npyrec::Layout* layout_of(State* st, BarObj* b, PyObject* rec, bool cached, Ref* hold) {
  PyObject* held = nullptr;
  const tv::npyrec::Layout* L = tv::record::layout(st->layouts, &b->m.layout, rec, cached, &held, st->keys, kNumKeys);
  hold->reset(held);
  return L;
}

// record[key] as stored: the dictionary's object, a numpy record's scalar.
PyObject* read_key(State* st, BarObj* b, PyObject* rec, bool cached, size_t i) {
  return tv::record::read_key(st->layouts, &b->m.layout, rec, cached, st->keys, kNumKeys, i);
}

// rec[keys[i]] of the bar's dictionary record, holding the record: a key's
// __eq__ may replace the bar's record and so drop the mirror's reference.
PyObject* dict_record_get(State* st, BarObj* b, PyObject* rec, size_t i) {
  uint64_t version = tv::record::dict_version(rec);
  if (version && b->memo_version == version && b->memo_key == i) return Py_NewRef(b->memo_value);
  PyObject* key = st->keys[i];
  Py_INCREF(rec);
  PyObject* v = PyDict_GetItemWithError(rec, key);
  if (v) {
    Py_INCREF(v);
    // kept only when the lookup ran no code that changed the record
    if (version && tv::record::dict_version(rec) == version) {
      b->memo_value = v;
      b->memo_version = version;
      b->memo_key = i;
    }
  } else if (!PyErr_Occurred()) {
    PyErr_SetObject(PyExc_KeyError, key);
  }
  Py_DECREF(rec);
  return v;
}

PyObject* read_field(State* st, BarObj* b, size_t i) {
  PyObject* rec = tv::record::fresh(b->m, bData, st->names[nData]);
  if (rec && PyDict_CheckExact(rec)) return dict_record_get(st, b, rec, i);
  bool cached = true;
  Ref hold(rec ? Py_NewRef(rec) : record(st, b, &cached));
  return hold ? read_key(st, b, hold.get(), cached, i) : nullptr;
}

PyObject* instrument_of(State* st, BarObj* b) {
  bool cached;
  return tv::record::mirrored((PyObject*)b, b->m, bInstrument, st->names[nInstrument], &cached);
}

PyObject* instrument_attr(State* st, BarObj* b, Name n) {
  Ref inst(instrument_of(st, b));
  return inst ? PyObject_GetAttr(inst.get(), st->names[n]) : nullptr;
}

using Getter = PyObject* (*)(State*, BarObj*);
extern const Getter kGetters[kNumProps];

// self.<prop>: the native getter for the class itself, the attribute (and so
// a subclass's own property) otherwise.
inline bool fast_lookup_ok(State* st, PyTypeObject* tp);

PyObject* prop(State* st, BarObj* b, Prop p) {
  PyTypeObject* tp = Py_TYPE(b);
  if (tp == (PyTypeObject*)st->bar_type && fast_lookup_ok(st, tp)) return kGetters[p](st, b);
  return PyObject_GetAttr((PyObject*)b, st->prop_names[p]);
}

int prop_truth(State* st, BarObj* b, Prop p) {
  Ref v(prop(st, b, p));
  return v ? PyObject_IsTrue(v.get()) : -1;
}

template <size_t K>
PyObject* get_plain(State* st, BarObj* b) {
  return read_field(st, b, K);
}

// The limit price, NaN when the record lacks it or holds 0.
template <size_t K>
PyObject* get_limit(State* st, BarObj* b) {
  PyObject* v = read_field(st, b, K);
  if (!v) {
    if (!lookup_error_pending()) return nullptr;
    PyErr_Clear();
    return Py_NewRef(st->nan);
  }
  int nonzero;
  if (PyFloat_Check(v))
    nonzero = PyFloat_AS_DOUBLE(v) != 0.0;  // NaN is not 0
  else
    nonzero = PyObject_RichCompareBool(v, st->zero, Py_NE);
  if (nonzero > 0) return v;
  Py_DECREF(v);
  if (nonzero < 0) return nullptr;
  return Py_NewRef(st->nan);
}

// The record's value, else the data proxy's answer kept on the bar (None
// is not kept, so the next read asks again).
template <size_t K, Name Cache, Name Method>
PyObject* get_prev(State* st, BarObj* b) {
  PyObject* v = read_field(st, b, K);
  if (v || !lookup_error_pending()) return v;
  PyErr_Clear();
  PyObject* self = (PyObject*)b;
  Ref cached(dict_attr(self, b->m.dict, st->names[Cache]));
  if (!cached) return nullptr;
  if (cached.get() != Py_None) return cached.release();
  Ref env(environment(st));
  if (!env) return nullptr;
  Ref trading_dt(PyObject_GetAttr(env.get(), st->names[nTradingDt]));
  if (!trading_dt) return nullptr;
  Ref proxy(PyObject_GetAttr(env.get(), st->names[nDataProxyAttr]));
  if (!proxy) return nullptr;
  Ref oid(instrument_attr(st, b, nOrderBookId));
  if (!oid) return nullptr;
  Ref answer(call_method(proxy.get(), st->names[Method], {oid.get(), trading_dt.get()}));
  if (!answer || PyObject_SetAttr(self, st->names[Cache], answer.get()) < 0) return nullptr;
  return answer.release();
}

PyObject* get_isnan(State* st, BarObj* b) {
  Ref close(read_field(st, b, kClose));  // the record's close, whatever a subclass makes of `close`
  return close ? nan_test(st, close.get()) : nullptr;
}

PyObject* get_last(State* st, BarObj* b) { return prop(st, b, pClose); }

// BAR_STATUS.<member>, from the module's BAR_STATUS as it is now.
PyObject* status_member(State* st, int which) {
  static const char* const kMembers[] = {"ERROR", "LIMIT_UP", "LIMIT_DOWN", "NORMAL"};
  // An unchanged namespace still binds the enumeration seen last.
  if (st->status_enum && tv::record::dict_unchanged(st->module_dict, st->status_seen))
    return Py_NewRef(st->status[which]);
  uint64_t seen = tv::record::dict_version(st->module_dict);
  PyObject* found = global(st, nBarStatus);
  if (!found) return nullptr;
  Ref hold(Py_NewRef(found));  // member lookups may run code that rebinds it
  PyObject* en = hold.get();
  if (en != st->status_enum) {
    PyObject* members[4];
    for (int i = 0; i < 4; ++i) {
      members[i] = PyObject_GetAttrString(en, kMembers[i]);
      if (!members[i]) {
        for (int j = 0; j < i; ++j) Py_DECREF(members[j]);
        return nullptr;
      }
    }
    for (int i = 0; i < 4; ++i) Py_XSETREF(st->status[i], members[i]);
    Py_XSETREF(st->status_enum, Py_NewRef(en));
  }
  st->status_seen = seen;
  return Py_NewRef(st->status[which]);
}

// a >= b (op Py_GE) or a <= b as a truth value; floats compared here.
int compare(PyObject* a, PyObject* b, int op) {
  if (PyFloat_Check(a) && PyFloat_Check(b)) {
    double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return op == Py_GE ? x >= y : x <= y;
  }
  return PyObject_RichCompareBool(a, b, op);
}

PyObject* get_bar_status(State* st, BarObj* b) {
  int nan = prop_truth(st, b, pIsNan);
  if (nan < 0) return nullptr;
  if (nan) return status_member(st, 0);
  Ref up(prop(st, b, pLimitUp));
  if (!up) return nullptr;
  int up_nan = float_nan(up.get());
  if (up_nan < 0) {
    Ref t(nan_test(st, up.get()));
    up_nan = t ? PyObject_IsTrue(t.get()) : -1;
    if (up_nan < 0) return nullptr;
  }
  if (up_nan) return status_member(st, 0);
  Ref close(prop(st, b, pClose));
  if (!close) return nullptr;
  int hit = compare(close.get(), up.get(), Py_GE);
  if (hit < 0) return nullptr;
  if (hit) return status_member(st, 1);
  Ref down(prop(st, b, pLimitDown));
  if (!down) return nullptr;
  hit = compare(close.get(), down.get(), Py_LE);
  if (hit < 0) return nullptr;
  return status_member(st, hit ? 2 : 3);
}

PyObject* get_basis_spread(State* st, BarObj* b) {
  PyObject* v = read_field(st, b, kBasisSpread);
  if (v || !lookup_error_pending()) return v;
  // Keep the lookup error: it is raised again for other instruments and runs.
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);
  auto reraise = [&]() -> PyObject* {
    PyErr_Restore(et, ev, etb);
    return nullptr;
  };
  auto drop = [&]() -> PyObject* {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return nullptr;
  };
  Ref type(instrument_attr(st, b, nType));
  if (!type) return drop();
  int future = PyObject_RichCompareBool(type.get(), st->names[nFuture], Py_EQ);
  if (future < 0) return drop();
  if (!future) return reraise();
  Ref env(environment(st));
  if (!env) return drop();
  Ref config(PyObject_GetAttr(env.get(), st->names[nConfig]));
  Ref base(config ? PyObject_GetAttr(config.get(), st->names[nBase]) : nullptr);
  Ref run_type(base ? PyObject_GetAttr(base.get(), st->names[nRunType]) : nullptr);
  if (!run_type) return drop();
  PyObject* run_enum = global(st, nRunTypeEnum);
  Ref paper(run_enum ? PyObject_GetAttr(run_enum, st->names[nPaperTrading]) : nullptr);
  if (!paper) return drop();
  int other = PyObject_RichCompareBool(run_type.get(), paper.get(), Py_NE);
  if (other < 0) return drop();
  if (other) return reraise();
  drop();

  PyObject* self = (PyObject*)b;
  Ref cached(dict_attr(self, b->m.dict, st->names[nBasisSpread]));
  if (!cached) return nullptr;
  if (cached.get() != Py_None) return cached.release();
  Ref underlying(instrument_attr(st, b, nUnderlying));
  if (!underlying) return nullptr;
  int index_future = 0;
  for (Name n : {nIH, nIC, nIF}) {
    index_future = PyObject_RichCompareBool(underlying.get(), st->names[n], Py_EQ);
    if (index_future) break;
  }
  if (index_future < 0) return nullptr;
  Ref value;
  if (index_future) {
    Ref index_map(PyObject_GetAttr(self, st->names[nIndexMap]));
    Ref index_id(index_map ? PyObject_GetItem(index_map.get(), underlying.get()) : nullptr);
    if (!index_id) return nullptr;
    Ref proxy(PyObject_GetAttr(env.get(), st->names[nDataProxyAttr]));
    if (!proxy) return nullptr;
    Ref index_bar(call_method(proxy.get(), st->names[nGetBar], {index_id.get(), Py_None, st->names[n1m]}));
    if (!index_bar) return nullptr;
    // No index bar yet: no spread to tell, and nothing is kept.
    if (index_bar.get() == Py_None) return Py_NewRef(st->nan);
    Ref close(prop(st, b, pClose));
    Ref index_close(close ? PyObject_GetAttr(index_bar.get(), st->keys[kClose]) : nullptr);
    if (!index_close) return nullptr;
    value.reset(PyNumber_Subtract(close.get(), index_close.get()));
  } else {
    value.reset(Py_NewRef(st->nan));
  }
  if (!value || PyObject_SetAttr(self, st->names[nBasisSpread], value.get()) < 0) return nullptr;
  return value.release();
}

// An integer bar time read without building an object, when the record
// stores it as a native 64-bit integer; false otherwise.
bool raw_time(State* st, BarObj* b, PyObject* rec, bool cached, unsigned long long* out) {
  if (!cached || !Py_IS_TYPE(rec, &PyVoidArrType_Type)) return false;
  Ref hold;
  const tv::npyrec::Layout* L = layout_of(st, b, rec, cached, &hold);
  if (!L) {
    PyErr_Clear();
    return false;
  }
  const auto& f = L->fields[kDatetime];
  if (!f.descr || !PyArray_ISNBO(f.descr->byteorder) || PyDataType_ELSIZE(f.descr) != 8) return false;
  const char* p = ((PyVoidScalarObject*)rec)->obval + f.offset;
  int t = f.descr->type_num;
  if (t == NPY_ULONG || t == NPY_ULONGLONG) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    *out = v;
    return true;
  }
  if (t == NPY_LONG || t == NPY_LONGLONG) {
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    if (v < 0) return false;
    *out = (unsigned long long)v;
    return true;
  }
  return false;
}

// The integer value of a stored bar time, for the decoder memo.
bool int_key(PyObject* v, unsigned long long* out) {
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (k < 0 || overflow) {
      PyErr_Clear();
      return false;
    }
    *out = (unsigned long long)k;
    return true;
  }
  // numpy's 64-bit integers are `long` or `long long` scalars by platform.
  if (PyArray_IsScalar(v, ULongLong)) {
    *out = PyArrayScalar_VAL(v, ULongLong);
    return true;
  }
  if (PyArray_IsScalar(v, ULong)) {
    *out = PyArrayScalar_VAL(v, ULong);
    return true;
  }
  long long k;
  if (PyArray_IsScalar(v, LongLong))
    k = PyArrayScalar_VAL(v, LongLong);
  else if (PyArray_IsScalar(v, Long))
    k = PyArrayScalar_VAL(v, Long);
  else
    return false;
  if (k < 0) return false;
  *out = (unsigned long long)k;
  return true;
}

PyObject* get_datetime(State* st, BarObj* b) {
  bool cached;
  Ref dt(tv::record::mirrored((PyObject*)b, b->m, bDt, st->names[nDt], &cached));
  if (!dt) return nullptr;
  if (dt.get() != Py_None) return dt.release();
  // An unchanged namespace still binds the decoder of the memo.
  uint64_t seen = st->dt_seen;
  PyObject* convert = st->dt_fn;
  if (!convert || !tv::record::dict_unchanged(st->module_dict, seen)) {
    seen = tv::record::dict_version(st->module_dict);
    convert = global(st, nConvert);
    if (!convert) return nullptr;
  }
  Ref fn(Py_NewRef(convert));  // reading the record or calling may rebind the module attribute
  Ref rec(record(st, b, &cached));
  if (!rec) return nullptr;
  // Every bar of one bar time carries the same time: the last decoded one
  // is kept, for as long as the module's decoder is the same function.
  unsigned long long key = 0;
  bool keyed = raw_time(st, b, rec.get(), cached, &key);
  Ref value;
  if (!keyed) {
    value.reset(PyDict_CheckExact(rec.get()) ? dict_record_get(st, b, rec.get(), kDatetime)
                                             : read_key(st, b, rec.get(), cached, kDatetime));
    if (!value) return nullptr;
    keyed = int_key(value.get(), &key);
  }
  if (keyed && st->dt_val && st->dt_fn == convert && st->dt_key == key) return Py_NewRef(st->dt_val);
  if (!value) {
    value.reset(read_key(st, b, rec.get(), cached, kDatetime));
    if (!value) return nullptr;
  }
  PyObject* r = PyObject_CallOneArg(fn.get(), value.get());
  if (r && keyed) {
    Py_XSETREF(st->dt_fn, Py_NewRef(convert));
    Py_XSETREF(st->dt_val, Py_NewRef(r));
    st->dt_key = key;
    st->dt_seen = seen;
  }
  return r;
}

PyObject* get_instrument(State* st, BarObj* b) { return instrument_of(st, b); }
PyObject* get_order_book_id(State* st, BarObj* b) { return instrument_attr(st, b, nOrderBookId); }
PyObject* get_symbol(State* st, BarObj* b) { return instrument_attr(st, b, nSymbol); }

PyObject* get_is_trading(State* st, BarObj* b) {
  Ref volume(read_field(st, b, kVolume));
  return volume ? PyObject_RichCompare(volume.get(), st->zero, Py_GT) : nullptr;
}

PyObject* get_suspended(State* st, BarObj* b) {
  int nan = prop_truth(st, b, pIsNan);
  if (nan < 0) return nullptr;
  if (nan) Py_RETURN_TRUE;
  Ref time(read_field(st, b, kDatetime));
  if (!time) return nullptr;
  // Integers are split as Python integers: numpy's unsigned floor division
  // goes through float64 on some versions.
  Ref exact(PyIndex_Check(time.get()) && !PyLong_CheckExact(time.get()) ? PyNumber_Index(time.get())
                                                                        : Py_NewRef(time.get()));
  if (!exact) return nullptr;
  Ref day(PyNumber_FloorDivide(exact.get(), st->million));
  Ref date(day ? PyNumber_Long(day.get()) : nullptr);
  if (!date) return nullptr;
  Ref env(environment(st));
  Ref proxy(env ? PyObject_GetAttr(env.get(), st->names[nDataProxyAttr]) : nullptr);
  if (!proxy) return nullptr;
  Ref oid(instrument_attr(st, b, nOrderBookId));
  if (!oid) return nullptr;
  return call_method(proxy.get(), st->names[nIsSuspended], {oid.get(), date.get()});
}

const Getter kGetters[kNumProps] = {
    get_plain<kOpen>,
    get_plain<kClose>,
    get_plain<kLow>,
    get_plain<kHigh>,
    get_limit<kLimitUp>,
    get_limit<kLimitDown>,
    get_prev<kPrevClose, nPrevClose, nGetPrevClose>,
    get_bar_status,
    get_last,
    get_plain<kVolume>,
    get_plain<kTurnover>,
    get_plain<kDiscountRate>,
    get_plain<kAccNetValue>,
    get_plain<kUnitNetValue>,
    get_basis_spread,
    get_plain<kSettlement>,
    get_prev<kPrevSettlement, nPrevSettlement, nGetPrevSettlement>,
    get_plain<kOpenInterest>,
    get_datetime,
    get_instrument,
    get_order_book_id,
    get_symbol,
    get_is_trading,
    get_isnan,
    get_suspended,
};

// The record key a property returns unchanged, or -1.
// clang-format off
constexpr int kPlainKey[kNumProps] = {
    kOpen, kClose, kLow, kHigh, -1, -1, -1, -1, -1, kVolume, kTurnover, kDiscountRate, kAccNetValue, kUnitNetValue,
    -1, kSettlement, -1, kOpenInterest, -1, -1, -1, -1, -1, -1, -1};
// clang-format on

struct PropSpec {
  const char* name;
  const char* doc;
};
const PropSpec kPropSpecs[kNumProps] = {
    {"open", "[float] 当日开盘价"},
    {"close", nullptr},
    {"low", "[float] 截止到当前的最低价"},
    {"high", "[float] 截止到当前的最高价"},
    {"limit_up", nullptr},
    {"limit_down", nullptr},
    {"prev_close", nullptr},
    {"_bar_status", "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！"},
    {"last", "[float] 当前最新价"},
    {"volume", "[float] 截止到当前的成交量"},
    {"total_turnover", "[float] 截止到当前的成交额"},
    {"discount_rate", nullptr},
    {"acc_net_value", nullptr},
    {"unit_net_value", nullptr},
    {"basis_spread", nullptr},
    {"settlement", nullptr},
    {"prev_settlement", "[float] 昨日结算价（期货专用）"},
    {"open_interest", "[float] 截止到当前的持仓量（期货专用）"},
    {"datetime", nullptr},
    {"instrument", nullptr},
    {"order_book_id", "[str] 交易标的代码"},
    {"symbol", "[str] 合约简称"},
    {"is_trading", nullptr},
    {"isnan", nullptr},
    {"suspended", nullptr},
};

// The property getters as builtins: `self` is the state module.
BarObj* as_bar(State* st, PyObject* obj, const char* what) {
  return tv::record::instance_of<BarObj>(st->bar_type, "BarObject", obj, what);
}

template <size_t P>
PyObject* prop_builtin(PyObject* statemod, PyObject* obj) {
  State* st = state_of(statemod);
  BarObj* b = as_bar(st, obj, kPropSpecs[P].name);
  return b ? kGetters[P](st, b) : nullptr;
}

template <size_t... P>
void fill_prop_defs(PyMethodDef* defs, std::index_sequence<P...>) {
  ((defs[P] = PyMethodDef{kPropSpecs[P].name, (PyCFunction)prop_builtin<P>, METH_O, nullptr}), ...);
}
PyMethodDef kPropDefs[kNumProps];

// ---------------------------------------------------------------- direct lookup

inline size_t fast_hash(PyObject* name) { return ((uintptr_t)name >> 4) * 2654435761u % kFastSlots; }

void fast_insert(State* st, PyObject* name, int p) {
  size_t i = fast_hash(name);
  while (st->fast_name[i]) i = (i + 1) % kFastSlots;
  st->fast_name[i] = name;
  st->fast_prop[i] = p;
}

inline int fast_find(State* st, PyObject* name) {
  for (size_t i = fast_hash(name);; i = (i + 1) % kFastSlots) {
    PyObject* n = st->fast_name[i];
    if (n == name) return st->fast_prop[i];
    if (!n) return -1;
  }
}

inline bool tag_valid(PyTypeObject* tp) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
  if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return false;
#endif
  return tp->tp_version_tag != 0;
}

// Whether the class still holds its own properties; checked again whenever
// the class changes (its version tag moves).
bool fast_recheck(State* st, PyTypeObject* tp);

inline bool fast_lookup_ok(State* st, PyTypeObject* tp) {
  if (tp->tp_version_tag == st->checked_tag && tag_valid(tp)) return st->fast_ok;
  return fast_recheck(st, tp);
}

bool fast_recheck(State* st, PyTypeObject* tp) {
  bool ok = true;
  for (size_t p = 0; p < kNumProps && ok; ++p) ok = _PyType_Lookup(tp, st->prop_names[p]) == st->props[p];
  if (!tag_valid(tp)) return false;
  st->checked_tag = tp->tp_version_tag;
  st->fast_ok = ok;
  return ok;
}

PyObject* bar_getattro(PyObject* obj, PyObject* name) {
  // Only instances of the class itself carry the state; those of classes
  // derived in Python take the ordinary lookup.
  State* st = ((BarObj*)obj)->st;
  if (st && (PyObject*)Py_TYPE(obj) == st->bar_type) {  // the class may have been reassigned
    int p = fast_find(st, name);
    if (p >= 0 && fast_lookup_ok(st, Py_TYPE(obj))) {
      // Plain fields of a dictionary record: read here, without the getter call.
      int k = kPlainKey[p];
      PyObject* rec = k >= 0 ? tv::record::fresh(((BarObj*)obj)->m, bData, st->names[nData]) : nullptr;
      if (rec && PyDict_CheckExact(rec)) return dict_record_get(st, (BarObj*)obj, rec, (size_t)k);
      return kGetters[p](st, (BarObj*)obj);
    }
  }
  return PyObject_GenericGetAttr(obj, name);
}

// ---------------------------------------------------------------- methods

PyObject* bar_subscript(PyObject* self, PyObject* key) { return dict_subscript(((BarObj*)self)->m.dict, key); }

// Iteration and `in` go through positions, as for a Python class with only __getitem__.
PyObject* bar_item(PyObject* self, Py_ssize_t i) {
  Ref index(PyLong_FromSsize_t(i));
  return index ? bar_subscript(self, index.get()) : nullptr;
}

PyObject* bar_reduce(PyObject* self, PyObject*) {
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  PyObject* nan = PyDict_GetItemWithError(st->module_dict, st->names[nNanDict]);
  if (!nan && PyErr_Occurred()) return nullptr;
  return tv::record::reduce(self, ((BarObj*)self)->m.dict, nan);
}

PyObject* bar_setstate(PyObject* self, PyObject* state) {
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  PyObject* found = global(st, nNanDict);
  if (!found) return nullptr;
  Ref nan(Py_NewRef(found));  // the update may release objects whose finalisers rebind it
  PyObject* nan_key;
  int r = tv::record::set_state(self, state, Py_TYPE(self)->tp_name, &nan_key);
  if (r == 0 && nan_key) r = PyDict_SetItem(((BarObj*)self)->m.dict, nan_key, nan.get());
  tv::record::forget(((BarObj*)self)->m);
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

using tv::record::append_repr_pair;

PyObject* bar_repr(PyObject* self) {
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  BarObj* b = (BarObj*)self;
  Ref pieces(PyList_New(0));
  if (!pieces) return nullptr;
  Ref symbol(instrument_attr(st, b, nSymbol));
  if (!symbol || append_repr_pair(pieces.get(), "symbol", symbol.get()) < 0) return nullptr;
  Ref oid(instrument_attr(st, b, nOrderBookId));
  if (!oid || append_repr_pair(pieces.get(), "order_book_id", oid.get()) < 0) return nullptr;
  Ref dt(prop(st, b, pDatetime));
  if (!dt || append_repr_pair(pieces.get(), "datetime", dt.get()) < 0) return nullptr;
  int nan = prop_truth(st, b, pIsNan);
  if (nan < 0) return nullptr;
  const char* tail = "";
  if (nan) {
    Ref msg(PyUnicode_FromString("DATA UNAVAILABLE"));
    if (!msg || append_repr_pair(pieces.get(), "error", msg.get()) < 0) return nullptr;
    tail = " NaN BAR";
  } else {
    bool cached;
    Ref rec(record(st, b, &cached));
    if (!rec) return nullptr;
    if (PyDict_Check(rec.get())) {
      Ref items(call_method0(rec.get(), st->names[nItems]));
      if (!items || tv::record::append_items(pieces.get(), items.get(), st->keys[kDatetime]) < 0) return nullptr;
    } else if (tv::record::append_numpy_record(pieces.get(), rec.get(), st->keys[kDatetime]) < 0) {
      return nullptr;
    }
  }
  return tv::record::join_pieces(pieces.get(), "Bar", tail);
}

// ---------------------------------------------------------------- window statistics

// The window statistics run once per call and only orchestrate calls into
// the host, so they are written on pybind11.

// The bars of the window ending at the current bar time (or at the previous
// trading day's end for a daily window of a minute run, and before trading):
// fields "close" (mavg) or ["close", "volume"] (vwap).
py::object window(State* st, BarObj* b, py::handle intervals, py::handle frequency, py::handle fields) {
  py::object freq = py::reinterpret_borrow<py::object>(frequency);
  for (auto [from, to] : {std::pair<Name, Name>{nDay, n1d}, {nMinute, n1m}}) {
    if (frequency.equal(name(st, from))) {
      freq = py::reinterpret_borrow<py::object>(name(st, to));
      break;
    }
  }
  py::object env = tv::steal(environment(st));
  py::object dt = env.attr(name(st, nCalendarDt));
  py::object run_frequency = env.attr(name(st, nConfig)).attr(name(st, nBase)).attr("frequency");
  bool previous = run_frequency.equal(name(st, n1m)) && freq.equal(name(st, n1d));
  if (!previous) {
    py::object phase = late(st, nExecutionContext).attr(name(st, nPhase))();
    py::object before = late(st, nExecutionPhase).attr(name(st, nBeforeTrading));
    previous = phase.equal(before);
  }
  if (previous) {
    py::object day = env.attr(name(st, nCalendarDt)).attr(name(st, nDate))();
    dt = env.attr(name(st, nDataProxyAttr)).attr(name(st, nGetPrevTradingDate))(day);
  }
  py::object proxy = env.attr(name(st, nDataProxyAttr));
  py::object oid = tv::steal(instrument_attr(st, b, nOrderBookId));
  return proxy.attr(name(st, nFastHistory))(oid, intervals, freq, fields, dt);
}

// mavg(self, intervals, frequency='1d') and vwap(...), bound as Python binds them.
template <typename F>
PyObject* window_method(PyObject* statemod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        const char* fname, F&& statistic) {
  static const char* const kParams[] = {"self", "intervals", "frequency"};
  PyObject* out[3];
  if (!tv::bind_args(fname, kParams, 3, 2, args, nargs, kwnames, out)) return nullptr;
  State* st = state_of(statemod);
  BarObj* b = as_bar(st, out[0], fname);
  if (!b) return nullptr;
  py::handle frequency = out[2] ? out[2] : st->names[n1d];
  return tv::call_guarded([&] { return statistic(st, b, out[1], frequency); });
}

PyObject* bar_mavg(PyObject* statemod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_method(statemod, args, nargs, kwnames, "mavg",
                       [](State* st, BarObj* b, py::handle intervals, py::handle frequency) {
                         return window(st, b, intervals, frequency, st->keys[kClose]).attr(name(st, nMean))();
                       });
}

PyObject* bar_vwap(PyObject* statemod, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return window_method(statemod, args, nargs, kwnames, "vwap",
                       [](State* st, BarObj* b, py::handle intervals, py::handle frequency) -> py::object {
                         py::handle close = st->keys[kClose], volume_key = st->keys[kVolume];
                         py::object bars =
                             window(st, b, intervals, frequency, py::list(py::make_tuple(close, volume_key)));
                         py::object volume = bars[volume_key];
                         py::object total = volume.attr(name(st, nSum))();
                         if (total.equal(py::int_(0))) return py::int_(0);
                         return py::handle(st->np_dot)(bars[close], volume) / total;
                       });
}

PyMethodDef kBarMethods[] = {
    {"__getitem__", (PyCFunction)(void (*)(void))tv::record::getitem_method<bar_subscript>,
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, "__getitem__($self, key)\n--\n\n"},
    {"__reduce__", bar_reduce, METH_NOARGS, nullptr},
    {"__setstate__", bar_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kBarSlots[] = {
    {Py_tp_doc, (void*)"BarObject(instrument, data, dt=None)\n--\n\n"},
    {Py_tp_dealloc, (void*)BarSlots::dealloc},
    {Py_tp_traverse, (void*)BarSlots::traverse},
    {Py_tp_clear, (void*)BarSlots::clear},
    {Py_tp_init, (void*)bar_init},
    {Py_tp_new, (void*)bar_new},
    {Py_tp_repr, (void*)bar_repr},
    {Py_tp_getattro, (void*)bar_getattro},
    {Py_tp_setattro, (void*)BarSlots::setattro},
    {Py_mp_subscript, (void*)bar_subscript},
    {Py_sq_item, (void*)bar_item},
    {Py_tp_members, BarSlots::members},
    {Py_tp_getset, BarSlots::getset},
    {Py_tp_methods, kBarMethods},
    {0, nullptr},
};
PyType_Spec kBarSpec = {"talvery.model.bar.BarObject", sizeof(BarObj), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kBarSlots};

PyMethodDef kMavgDef = {"mavg", (PyCFunction)(void (*)(void))bar_mavg, METH_FASTCALL | METH_KEYWORDS,
                        "mavg(self, intervals, frequency='1d')\n--\n\n"};
PyMethodDef kVwapDef = {"vwap", (PyCFunction)(void (*)(void))bar_vwap, METH_FASTCALL | METH_KEYWORDS,
                        "vwap(self, intervals, frequency='1d')\n--\n\n"};

}  // namespace

void make_bar_type(PyObject* statemod) {
  // numpy's C API table of this file, which is the only one that reads records
  if (_import_array() < 0) throw py::error_already_set();
  State* st = state_of(statemod);
  PyObject* bar_type = tv::class_from_spec(&kBarSpec, "BarObject", statemod);
  if (!bar_type) throw py::error_already_set();
  st->bar_type = bar_type;
  py::handle bar_cls(bar_type);

  fill_prop_defs(kPropDefs, std::make_index_sequence<kNumProps>{});
  for (size_t p = 0; p < kNumProps; ++p) {
    PyObject* prop = tv::raw_property(&kPropDefs[p], statemod, kModule, kPropSpecs[p].doc);
    if (!prop) throw py::error_already_set();
    st->props[p] = Py_NewRef(prop);
    if (tv::set_class_attr(bar_type, kPropSpecs[p].name, prop) < 0) throw py::error_already_set();
    st->prop_names[p] = tv::interned_ref(kPropSpecs[p].name);
    fast_insert(st, st->prop_names[p], (int)p);
  }
  if (tv::set_class_attr(bar_type, "mavg", tv::raw_instance_method(&kMavgDef, statemod, kModule)) < 0 ||
      tv::set_class_attr(bar_type, "vwap", tv::raw_instance_method(&kVwapDef, statemod, kModule)) < 0)
    throw py::error_already_set();
  py::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";
  bar_cls.attr("INDEX_MAP") = index_map;
}

}  // namespace bar_module
