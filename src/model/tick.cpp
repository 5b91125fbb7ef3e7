// talvery.model.tick: Tick, a read-only view of one tick record.
//
// The record and the id are kept twice: in the instance dictionary, where
// callers see them as `_order_book_id` and `_tick`, and as native references
// that the getters read. The dictionary stays the truth: each read checks the
// copy against it, so writes through attributes and straight into `vars()`
// are both seen.
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>
#include <structmember.h>

#include <cstddef>
#include <utility>

#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/record_read.hpp"
#include "toolkit/statemod.hpp"

namespace py = pybind11;

namespace {

// Builds an extension module around one class, Tick, which holds a record and an id and exposes
// the record's entries as properties. A property read enters a raw getter with the shared State as
// its first argument, checks the instance's type, then passes a key index to the record toolkit.
// Two of the keys have no property of their own and are combined into `datetime` by a Python
// function found in the module's globals. Module setup therefore fills State with names, keys and
// the class before it attaches the getters.
constexpr const char* kModule = "talvery.model.tick";

// Record keys: the two time keys, then the 31 fields read as they are.
// clang-format off
constexpr const char* kKeys[] = {
    "date", "time", "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
    "prev_settlement", "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v", "a1", "a2", "a3",
    "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v", "limit_up", "limit_down",
};
// clang-format on
constexpr size_t kNumKeys = sizeof(kKeys) / sizeof(kKeys[0]);
// Keys 0 and 1 are read only by get_datetime, so plain getter 0 starts at key 2, "open".
constexpr size_t kFirstPlain = 2;
// 33 keys less the two time keys gives 31, the size of both the method table and the index
// sequence that fills it.
constexpr size_t kNumPlain = kNumKeys - kFirstPlain;

// Module state, the `self` of every getter: owned references only
// (tv::make_ref_state).
struct State {
  PyObject_HEAD
  PyObject* module_dict;
  // Set once the class exists; as_tick checks each getter's argument against it.
  PyObject* tick_type;
  PyObject* layouts;  // dtype -> field layout capsule
  PyObject* s_oid;
  PyObject* s_tick;
  PyObject* s_convert;
  // Same order as kKeys, because one index selects from both arrays.
  PyObject* keys[kNumKeys];
};

// ---------------------------------------------------------------- Tick

struct TickObject {
  PyObject_HEAD
  tv::record::Mirrors<2> m;
  static constexpr const char* kMirrored[2] = {"_tick", "_order_book_id"};
};
// Indexes into kMirrored, so the order must match: mTick is 0 for "_tick", mOid is 1 for
// "_order_book_id".
enum Mirror : size_t { mTick, mOid };
using TickSlots = tv::record::Slots<TickObject>;

// Stores through normal attribute assignment, so the type's own setattro slot handles both values.
// Calling it again replaces them; if the second store fails, the first stays in place.
int tick_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"order_book_id", "tick", nullptr};
  PyObject *oid, *tick;
  // "OO" yields borrowed references, so no path here has to release them.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Tick", const_cast<char**>(kwlist), &oid, &tick)) return -1;
  if (PyObject_SetAttrString(self, "_order_book_id", oid) < 0) return -1;
  if (PyObject_SetAttrString(self, "_tick", tick) < 0) return -1;
  return 0;
}

// getattr(self, key): a Tick reads by key exactly as by attribute.
PyObject* tick_subscript(PyObject* self, PyObject* key) { return PyObject_GetAttr(self, key); }

// Tick(a1: ..., a1_v: ..., ...): every public name of dir(self), sorted.
PyObject* tick_repr(PyObject* self) {
  PyObject* names = PyObject_Dir(self);
  if (!names) return nullptr;
  // pieces and result are declared before the first goto, since C++ forbids jumping past an
  // initialization into its scope.
  PyObject* pieces = PyList_New(0);
  PyObject* result = nullptr;
  if (!pieces) goto done;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names); i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    // The length test comes first because an empty name has no character 0 to read.
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') continue;
    PyObject* value = PyObject_GetAttr(self, name);
    // One property that raises ends the whole repr with that error.
    if (!value) goto done;
    int r = tv::record::append_pair(pieces, name, value);
    // Released before r is tested, so the failure path does not leak the value.
    Py_DECREF(value);
    if (r < 0) goto done;
  }
  result = tv::record::join_pieces(pieces, "Tick", "");
// Shared exit: result is still null after an early jump, and pieces may be null too, hence the
// XDECREF.
done:
  Py_XDECREF(pieces);
  Py_DECREF(names);
  return result;
}

// Pickles like a plain Python object: a bare instance plus its dictionary.
PyObject* tick_reduce(PyObject* self, PyObject*) {
  return tv::record::reduce(self, ((TickObject*)self)->m.dict, nullptr);
}

