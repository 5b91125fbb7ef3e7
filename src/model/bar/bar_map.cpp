// talvery.model.bar: BarMap, the bars of the current bar time by id or
// symbol, fetched from the data proxy on first lookup and kept until the
// next update_dt.
//
// Like BarObject, the map keeps its fields in the instance dictionary and
// mirrors the ones every lookup reads. A cache hit is on a strategy's hot
// path and stays on the C API; its errors and the views are written on
// pybind11.
#include <pybind11/pybind11.h>

#include <numpy/arrayobject.h>  // for record_read.hpp; the map reads no numpy record
#include <structmember.h>

#include <cstddef>
#include <utility>

#include "model/bar/state.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/lazyiter.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pyexc.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/record_read.hpp"

namespace bar_module {

namespace {

// A field's position here is also its index in kMapNames, in kMirrored and in the values map_init
// writes, so all four keep one order; kNumMapFields stays last as the count.
enum MapField : size_t { mDt, mDataProxy, mFrequency, mCache, kNumMapFields };
constexpr Name kMapNames[kNumMapFields] = {nDt, nDataProxy, nFrequency, nCache};

struct MapObj {
  PyObject_HEAD
  tv::record::Mirrors<kNumMapFields> m;
  State* st;  // kept alive by the class
  static constexpr const char* kMirrored[kNumMapFields] = {"_dt", "_data_proxy", "_frequency", "_cache"};
};
using MapSlots = tv::record::Slots<MapObj>;

PyObject* field(State* st, MapObj* m, MapField f) {
  bool cached;
  return tv::record::mirrored((PyObject*)m, m->m, f, st->names[kMapNames[f]], &cached);
}

// Also serves a repeated __init__ call: the existing dictionary is kept, so other attributes
// survive, while the four fields are reset, with _dt None until update_dt sets it.
int map_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  State* st = state_for_instance(self);
  if (!st) return -1;
  static const char* const kParams[] = {"self", "data_proxy", "frequency"};
  PyObject* out[3];
  Ref kwnames;
  if (!bind_call("BarMap.__init__", kParams, 3, 3, self, args, kwargs, out, &kwnames)) return -1;
  PyObject* proxy = out[1];
  PyObject* frequency = out[2];
  MapObj* m = (MapObj*)self;
  if (!m->m.dict) {
    m->m.dict = PyDict_New();
    if (!m->m.dict) return -1;
  }
  Ref cache(PyDict_New());
  if (!cache) return -1;
  PyObject* values[kNumMapFields] = {Py_None, proxy, frequency, cache.get()};
  // The native copies are dropped before the dictionary is written and filled only after every
  // write has succeeded, so a failure half way leaves no copy that disagrees with the dictionary.
  tv::record::forget(m->m);
  for (size_t i = 0; i < kNumMapFields; ++i)
    if (PyDict_SetItem(m->m.dict, st->names[kMapNames[i]], values[i]) < 0) return -1;
  for (size_t i = 0; i < kNumMapFields; ++i) tv::record::keep(m->m, i, values[i]);
  return 0;
}

// The errors of a lookup, raised on pybind11 (they are off the hot path).

// A user-tagged `cls(template.format(key))`, raised; null.
PyObject* raise_user_error(State* st, PyObject* cls, const char* tmpl, PyObject* key) {
  return tv::call_guarded([&]() -> py::object {
    py::object exc = py::handle(cls)(py::str(tmpl).attr(name(st, nFormat))(py::handle(key)));
    tv::raise_in_context(late(st, nPatchUserExc)(exc), py::handle());
  });
}

// A failed fetch, its error pending: logged, then a user-tagged KeyError
// raised while the failure is the exception being handled, so the logger
// reads it and it becomes the KeyError's context.
PyObject* fetch_failed(State* st, PyObject* key) {
  return tv::call_guarded([&]() -> py::object {
    // The pending error is taken out first, since the logging and formatting calls below run
    // Python code and must not start with one set. The handling guard lasts until the lambda ends,
    // so it covers them all.
    py::object failure = tv::fetch_error();
    tv::HandledException handling(failure);
    late(st, nSystemLog).attr(name(st, nException))(failure);
    // The template is passed on before the key is filled in, so the text looked up is the same for
    // every key.
    py::object text =
        late(st, nGettext)(py::str("id_or_symbols {} does not exist")).attr(name(st, nFormat))(py::handle(key));
    py::object exc = py::handle(PyExc_KeyError)(text);
    tv::raise_in_context(late(st, nPatchUserExc)(exc), failure);
  });
}

// Turns the key into an instrument, takes that instrument's id, then tries the cache and last the
// data proxy. Bars are cached under the id and not the key, so two keys that lead to the same id
// share one bar; in return, even a cache hit first asks the proxy for the instrument.
PyObject* map_lookup(State* st, MapObj* m, PyObject* key) {
  if (!PyUnicode_Check(key))
    return raise_user_error(st, PyExc_ValueError, "invalid key {} (use order_book_id please)", key);
  Ref proxy(field(st, m, mDataProxy));
  if (!proxy) return nullptr;
  Ref instrument(call_method(proxy.get(), st->names[nInstruments], {key}));
  if (!instrument) return nullptr;
  if (instrument.get() == Py_None)
    return raise_user_error(st, PyExc_ValueError, "invalid order book id or symbol: {}", key);
  Ref oid(PyObject_GetAttr(instrument.get(), st->names[nOrderBookId]));
  if (!oid) return nullptr;
  Ref cache(field(st, m, mCache));
  if (!cache) return nullptr;
  // An exact dict gives a borrowed hit that needs its own reference, and a null that is either a
  // miss or an error. Another mapping gives a new reference and reports a miss as KeyError; its
  // other errors end the lookup.
  if (PyDict_CheckExact(cache.get())) {
    PyObject* hit = PyDict_GetItemWithError(cache.get(), oid.get());
    if (hit) return Py_NewRef(hit);
    if (PyErr_Occurred()) return nullptr;
  } else {
    PyObject* hit = PyObject_GetItem(cache.get(), oid.get());
    if (hit) return hit;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
  }
  Ref dt(field(st, m, mDt));
  Ref frequency(dt ? field(st, m, mFrequency) : nullptr);
  if (!frequency) return nullptr;
  Ref bar(call_method(proxy.get(), st->names[nGetBar], {oid.get(), dt.get(), frequency.get()}));
  if (!bar) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;  // interrupts pass unlogged and untagged
    return fetch_failed(st, key);
  }
  if (bar.get() == Py_None) {
    // Not kept: the next lookup asks again and gets a new NaN bar.
    PyObject* found = global(st, nBarObject);
    // The class is held by its own reference before the next global is looked up; a failure in
    // either step leaves nan null, so one test covers both.
    Ref cls(found ? Py_NewRef(found) : nullptr);
    PyObject* nan_found = cls ? global(st, nNanDict) : nullptr;
    Ref nan(nan_found ? Py_NewRef(nan_found) : nullptr);
    if (!nan) return nullptr;
    PyObject* argv[3] = {instrument.get(), nan.get(), dt.get()};
    return PyObject_Vectorcall(cls.get(), argv, 3, nullptr);
  }
  if (PyObject_SetItem(cache.get(), oid.get(), bar.get()) < 0) return nullptr;
  return bar.release();
}

