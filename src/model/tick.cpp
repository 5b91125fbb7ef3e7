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

#include "toolkit/capi_module.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/record_read.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "talvery.model.tick";

// Record keys: the two time keys, then the 31 fields read as they are.
constexpr const char* kKeys[] = {
    "date", "time", "open", "last", "high", "low", "prev_close", "volume", "total_turnover", "open_interest",
    "prev_settlement", "b1", "b2", "b3", "b4", "b5", "b1_v", "b2_v", "b3_v", "b4_v", "b5_v", "a1", "a2", "a3",
    "a4", "a5", "a1_v", "a2_v", "a3_v", "a4_v", "a5_v", "limit_up", "limit_down",
};
constexpr size_t kNumKeys = sizeof(kKeys) / sizeof(kKeys[0]);
constexpr size_t kFirstPlain = 2;
constexpr size_t kNumPlain = kNumKeys - kFirstPlain;

// Module state, the `self` of every getter.
struct State {
  PyObject_HEAD
  PyObject* module_dict;
  PyObject* tick_type;
  PyObject* layouts;  // dtype -> field layout capsule
  PyObject* s_oid;
  PyObject* s_tick;
  PyObject* s_convert;
  PyObject* keys[kNumKeys];
};

int state_traverse(PyObject* o, visitproc visit, void* arg) {
  State* s = (State*)o;
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(s->module_dict);
  Py_VISIT(s->tick_type);
  Py_VISIT(s->layouts);
  return 0;
}

int state_clear(PyObject* o) {
  State* s = (State*)o;
  Py_CLEAR(s->module_dict);
  Py_CLEAR(s->tick_type);
  Py_CLEAR(s->layouts);
  Py_CLEAR(s->s_oid);
  Py_CLEAR(s->s_tick);
  Py_CLEAR(s->s_convert);
  for (auto& k : s->keys) Py_CLEAR(k);
  return 0;
}

void state_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  state_clear(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyType_Slot kStateSlots[] = {
    {Py_tp_dealloc, (void*)state_dealloc},
    {Py_tp_traverse, (void*)state_traverse},
    {Py_tp_clear, (void*)state_clear},
    {0, nullptr},
};
PyType_Spec kStateSpec = {"talvery.model.tick._TickState", sizeof(State), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kStateSlots};

// ---------------------------------------------------------------- Tick

struct TickObject {
  PyObject_HEAD
  tv::record::Mirrors<2> m;
  static constexpr const char* kMirrored[2] = {"_tick", "_order_book_id"};
};
enum Mirror : size_t { mTick, mOid };
using TickSlots = tv::record::Slots<TickObject>;

int tick_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"order_book_id", "tick", nullptr};
  PyObject *oid, *tick;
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
  PyObject* pieces = PyList_New(0);
  PyObject* result = nullptr;
  if (!pieces) goto done;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(names); i < n; ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_') continue;
    PyObject* value = PyObject_GetAttr(self, name);
    if (!value) goto done;
    PyObject* k = PyObject_Format(name, nullptr);
    PyObject* v = k ? PyObject_Format(value, nullptr) : nullptr;
    Py_DECREF(value);
    PyObject* piece = v ? PyUnicode_FromFormat("%U: %U", k, v) : nullptr;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!piece) goto done;
    int r = PyList_Append(pieces, piece);
    Py_DECREF(piece);
    if (r < 0) goto done;
  }
  {
    PyObject* sep = PyUnicode_FromString(", ");
    PyObject* body = sep ? PyUnicode_Join(sep, pieces) : nullptr;
    Py_XDECREF(sep);
    if (body) result = PyUnicode_FromFormat("Tick(%U)", body);
    Py_XDECREF(body);
  }
done:
  Py_XDECREF(pieces);
  Py_DECREF(names);
  return result;
}