// METH_COEXIST lets this `__getitem__` take the place of the slot wrapper Python would otherwise
// create from mp_subscript.
PyMethodDef kTickMethods[] = {
    {"__getitem__", (PyCFunction)(void (*)(void))tv::record::getitem_method<tick_subscript>,
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, nullptr},
    {"__reduce__", tick_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTickSlots[] = {
    {Py_tp_doc, (void*)"Tick(order_book_id, tick)\n--\n\n"},  // the class signature
    {Py_tp_dealloc, (void*)TickSlots::dealloc},
    {Py_tp_traverse, (void*)TickSlots::traverse},
    {Py_tp_clear, (void*)TickSlots::clear},
    {Py_tp_init, (void*)tick_init},
    {Py_tp_new, (void*)PyType_GenericNew},
    {Py_tp_repr, (void*)tick_repr},
    {Py_tp_setattro, (void*)TickSlots::setattro},
    {Py_mp_subscript, (void*)tick_subscript},
    {Py_tp_members, TickSlots::members},
    {Py_tp_getset, TickSlots::getset},
    {Py_tp_methods, kTickMethods},
    {0, nullptr},
};
// HAVE_GC obliges the type to supply traverse, as an instance can reach itself through its
// dictionary.
PyType_Spec kTickSpec = {"talvery.model.tick.Tick", sizeof(TickObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kTickSlots};

// ---------------------------------------------------------------- getters

TickObject* as_tick(State* st, PyObject* obj, const char* prop) {
  return tv::record::instance_of<TickObject>(st->tick_type, "Tick", obj, prop);
}

// Here i indexes all of kKeys, while prop is the public property name handed to the type check.
// They differ for `datetime`, which reads keys 0 and 1 under one name.
PyObject* read_field(PyObject* state, PyObject* obj, size_t i, const char* prop) {
  State* st = (State*)state;
  TickObject* t = as_tick(st, obj, prop);
  if (!t) return nullptr;
  return tv::record::read_field(obj, t->m, st->s_tick, st->layouts, st->keys, kNumKeys, i);
}

// A METH_O getter receives only the state and the object, so the field index has to be a template
// argument. For example, get_plain<1> reads key 3, "last".
template <size_t I>
PyObject* get_plain(PyObject* state, PyObject* obj) {
  return read_field(state, obj, kFirstPlain + I, kKeys[kFirstPlain + I]);
}

PyObject* get_order_book_id(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  TickObject* t = as_tick(st, obj, "order_book_id");
  if (!t) return nullptr;
  // Filled in by mirrored and not needed here.
  bool cached;
  return tv::record::mirrored(obj, t->m, mOid, st->s_oid, &cached);
}

// Reads date, then time, and calls the converter with both. A failure in either read returns
// before the converter is looked up.
PyObject* get_datetime(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  PyObject* date = read_field(state, obj, 0, "datetime");
  if (!date) return nullptr;
  PyObject* time = read_field(state, obj, 1, "datetime");
  if (!time) {
    Py_DECREF(date);
    return nullptr;
  }
  // Looked up on each read instead of being held in State; a failed lookup leaves r null and falls
  // through to the releases below.
  PyObject* fn = tv::capi::global(st->module_dict, st->s_convert);
  PyObject* r = nullptr;
  if (fn) {
    PyObject* argv[2] = {date, time};
    r = PyObject_Vectorcall(fn, argv, 2, nullptr);
  }
  Py_DECREF(date);
  Py_DECREF(time);
  return r;
}

template <size_t... I>
void fill_plain_defs(PyMethodDef* defs, std::index_sequence<I...>) {
  ((defs[I] = PyMethodDef{kKeys[kFirstPlain + I], (PyCFunction)get_plain<I>, METH_O, nullptr}), ...);
}

// Static storage matters: a builtin function object keeps a pointer to its PyMethodDef, so these
// entries must outlive the functions made from them.
PyMethodDef kPlainDefs[kNumPlain];
PyMethodDef kOidDef = {"order_book_id", get_order_book_id, METH_O, nullptr};
PyMethodDef kDatetimeDef = {"datetime", get_datetime, METH_O, nullptr};

}  // namespace

PYBIND11_MODULE(tick, m) {
  // NumPy's C API table must be loaded before any array call is made through it.
  if (_import_array() < 0) throw py::error_already_set();
  // Published as a module attribute because get_datetime finds it by this name in the module's
  // dictionary.
  m.attr("convert_date_time_ms_int_to_datetime") =
      py::module_::import("talvery.utils.nuvaret").attr("convert_date_time_ms_int_to_datetime");

  py::object state_obj = tv::make_ref_state<State>("talvery.model.tick._TickState");
  State* st = (State*)state_obj.ptr();
  // PyModule_GetDict returns a borrowed reference, so the next line takes the one that State owns.
  st->module_dict = PyModule_GetDict(m.ptr());
  Py_INCREF(st->module_dict);
  st->layouts = PyDict_New();
  if (!st->layouts) throw py::error_already_set();
  st->s_oid = tv::interned_ref("_order_book_id");
  st->s_tick = tv::interned_ref("_tick");
  st->s_convert = tv::interned_ref("convert_date_time_ms_int_to_datetime");
  for (size_t i = 0; i < kNumKeys; ++i) st->keys[i] = tv::interned_ref(kKeys[i]);

  py::object tick_type = tv::steal(tv::class_from_spec(&kTickSpec, "Tick"));
  // The extra reference belongs to State; the local tick_type keeps its own for the rest of setup.
  st->tick_type = tick_type.inc_ref().ptr();

  auto add = [&](PyMethodDef* def) {
    if (tv::add_raw_property(tick_type.ptr(), def, state_obj.ptr(), kModule, nullptr) < 0) {
      throw py::error_already_set();
    }
  };
  // Must run before the loop that adds kPlainDefs, whose entries are zeroed with null names until
  // now.
  fill_plain_defs(kPlainDefs, std::make_index_sequence<kNumPlain>{});
  add(&kOidDef);
  add(&kDatetimeDef);
  for (auto& def : kPlainDefs) add(&def);
  m.attr("Tick") = tick_type;
}