MapObj* as_map(State* st, PyObject* obj, const char* what) {
  return tv::record::instance_of<MapObj>(st->map_type, "BarMap", obj, what);
}

// The state is attached here and not in map_init, because an instance may exist without __init__
// having run, as after unpickling, and map_subscript reads st without a check.
PyObject* map_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self) {
    ((MapObj*)self)->st = state_for_instance(self);
    if (!((MapObj*)self)->st) Py_CLEAR(self);
  }
  return self;
}

PyObject* map_subscript(PyObject* self, PyObject* key) { return map_lookup(((MapObj*)self)->st, (MapObj*)self, key); }

// Iterating the map itself goes through item lookup by position.
PyObject* map_item(PyObject* self, Py_ssize_t i) {
  // The position becomes an int key, which map_lookup refuses as not a str, so a for loop over the
  // map raises at position 0; keys() is what yields the ids.
  Ref index(PyLong_FromSsize_t(i));
  return index ? map_subscript(self, index.get()) : nullptr;
}

// Environment.get_instance().get_universe(), asked afresh.
PyObject* universe(State* st) {
  Ref env(environment(st));
  return env ? call_method0(env.get(), st->names[nGetUniverse]) : nullptr;
}

// Membership and length follow the universe, not the cache: an id in it counts before its bar was
// ever fetched, and a cached bar outside it does not count.
int map_contains(PyObject* self, PyObject* o) {
  State* st = state_for_instance(self);
  if (!st) return -1;
  Ref u(universe(st));
  return u ? PySequence_Contains(u.get(), o) : -1;
}

