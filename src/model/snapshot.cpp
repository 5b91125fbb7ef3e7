// talvery.model.snapshot: SnapshotObject, the day's quote so far for one
// instrument, over a numpy record of the published layouts, a dictionary or a
// Tick.
//
// As in Tick, `_dt`, `_data` and `_instrument` live in the instance dictionary
// and are mirrored as native references for the getters; the dictionary stays
// the truth, and each read checks the mirror against it.
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>
#include <structmember.h>

#include <cstddef>
#include <string>

#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/record_read.hpp"
#include "toolkit/statemod.hpp"

namespace py = pybind11;

namespace {

// Serves quote fields from whatever record a snapshot wraps, through functions that share one
// state object created at import. A read checks the object's type, takes the record through its
// mirror and then fetches the field by index. Two properties are derived: isnan comes from the
// last price, and datetime falls back from an explicit time to the record's own. Module init must
// fill the state before any property is read, and the field order below ties the names, the dtypes
// and the getters together.
constexpr const char* kModule = "talvery.model.snapshot";

// Record fields in layout order.
enum Field : size_t {
  // These values index kKeys, the interned keys in State and the dtype list in module init, so a
  // change of order must be made in all of them.
  kDatetime,
  kOpen,
  kHigh,
  kLow,
  kLast,
  kVolume,
  kTurnover,
  kPrevClose,
  kOpenInterest,
  kPrevSettle
};
constexpr const char* kKeys[] = {"datetime", "open",           "high",       "low",           "last",
                                 "volume",   "total_turnover", "prev_close", "open_interest", "prev_settlement"};
constexpr size_t kNumKeys = sizeof(kKeys) / sizeof(kKeys[0]);
// The first eight fields form the stock layout and the remaining two are added for futures. Moving
// a field across this boundary changes both layouts.
constexpr size_t kNumStockKeys = 8;

// The getters' state: owned references only (tv::make_ref_state).
struct State {
  // Every member after the header is an object pointer, the key array included. A plain number or
  // flag placed here would be taken for a reference.
  PyObject_HEAD
  PyObject* module_dict;
  // Set only after the class has been created, which itself happens once the other members are
  // filled. It serves the type check and the exact-type shortcut in is_nan_snapshot.
  PyObject* snap_type;
  PyObject* tick_type;
  PyObject* layouts;  // dtype -> field layout capsule
  PyObject* np_isnan;
  PyObject* dt_min;    // datetime.datetime.min
  PyObject* ms_bound;  // 10**16: above it a stored time carries milliseconds
  PyObject* s_dt;
  PyObject* s_data;
  PyObject* s_instrument;
  PyObject* s_order_book_id;
  PyObject* s_isnan;
  PyObject* s_datetime;
  PyObject* s_conv_int;
  PyObject* s_conv_ms;
  // Interned once at import in Field order, so a field read needs no new string.
  PyObject* keys[kNumKeys];
};

// ---------------------------------------------------------------- SnapshotObject

struct SnapObject {
  PyObject_HEAD
  tv::record::Mirrors<3> m;
  // The order must match the Mirror enum below: index 0 is _data, 1 is _dt and 2 is _instrument.
  static constexpr const char* kMirrored[3] = {"_data", "_dt", "_instrument"};
};
enum Mirror : size_t { mData, mDt, mInstrument };
using SnapSlots = tv::record::Slots<SnapObject>;

int snap_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"instrument", "data", "dt", nullptr};
  PyObject *instrument, *data, *dt = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:SnapshotObject", const_cast<char**>(kwlist), &instrument, &data,
                                   &dt))
    return -1;
  // Stored even when it is None, which tells datetime_of to work the time out from the record.
  if (PyObject_SetAttrString(self, "_dt", dt) < 0) return -1;
  if (data == Py_None) {
    // Without data the snapshot points at the class's NaN dictionary instead of filling one of its
    // own. It is looked up through self, so a subclass can supply another. Since the dictionary is
    // shared, changing it would alter every snapshot that uses it.
    PyObject* nan = PyObject_GetAttrString(self, "_NANDict");
    if (!nan) return -1;
    int r = PyObject_SetAttrString(self, "_data", nan);
    Py_DECREF(nan);
    if (r < 0) return -1;
  } else if (PyObject_SetAttrString(self, "_data", data) < 0) {
    return -1;
  }
  return PyObject_SetAttrString(self, "_instrument", instrument);
}