// Pickles like a plain Python object: a bare instance plus its dictionary.
PyObject* tick_reduce(PyObject* self, PyObject*) {
  return tv::record::reduce(self, ((TickObject*)self)->m.dict, nullptr);
}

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
PyType_Spec kTickSpec = {"talvery.model.tick.Tick", sizeof(TickObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kTickSlots};

// ---------------------------------------------------------------- getters

TickObject* as_tick(State* st, PyObject* obj, const char* prop) {
  return tv::record::instance_of<TickObject>(st->tick_type, "Tick", obj, prop);
}

PyObject* read_field(PyObject* state, PyObject* obj, size_t i, const char* prop) {
  State* st = (State*)state;
  TickObject* t = as_tick(st, obj, prop);
  if (!t) return nullptr;
  return tv::record::read_field(obj, t->m, st->s_tick, st->layouts, st->keys, kNumKeys, i);
}

template <size_t I>
PyObject* get_plain(PyObject* state, PyObject* obj) {
  return read_field(state, obj, kFirstPlain + I, kKeys[kFirstPlain + I]);
}

PyObject* get_order_book_id(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  TickObject* t = as_tick(st, obj, "order_book_id");
  if (!t) return nullptr;
  bool cached;
  return tv::record::mirrored(obj, t->m, mOid, st->s_oid, &cached);
}

PyObject* get_datetime(PyObject* state, PyObject* obj) {
  State* st = (State*)state;
  PyObject* date = read_field(state, obj, 0, "datetime");
  if (!date) return nullptr;
  PyObject* time = read_field(state, obj, 1, "datetime");
  if (!time) {
    Py_DECREF(date);
    return nullptr;
  }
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

PyMethodDef kPlainDefs[kNumPlain];
PyMethodDef kOidDef = {"order_book_id", get_order_book_id, METH_O, nullptr};
PyMethodDef kDatetimeDef = {"datetime", get_datetime, METH_O, nullptr};

PyObject* intern(const char* s) { return tv::interned(s).release().ptr(); }

}  // namespace

PYBIND11_MODULE(tick, m) {
  if (_import_array() < 0) throw py::error_already_set();
  m.attr("convert_date_time_ms_int_to_datetime") =
      py::module_::import("talvery.utils.nuvaret").attr("convert_date_time_ms_int_to_datetime");

  py::object state_type = py::reinterpret_steal<py::object>(PyType_FromSpec(&kStateSpec));
  if (!state_type) throw py::error_already_set();
  py::object state_obj =
      py::reinterpret_steal<py::object>(PyType_GenericAlloc((PyTypeObject*)state_type.ptr(), 0));
  if (!state_obj) throw py::error_already_set();
  State* st = (State*)state_obj.ptr();
  st->module_dict = PyModule_GetDict(m.ptr());
  Py_INCREF(st->module_dict);
  st->layouts = PyDict_New();
  if (!st->layouts) throw py::error_already_set();
  st->s_oid = intern("_order_book_id");
  st->s_tick = intern("_tick");
  st->s_convert = intern("convert_date_time_ms_int_to_datetime");
  for (size_t i = 0; i < kNumKeys; ++i) st->keys[i] = intern(kKeys[i]);

  py::object tick_type = py::reinterpret_steal<py::object>(tv::type_from_spec(&kTickSpec));
  if (!tick_type) throw py::error_already_set();
  st->tick_type = tick_type.inc_ref().ptr();
  // Messages name the class as Python classes do ('Tick' object ...).
  tick_type.attr("__name__") = "Tick";
  // No docstring of its own, as the class is written; the signature stays.
  tick_type.attr("__doc__") = py::none();

  auto add = [&](PyMethodDef* def) {
    PyObject* p = tv::raw_property(def, state_obj.ptr(), kModule, nullptr);
    if (tv::set_class_property(tick_type.ptr(), def->ml_name, p) < 0) throw py::error_already_set();
  };
  fill_plain_defs(kPlainDefs, std::make_index_sequence<kNumPlain>{});
  add(&kOidDef);
  add(&kDatetimeDef);
  for (auto& def : kPlainDefs) add(&def);
  m.attr("Tick") = tick_type;
}