PyObject* map_contains_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kParams[] = {"self", "o"};
  PyObject* out[2];
  if (!bind_method("BarMap.__contains__", kParams, 2, 2, self, args, nargs, kwnames, out)) return nullptr;
  int r = map_contains(self, out[1]);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

// With no __bool__ slot on the type, this also decides truth: a map over an empty universe is
// false.
Py_ssize_t map_length(PyObject* self) {
  State* st = state_for_instance(self);
  if (!st) return -1;
  Ref u(universe(st));
  return u ? PyObject_Size(u.get()) : -1;
}

// The key, value and item views: the universe is asked at the first item.
enum class View { Keys, Values, Items };

// Keys come straight from the universe and fetch no bar. Values and items look each bar up when
// the iteration reaches it, so a failed lookup raises at that item.
PyObject* make_view(PyObject* self, View view) {
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  return tv::call_guarded([&] {
    // The map, the lookup's name and the module, held where the collector sees them.
    py::tuple keep = py::make_tuple(py::handle(self), py::handle(st->names[nGetItemName]),
                                    py::handle(((PyHeapTypeObject*)st->map_type)->ht_module));
    // The state is found again through the module in keep. The lambda captures nothing, so it
    // hides no reference from the collector.
    auto source = [](const py::tuple& keep) -> py::object { return tv::steal(universe(state_of(keep[2].ptr()))); };
    if (view == View::Keys) return tv::lazy_iterate(std::move(keep), source);
    auto transform = [view](const py::tuple& keep, py::handle id) -> py::object {
      // Looked up by name on the map itself, so a subclass that overrides the method is respected.
      py::object bar = keep[0].attr(py::handle(keep[1].ptr()))(id);
      if (view == View::Values) return bar;
      return py::make_tuple(id, bar);
    };
    return tv::lazy_iterate(std::move(keep), source, transform);
  });
}

PyObject* map_keys(PyObject* self, PyObject*) { return make_view(self, View::Keys); }
PyObject* map_values(PyObject* self, PyObject*) { return make_view(self, View::Values); }
PyObject* map_items(PyObject* self, PyObject*) { return make_view(self, View::Items); }