// self.__dict__[key]: instance attributes only, never record fields.
PyObject* snap_subscript(PyObject* self, PyObject* key) {
  return tv::record::dict_subscript(((SnapObject*)self)->m.dict, key);
}

// Pickles like a plain Python object (a bare instance plus its dictionary),
// except that the shared NaN record is restored as the class's own one.
PyObject* snap_reduce(PyObject* self, PyObject*) {
  PyObject* d = ((SnapObject*)self)->m.dict;
  PyObject* nan = nullptr;
  if (d && PyDict_GET_SIZE(d) > 0) {
    // Looked up on the type so that an instance attribute of the same name cannot stand in for it.
    // If the lookup fails, the error is dropped and pickling goes on without special treatment of
    // the NaN record.
    nan = PyObject_GetAttrString((PyObject*)Py_TYPE(self), "_NANDict");
    if (!nan) PyErr_Clear();
  }
  PyObject* r = tv::record::reduce(self, d, nan);
  Py_XDECREF(nan);
  return r;
}

PyObject* snap_setstate(PyObject* self, PyObject* state) {
  PyObject* nan_key;
  int r = tv::record::set_state(self, state, "SnapshotObject", &nan_key);
  // nan_key is given a value by set_state and is read only after that call succeeded. When set, it
  // names the entry that must point to this process's own NaN dictionary rather than to an
  // unpickled copy.
  if (r == 0 && nan_key) {
    PyObject* nan = PyObject_GetAttrString((PyObject*)Py_TYPE(self), "_NANDict");
    PyObject* d = ((SnapObject*)self)->m.dict;
    r = nan && d ? PyDict_SetItem(d, nan_key, nan) : -1;
    Py_XDECREF(nan);
  }
  // The entry above is written straight into the dictionary, past the attribute setter, so the
  // mirrors are dropped. This happens on failure too, as the dictionary may already have changed.
  tv::record::forget(((SnapObject*)self)->m);
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

// The subscript slot would create its own __getitem__ wrapper; METH_COEXIST lets the explicit
// entry take its place. The slot still serves the bracket syntax, and both lead to snap_subscript.
PyMethodDef kSnapMethods[] = {
    {"__getitem__", (PyCFunction)(void (*)(void))tv::record::getitem_method<snap_subscript>,
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__reduce__", snap_reduce, METH_NOARGS, nullptr},
    {"__setstate__", snap_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Attribute writes go through SnapSlots::setattro, while no getattr slot is given, so reads follow
// the inherited lookup. The traverse and clear entries are needed because the type takes part in
// garbage collection.
PyType_Slot kSnapSlots[] = {
    {Py_tp_doc, (void*)"SnapshotObject(instrument, data, dt=None)\n--\n\n"},  // the class signature
    {Py_tp_dealloc, (void*)SnapSlots::dealloc},
    {Py_tp_traverse, (void*)SnapSlots::traverse},
    {Py_tp_clear, (void*)SnapSlots::clear},
    {Py_tp_init, (void*)snap_init},
    {Py_tp_new, (void*)PyType_GenericNew},
    {Py_tp_setattro, (void*)SnapSlots::setattro},
    {Py_mp_subscript, (void*)snap_subscript},
    {Py_tp_members, SnapSlots::members},
    {Py_tp_getset, SnapSlots::getset},
    {Py_tp_methods, kSnapMethods},
    {0, nullptr},
};
// Subclassing is allowed, so code that receives a snapshot cannot assume the exact type;
// is_nan_snapshot makes that distinction.
PyType_Spec kSnapSpec = {"talvery.model.snapshot.SnapshotObject", sizeof(SnapObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kSnapSlots};

// ---------------------------------------------------------------- reads

SnapObject* as_snap(State* st, PyObject* obj, const char* prop) {
  // The property functions can be handed any object, so the cast to SnapObject must stay behind
  // this check. Null means the check failed, and callers return at once.
  return tv::record::instance_of<SnapObject>(st->snap_type, "SnapshotObject", obj, prop);
}

// Returns a new reference that the caller releases. The cached flag belongs to this particular
// record and must be passed with it to read_key.
PyObject* record(State* st, SnapObject* s, bool* cached) {
  return tv::record::mirrored((PyObject*)s, s->m, mData, st->s_data, cached);
}

// Takes a position in Field rather than a name. The layout slot is kept per snapshot, while the
// layouts dictionary is shared between all of them.
PyObject* read_key(State* st, SnapObject* s, PyObject* rec, bool cached, size_t i) {
  return tv::record::read_key(st->layouts, &s->m.layout, rec, cached, st->keys, kNumKeys, i);
}

PyObject* read_field(State* st, SnapObject* s, size_t i) {
  bool cached;
  // The record is held until the value has been read, so replacing _data in the meantime cannot
  // free it.
  PyObject* rec = record(st, s, &cached);
  if (!rec) return nullptr;
  PyObject* v = read_key(st, s, rec, cached, i);
  Py_DECREF(rec);
  return v;
}

// Gives each plain field its own function with the index fixed at compile time. The same index
// picks the property name handed to the type check.
template <size_t I>
PyObject* get_field(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  SnapObject* s = as_snap(st, obj, kKeys[I]);
  return s ? read_field(st, s, I) : nullptr;
}

PyObject* nan_test(State* st, PyObject* v) { return tv::record::isnan_of(st->np_isnan, v); }

// Only the last price decides: a record with an open of 10.0 and a NaN last counts as NaN. The
// price is read from the record directly, so a subclass that overrides the last property does not
// affect this.
PyObject* isnan_of(State* st, SnapObject* s) {
  PyObject* last = read_field(st, s, kLast);
  if (!last) return nullptr;
  PyObject* r = nan_test(st, last);
  Py_DECREF(last);
  return r;
}

PyObject* get_isnan(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  SnapObject* s = as_snap(st, obj, "isnan");
  return s ? isnan_of(st, s) : nullptr;
}

// self.isnan as a truth value, honouring a subclass's own property.
int is_nan_snapshot(State* st, PyObject* obj) {
  // The exact type takes the direct route. A subclass goes through normal attribute lookup, and an
  // error there gives -1, which callers must test before using the result.
  PyObject* r = Py_TYPE(obj) == (PyTypeObject*)st->snap_type ? isnan_of(st, (SnapObject*)obj)
                                                             : PyObject_GetAttr(obj, st->s_isnan);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

PyObject* call_global(State* st, PyObject* name, PyObject* arg) {
  PyObject* fn = tv::capi::global(st->module_dict, name);
  if (!fn) return nullptr;
  // The lookup lends its reference, so it is held across the call; otherwise code run by the call
  // could rebind the module name and free the function while it is running.
  Py_INCREF(fn);
  PyObject* r = PyObject_CallOneArg(fn, arg);
  Py_DECREF(fn);
  return r;
}

// Picks the time in a fixed order: an explicit _dt, then datetime.min for a NaN snapshot, then the
// record's own time. The NaN test must precede the record read, because the NaN dictionary stores
// NaN as its datetime, which is not a time to convert.
PyObject* datetime_of(State* st, SnapObject* s) {
  bool cached;
  PyObject* dt = tv::record::mirrored((PyObject*)s, s->m, mDt, st->s_dt, &cached);
  // Covers two exits: null for an error, and any explicit time, which is returned as given without
  // a type check.
  if (!dt || dt != Py_None) return dt;
  Py_DECREF(dt);
  int nan = is_nan_snapshot(st, (PyObject*)s);
  if (nan < 0) return nullptr;
  if (nan) {
    Py_INCREF(st->dt_min);
    return st->dt_min;
  }
  PyObject* rec = record(st, s, &cached);
  if (!rec) return nullptr;
  PyObject* v = read_key(st, s, rec, cached, kDatetime);
  // A Tick already gives its time as a datetime.
  bool from_tick = PyObject_TypeCheck(rec, (PyTypeObject*)st->tick_type);
  Py_DECREF(rec);
  if (!v || from_tick) return v;
  // 20240105093000 has 14 digits and stays below the bound, so it goes to the plain converter;
  // 20240105093000500 has 17 digits, exceeds 10**16 and goes to the millisecond one. A failed
  // comparison gives -1, skips both branches and leaves r null.
  int ms = PyObject_RichCompareBool(v, st->ms_bound, Py_GT);
  PyObject* r = nullptr;
  if (ms > 0) {
    // Split as a Python integer: numpy's unsigned 64-bit floor division
    // goes through float64 on some versions and loses the milliseconds.
    PyObject* arg = PyArray_IsScalar(v, Integer) ? PyNumber_Index(v) : (Py_INCREF(v), v);
    if (arg) {
      r = call_global(st, st->s_conv_ms, arg);
      Py_DECREF(arg);
    }
  } else if (ms == 0) {
    // Values up to and including the bound are passed on as stored, numpy scalars included, since
    // the integer conversion above applies only to the millisecond route.
    r = call_global(st, st->s_conv_int, v);
  }
  Py_DECREF(v);
  return r;
}

PyObject* get_datetime(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  SnapObject* s = as_snap(st, obj, "datetime");
  return s ? datetime_of(st, s) : nullptr;
}

// Returns the object stored by the constructor; the cached flag is not needed because no field
// layout is involved.
PyObject* get_instrument(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  SnapObject* s = as_snap(st, obj, "instrument");
  if (!s) return nullptr;
  bool cached;
  return tv::record::mirrored(obj, s->m, mInstrument, st->s_instrument, &cached);
}

// The id is read from the instrument on every access and not kept in the snapshot, so it follows a
// change of instrument. The type check happens inside get_instrument.
PyObject* get_order_book_id(PyObject* state, PyObject* obj) {
  PyObject* inst = get_instrument(state, obj);
  if (!inst) return nullptr;
  PyObject* r = PyObject_GetAttr(inst, ((State*)state)->s_order_book_id);
  Py_DECREF(inst);
  return r;
}

// ---------------------------------------------------------------- printing

using tv::record::append_repr_pair;

PyObject* join_pieces(PyObject* pieces, const char* tail) { return tv::record::join_pieces(pieces, "Snapshot", tail); }

PyObject* snap_repr(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  SnapObject* s = as_snap(st, obj, "__repr__");
  if (!s) return nullptr;
  PyObject* pieces = PyList_New(0);
  if (!pieces) return nullptr;
  PyObject* result = nullptr;
  bool cached;
  // Declared before the first goto and set to null, so the shared exit can release all of them
  // whichever step failed.
  PyObject *inst = nullptr, *oid = nullptr, *dt = nullptr, *rec = nullptr;
  int nan;
  inst = tv::record::mirrored(obj, s->m, mInstrument, st->s_instrument, &cached);
  oid = inst ? PyObject_GetAttr(inst, st->s_order_book_id) : nullptr;
  if (!oid || append_repr_pair(pieces, "order_book_id", oid) < 0) goto done;
  // Goes through attribute lookup, unlike the instrument above, so a subclass's own datetime
  // property is what gets printed.
  dt = PyObject_GetAttr(obj, st->s_datetime);
  if (!dt || append_repr_pair(pieces, "datetime", dt) < 0) goto done;
  nan = is_nan_snapshot(st, obj);
  if (nan < 0) goto done;
  // An unavailable snapshot prints its id and time followed by an error entry, and its record is
  // never read.
  if (nan) {
    PyObject* msg = PyUnicode_FromString("DATA UNAVAILABLE");
    int rc = msg ? append_repr_pair(pieces, "error", msg) : -1;
    Py_XDECREF(msg);
    if (rc == 0) result = join_pieces(pieces, " NaN SNAPSHOT");
    goto done;
  }
  rec = record(st, s, &cached);
  if (!rec) goto done;
  if (PyDict_Check(rec)) {
    PyObject* items = PyObject_CallMethod(rec, "items", nullptr);
    int rc = items ? tv::record::append_items(pieces, items, st->s_datetime) : -1;
    Py_XDECREF(items);
    if (rc == 0) result = join_pieces(pieces, "");
  } else if (PyObject_TypeCheck(rec, (PyTypeObject*)st->tick_type)) {
    // The Tick prints itself and its text is reused, so the pieces gathered so far are discarded.
    // The count of -1 replaces every occurrence of "Tick", including one inside a printed value.
    PyObject* text = PyObject_Repr(rec);
    PyObject* from = text ? PyUnicode_FromString("Tick") : nullptr;
    PyObject* to = from ? PyUnicode_FromString("Snapshot") : nullptr;
    if (to) result = PyUnicode_Replace(text, from, to, -1);
    Py_XDECREF(text);
    Py_XDECREF(from);
    Py_XDECREF(to);
  } else if (tv::record::append_numpy_record(pieces, rec, st->s_datetime) == 0) {
    result = join_pieces(pieces, "");
  }
done:
  // Reached on success and on failure alike; result is still null if any step failed, and the
  // Python error stays set.
  Py_XDECREF(rec);
  Py_XDECREF(dt);
  Py_XDECREF(oid);
  Py_XDECREF(inst);
  Py_DECREF(pieces);
  return result;
}

// ---------------------------------------------------------------- layouts

// The layout for an instrument: futures get the two extra fields. The class
// is looked up by its module-level name, as subclasses are not consulted.
PyObject* layout_attr(State* st, PyObject* args, PyObject* kwargs, const char* fn, const char* future,
                      const char* stock) {
  static const char* kwlist[] = {"instrument", nullptr};
  PyObject* instrument;
  // Adds the public function name after the colon so that argument errors mention it. The string
  // must stay alive until parsing ends, as only its character pointer is passed.
  std::string format = std::string("O:") + fn;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &instrument))
    return nullptr;
  PyObject* type = PyObject_GetAttrString(instrument, "type");
  if (!type) return nullptr;
  PyObject* lit = PyUnicode_FromString("Future");
  int is_future = lit ? PyObject_RichCompareBool(type, lit, Py_EQ) : -1;
  Py_XDECREF(lit);
  Py_DECREF(type);
  if (is_future < 0) return nullptr;
  // This reference is borrowed and so is not released. Only the attribute fetched from the class
  // is returned as a new one.
  PyObject* cls = tv::capi::global(st->module_dict, "SnapshotObject");
  if (!cls) return nullptr;
  return PyObject_GetAttrString(cls, is_future ? future : stock);
}

// Hands out the class's own list, not a copy, so a caller that changes it changes the names for
// everyone.
PyObject* fields_for(PyObject* state, PyObject* args, PyObject* kwargs) {
  return layout_attr((State*)state, args, kwargs, "fields_for_", "_FUTURE_FIELD_NAMES", "_STOCK_FIELD_NAMES");
}

// Chooses by the same "Future" test as fields_for, so names and dtype agree for a given
// instrument.
PyObject* dtype_for(PyObject* state, PyObject* args, PyObject* kwargs) {
  return layout_attr((State*)state, args, kwargs, "dtype_for_", "_FUTURE_FIELD_DTYPE", "_STOCK_FIELD_DTYPE");
}

// ---------------------------------------------------------------- tables

PyMethodDef kFieldsFor = {"fields_for_", (PyCFunction)(void (*)(void))fields_for, METH_VARARGS | METH_KEYWORDS,
                          "fields_for_($module, /, instrument)\n--\n\n"};
PyMethodDef kDtypeFor = {"dtype_for_", (PyCFunction)(void (*)(void))dtype_for, METH_VARARGS | METH_KEYWORDS,
                         "dtype_for_($module, /, instrument)\n--\n\n"};
PyMethodDef kRepr = {"__repr__", snap_repr, METH_O, nullptr};

struct PropDef {
  // Lives in a static array because the Python function made from it keeps a pointer to it. A null
  // doc leaves the property without a docstring.
  PyMethodDef def;
  const char* doc;
};

// clang-format off
PropDef kProps[] = {
    {{"open", get_field<kOpen>, METH_O, nullptr}, "\n        [float] 当日开盘价\n        "},
    {{"last", get_field<kLast>, METH_O, nullptr}, "\n        [float] 当前最新价\n        "},
    {{"low", get_field<kLow>, METH_O, nullptr}, "\n        [float] 截止到当前的最低价\n        "},
    {{"high", get_field<kHigh>, METH_O, nullptr}, "\n        [float] 截止到当前的最高价\n        "},
    {{"prev_close", get_field<kPrevClose>, METH_O, nullptr}, "\n        [float] 昨日收盘价\n        "},
    {{"volume", get_field<kVolume>, METH_O, nullptr}, "\n        [float] 截止到当前的成交量\n        "},
    {{"total_turnover", get_field<kTurnover>, METH_O, nullptr}, "\n        [float] 截止到当前的成交额\n        "},
    {{"datetime", get_datetime, METH_O, nullptr}, "\n        [datetime.datetime] 当前快照数据的时间戳\n        "},
    {{"instrument", get_instrument, METH_O, nullptr}, nullptr},
    {{"order_book_id", get_order_book_id, METH_O, nullptr}, "\n        [str] 股票代码\n        "},
    {{"prev_settlement", get_field<kPrevSettle>, METH_O, nullptr}, "\n        [float] 昨日结算价（期货专用）\n        "},
    {{"open_interest", get_field<kOpenInterest>, METH_O, nullptr},
     "\n        [float] 截止到当前的持仓量（期货专用）\n        "},
    {{"isnan", get_isnan, METH_O, nullptr}, nullptr},
};
// clang-format on

void set_attr(py::handle cls, const char* name, PyObject* value) {
  if (tv::set_class_attr(cls.ptr(), name, value) < 0) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(snapshot, m) {
  // Loads numpy's C function table, which the scalar test in datetime_of relies on. The
  // underscored form returns a status that can be turned into an exception here.
  if (_import_array() < 0) throw py::error_already_set();
  py::module_ np = py::module_::import("numpy");
  py::object tick = py::module_::import("talvery.model.tick").attr("Tick");
  py::module_ nuvaret = py::module_::import("talvery.utils.nuvaret");
  // Replacing this attribute later does not affect type tests, which use the reference captured in
  // the state. The two converters below are different: they are looked up by name on each call.
  m.attr("Tick") = tick;
  m.attr("convert_int_to_datetime") = nuvaret.attr("convert_int_to_datetime");
  m.attr("convert_ms_int_to_datetime") = nuvaret.attr("convert_ms_int_to_datetime");

  py::object state_obj = tv::make_ref_state<State>("talvery.model.snapshot._SnapshotState");
  State* st = (State*)state_obj.ptr();
  st->module_dict = PyModule_GetDict(m.ptr());
  // PyModule_GetDict lends its reference, and the state must own each one it holds.
  Py_INCREF(st->module_dict);
  st->tick_type = tick.inc_ref().ptr();
  st->layouts = PyDict_New();
  if (!st->layouts) throw py::error_already_set();
  st->np_isnan = py::object(np.attr("isnan")).release().ptr();
  st->dt_min = py::object(py::module_::import("datetime").attr("datetime").attr("min")).release().ptr();
  // The temporary gives up its own reference at the end of the statement; the added one is left
  // for the state.
  st->ms_bound = py::int_(10000000000000000LL).inc_ref().ptr();
  st->s_dt = tv::interned_ref("_dt");
  st->s_data = tv::interned_ref("_data");
  st->s_instrument = tv::interned_ref("_instrument");
  st->s_order_book_id = tv::interned_ref("order_book_id");
  st->s_isnan = tv::interned_ref("isnan");
  st->s_datetime = tv::interned_ref("datetime");
  st->s_conv_int = tv::interned_ref("convert_int_to_datetime");
  st->s_conv_ms = tv::interned_ref("convert_ms_int_to_datetime");
  for (size_t i = 0; i < kNumKeys; ++i) st->keys[i] = tv::interned_ref(kKeys[i]);

  py::object cls = tv::steal(tv::class_from_spec(&kSnapSpec, "SnapshotObject"));
  // The class keeps its own reference in cls, so a second one is added for the state.
  st->snap_type = cls.inc_ref().ptr();

  // Class attributes: the two record layouts, their names, dtypes and the NaN record.
  py::object types[kNumKeys] = {np.attr("uint64"),  np.attr("float64"), np.attr("float64"), np.attr("float64"),
                                np.attr("float64"), np.attr("int32"),   np.attr("int64"),   np.attr("float64"),
                                np.attr("int32"),   np.attr("float64")};
  py::list stock_fields, extra_fields, stock_names, future_names;
  py::dict nan_dict;
  for (size_t i = 0; i < kNumKeys; ++i) {
    py::tuple pair = py::make_tuple(py::str(kKeys[i]), types[i]);
    (i < kNumStockKeys ? stock_fields : extra_fields).append(pair);
    // At index 7, prev_close enters both name lists; at index 8, open_interest enters only the
    // futures one. The result is eight stock names and ten futures names.
    if (i < kNumStockKeys) stock_names.append(py::str(kKeys[i]));
    future_names.append(py::str(kKeys[i]));
    // All ten keys are filled, datetime and the futures fields included, so any field of a
    // snapshot without data reads as NaN instead of raising a missing-key error.
    nan_dict[py::str(kKeys[i])] = np.attr("nan");
  }
  // List addition creates a new list, so the stock layout stays at eight fields.
  py::object future_fields = stock_fields + extra_fields;
  cls.attr("_STOCK_FIELDS") = stock_fields;
  cls.attr("_FUTURE_FIELDS") = future_fields;
  cls.attr("_STOCK_FIELD_NAMES") = stock_names;
  cls.attr("_FUTURE_FIELD_NAMES") = future_names;
  // A dtype built from a list of pairs is packed without padding, so stock records take 60 bytes
  // and futures records 72. Changing a type or the order changes the byte layout that records must
  // have.
  cls.attr("_STOCK_FIELD_DTYPE") = np.attr("dtype")(stock_fields);
  cls.attr("_FUTURE_FIELD_DTYPE") = np.attr("dtype")(future_fields);
  cls.attr("_NANDict") = nan_dict;

  set_attr(cls, "fields_for_", tv::raw_static_method(&kFieldsFor, state_obj.ptr(), kModule));
  set_attr(cls, "dtype_for_", tv::raw_static_method(&kDtypeFor, state_obj.ptr(), kModule));
  // Each property gets the state object as its function's first argument. The loop uses references
  // so that the address passed on is that of the static entry, not of a copy that ends with the
  // iteration.
  for (PropDef& p : kProps) {
    if (tv::add_raw_property(cls.ptr(), &p.def, state_obj.ptr(), kModule, p.doc) < 0) throw py::error_already_set();
  }
  set_attr(cls, "__repr__", tv::raw_instance_method(&kRepr, state_obj.ptr(), kModule));
  // Publishes the class under the name that layout_attr looks up, so fields_for_ and dtype_for_
  // work only from here on.
  m.attr("SnapshotObject") = cls;
}