PyObject* map_update_dt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kParams[] = {"self", "dt"};
  PyObject* out[2];
  if (!bind_method("BarMap.update_dt", kParams, 2, 2, self, args, nargs, kwnames, out)) return nullptr;
  PyObject* dt = out[1];
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  // Set as an ordinary attribute, and before the cache is emptied: if the assignment fails, the
  // bars of the old time stay.
  if (PyObject_SetAttr(self, st->names[nDt], dt) < 0) return nullptr;
  Ref cache(field(st, (MapObj*)self, mCache));
  if (!cache) return nullptr;
  // Emptied in place, so the instance dictionary and the native copy go on naming the same object;
  // a cache of another type is cleared by its own method.
  if (PyDict_CheckExact(cache.get())) {
    PyDict_Clear(cache.get());
    Py_RETURN_NONE;
  }
  Ref r(call_method0(cache.get(), st->names[nClear]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// The getter behind the dt property: kMapDtDef is bound to the module, so the module arrives as
// the first argument and the map as the second.
PyObject* map_dt(PyObject* statemod, PyObject* obj) {
  State* st = state_of(statemod);
  MapObj* m = as_map(st, obj, "dt");
  return m ? field(st, m, mDt) : nullptr;
}

PyObject* map_repr(PyObject* self) {
  State* st = state_for_instance(self);
  if (!st) return nullptr;
  // Called as a method, so an override counts, and the map's own keys fetch no bar. Of 12 ids the
  // first ten are joined and " ..." follows; exactly ten are shown without it.
  Ref keys(call_method0(self, st->names[nKeys]));
  Ref ids(keys ? PySequence_List(keys.get()) : nullptr);
  if (!ids) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(ids.get());
  Ref head(PyList_GetSlice(ids.get(), 0, 10));
  Ref sep(head ? PyUnicode_FromString(", ") : nullptr);
  Ref body(sep ? PyUnicode_Join(sep.get(), head.get()) : nullptr);
  if (!body) return nullptr;
  Ref name(tv::type_name(self));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("%U(%U%s)", name.get(), body.get(), n > 10 ? " ..." : "");
}

// Pickles like a plain Python object: a bare instance plus its dictionary.
PyObject* map_reduce(PyObject* self, PyObject*) { return tv::record::reduce(self, ((MapObj*)self)->m.dict, nullptr); }

PyObject* map_setstate(PyObject* self, PyObject* state) {
  PyObject* nan_key;
  int r = tv::record::set_state(self, state, Py_TYPE(self)->tp_name, &nan_key);
  // Dropped whether or not the state was accepted, since the dictionary may have changed and old
  // copies would hide that.
  tv::record::forget(((MapObj*)self)->m);
  if (r < 0) return nullptr;
  Py_RETURN_NONE;
}

// METH_COEXIST lets __getitem__ and __contains__ replace the wrappers Python makes from the type
// slots; without it the wrappers would stay and these two entries would be ignored.
PyMethodDef kMapMethods[] = {
    {"__getitem__", (PyCFunction)(void (*)(void))tv::record::getitem_method<map_subscript>,
     METH_VARARGS | METH_KEYWORDS | METH_COEXIST, "__getitem__($self, key)\n--\n\n"},
    {"__contains__", (PyCFunction)(void (*)(void))map_contains_method, METH_FASTCALL | METH_KEYWORDS | METH_COEXIST,
     "__contains__($self, o)\n--\n\n"},
    {"update_dt", (PyCFunction)(void (*)(void))map_update_dt, METH_FASTCALL | METH_KEYWORDS,
     "update_dt($self, dt)\n--\n\n"},
    {"keys", map_keys, METH_NOARGS, "keys($self)\n--\n\n"},
    {"values", map_values, METH_NOARGS, "values($self)\n--\n\n"},
    {"items", map_items, METH_NOARGS, "items($self)\n--\n\n"},
    {"__reduce__", map_reduce, METH_NOARGS, nullptr},
    {"__setstate__", map_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_iter, so iter() falls back on Py_sq_item, while map[key] goes to
// Py_mp_subscript.
PyType_Slot kMapSlots[] = {
    {Py_tp_doc, (void*)"BarMap(data_proxy, frequency)\n--\n\n"},
    {Py_tp_dealloc, (void*)MapSlots::dealloc},
    {Py_tp_traverse, (void*)MapSlots::traverse},
    {Py_tp_clear, (void*)MapSlots::clear},
    {Py_tp_init, (void*)map_init},
    {Py_tp_new, (void*)map_new},
    {Py_tp_repr, (void*)map_repr},
    {Py_tp_setattro, (void*)MapSlots::setattro},
    {Py_mp_subscript, (void*)map_subscript},
    {Py_mp_length, (void*)map_length},
    {Py_sq_length, (void*)map_length},
    {Py_sq_item, (void*)map_item},
    {Py_sq_contains, (void*)map_contains},
    {Py_tp_members, MapSlots::members},
    {Py_tp_getset, MapSlots::getset},
    {Py_tp_methods, kMapMethods},
    {0, nullptr},
};
// Py_TPFLAGS_HAVE_GC needs the traverse and clear slots above, as a map can be part of a reference
// cycle through its dictionary.
PyType_Spec kMapSpec = {"talvery.model.bar.BarMap", sizeof(MapObj), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kMapSlots};

PyMethodDef kMapDtDef = {"dt", map_dt, METH_O, nullptr};

}  // namespace

// Has to run before a map is used, as as_map and make_view read st->map_type. The class is made
// from statemod, which is how make_view gets the module back from it.
void make_map_type(PyObject* statemod) {
  State* st = state_of(statemod);
  PyObject* map_type = tv::class_from_spec(&kMapSpec, "BarMap", statemod);
  if (!map_type) throw py::error_already_set();
  st->map_type = map_type;
  // dt is added once the class exists because its getter is bound to this module object, which the
  // static slot tables cannot hold.
  if (tv::set_class_attr(map_type, "dt", tv::raw_property(&kMapDtDef, statemod, kModule, nullptr)) < 0)
    throw py::error_already_set();
}

}  // namespace bar_module
