// InstrumentMixin: instrument lookup by order_book_id or symbol, the stock
// lists of a sector or an industry, the instruments listed on a day and the
// live contracts of a futures underlying, over an in-memory list of
// Instrument objects.
//
// The data proxy asks it for every instrument a strategy names, so the
// lookups are native dictionary reads, and the scans walk the instruments
// natively, reading each one's attributes as Python reads them (the same
// attributes, in the same order, compared with Python's equality). The two
// dictionaries are the instance's own attributes, read at every call, and
// `_instrument` is looked up on the object for every element of a list, so a
// subclass or a replaced attribute is called as Python would call it.
#include <pybind11/pybind11.h>
#include <datetime.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/boundary.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/statemod.hpp"
#include "toolkit/pyref.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.harnova";

using tv::Ref;

// clang-format off
#define TV_NAMES(X) \
  X(_instruments) X(_sym_id_map) X(_instrument) X(order_book_id) X(symbol) X(type) X(sector_code) \
  X(industry_code) X(listed_date) X(de_listed_date) X(underlying_symbol) X(date) X(replace) X(hour) \
  X(minute) X(second) X(microsecond) X(items) X(CS) X(Future) X(sym_or_id) X(sym_or_ids)
// clang-format on

enum Name {
#define TV_ENUM(n) N_##n,
  TV_NAMES(TV_ENUM)
#undef TV_ENUM
      N_COUNT
};

const char* const kNames[N_COUNT] = {
#define TV_TEXT(n) #n,
    TV_NAMES(TV_TEXT)
#undef TV_TEXT
};

struct State {
  PyObject* names[N_COUNT];
  PyObject* instrument;  // InstrumentMixin._instrument as the class holds it
};

int state_traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (s) Py_VISIT(s->instrument);
  return 0;
}

int state_clear(PyObject* m) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (!s) return 0;
  for (PyObject*& n : s->names) Py_CLEAR(n);
  Py_CLEAR(s->instrument);
  return 0;
}

// The lookups are method descriptors of the class, called with the instance
// alone, so they reach the module's state through this pointer; null once
// the state is freed.
tv::LiveState<State> g_state{"talvery.data.harnova"};

void state_free(void* m) {
  state_clear(static_cast<PyObject*>(m));
  g_state.forget(PyModule_GetState(static_cast<PyObject*>(m)));
}

inline State* live_state() { return g_state.get(); }

PyModuleDef kStateDef =
    tv::state_module_def<State>("talvery.data.harnova._state", state_traverse, state_clear, state_free);

inline State* state_of(PyObject* statemod) { return static_cast<State*>(PyModule_GetState(statemod)); }
inline PyObject* name(State* st, Name n) { return st->names[n]; }

py::object attr(PyObject* obj, PyObject* n) { return tv::steal(tv::instance_attr(obj, n)); }

// Python's `a == b` as a truth value.
bool eq(PyObject* a, PyObject* b) { return tv::equals(a, b); }

bool le(PyObject* a, PyObject* b) {
  py::object r = tv::steal(PyObject_RichCompare(a, b, Py_LE));
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// text.endswith(suffix) for a text; the object's own endswith otherwise.
bool ends_with(PyObject* text, const char* suffix) {
  if (PyUnicode_CheckExact(text)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), k = static_cast<Py_ssize_t>(std::char_traits<char>::length(suffix));
    if (n < k) return false;
    for (Py_ssize_t i = 0; i < k; ++i)
      if (PyUnicode_READ_CHAR(text, n - k + i) != static_cast<Py_UCS4>(suffix[i])) return false;
    return true;
  }
  py::object r = tv::steal(PyObject_CallMethod(text, "endswith", "s", suffix));
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// d[key], or a null object for a missing key (a KeyError on the way counts
// as missing, as `except KeyError` takes it).
py::object lookup(PyObject* d, PyObject* key) {
  PyObject* v;
  if (PyDict_CheckExact(d)) {
    v = PyDict_GetItemWithError(d, key);
    if (v) return py::reinterpret_borrow<py::object>(v);
  } else {
    v = PyObject_GetItem(d, key);
    if (v) return py::reinterpret_steal<py::object>(v);
  }
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::object();
}

// Calls f(value) for every value of the mapping `d` in its order (f returns
// false to stop). An exact dict is walked directly, and changing its size
// meanwhile raises as iterating its values would.
template <typename F>
void each_value(State* st, PyObject* d, F&& f) {
  if (PyDict_CheckExact(d)) {
    Ref hold(Py_NewRef(d));
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(d);
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      Ref kv(Py_NewRef(k)), vv(Py_NewRef(v));
      if (!f(k, v)) return;
      if (PyDict_GET_SIZE(d) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
    }
    return;
  }
  py::object items = tv::steal(PyObject_CallMethodNoArgs(d, name(st, N_items)));
  py::object it = tv::steal(PyObject_GetIter(items.ptr()));
  for (;;) {
    PyObject* item = PyIter_Next(it.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return;
    }
    Ref hold(item);
    PyObject *k = nullptr, *v = nullptr;
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
      k = PyTuple_GET_ITEM(item, 0);
      v = PyTuple_GET_ITEM(item, 1);
    } else {
      PyErr_SetString(PyExc_ValueError, "items() must give (key, value) pairs");
      throw py::error_already_set();
    }
    if (!f(k, v)) return;
  }
}

// ------------------------------------------------------------ construction

void construct(State* st, PyObject* self, PyObject* instruments) {
  py::dict by_id;
  py::object it = tv::steal(PyObject_GetIter(instruments));
  for (;;) {
    PyObject* ins = PyIter_Next(it.ptr());
    if (!ins) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    Ref hold(ins);
    py::object oid = attr(ins, name(st, N_order_book_id));
    if (PyDict_SetItem(by_id.ptr(), oid.ptr(), ins) < 0) throw py::error_already_set();
  }
  if (PyObject_SetAttr(self, name(st, N__instruments), by_id.ptr()) < 0) throw py::error_already_set();

  py::dict sym_id;
  py::object table = attr(self, name(st, N__instruments));
  each_value(st, table.ptr(), [&](PyObject* key, PyObject* ins) {
    py::object oid = attr(ins, name(st, N_order_book_id));
    if (ends_with(oid.ptr(), "INDX")) return true;
    py::object symbol = attr(ins, name(st, N_symbol));
    if (PyDict_SetItem(sym_id.ptr(), symbol.ptr(), key) < 0) throw py::error_already_set();
    return true;
  });
  if (PyObject_SetAttr(self, name(st, N__sym_id_map), sym_id.ptr()) < 0) throw py::error_already_set();

  // The index symbols that several instruments share go to the index
  // itself; the block ends at the first id the instruments lack.
  const char* const fixed[][2] = {
      {"000300.XSHG", "000300.XSHG"}, {"000905.XSHG", "000905.XSHG"}, {"SSE180.INDX", "000010.XSHG"}};
  try {
    for (const auto& entry : fixed) {
      py::object map = attr(self, name(st, N__sym_id_map));
      py::object ins = attr(self, name(st, N__instruments))[py::str(entry[0])];
      py::object symbol = attr(ins.ptr(), name(st, N_symbol));
      if (PyObject_SetItem(map.ptr(), symbol.ptr(), py::str(entry[1]).ptr()) < 0) throw py::error_already_set();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
}

// ------------------------------------------------------------ lookups

// The class's own _instrument, found through obj as Python finds it.
bool own_instrument(State* st, PyObject* self) {
  if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(Py_TYPE(self), name(st, N__instrument)) != st->instrument) return false;
  PyObject** dict = _PyObject_GetDictPtr(self);
  if (dict && *dict) {
    if (PyDict_GetItemWithError(*dict, name(st, N__instrument))) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return true;
}

// self._instrument(key), the class's own.
py::object instrument_of(State* st, PyObject* self, PyObject* key) {
  py::object table = attr(self, name(st, N__instruments));
  if (py::object hit = lookup(table.ptr(), key)) return hit;
  py::object map = attr(self, name(st, N__sym_id_map));
  py::object oid = lookup(map.ptr(), key);
  if (!oid) return py::none();
  py::object table2 = attr(self, name(st, N__instruments));
  if (py::object hit = lookup(table2.ptr(), oid.ptr())) return hit;
  return py::none();
}

// self._instrument(key), looked up on the object.
py::object instrument_through(State* st, PyObject* self, PyObject* key) {
  if (own_instrument(st, self)) return instrument_of(st, self, key);
  PyObject* argv[2] = {self, key};
  return tv::steal(PyObject_VectorcallMethod(name(st, N__instrument), argv, 2, nullptr));
}

PyObject* instrument_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  State* st = live_state();
  if (!st) return nullptr;
  PyObject* a[1];
  if (!tv::bind_args("InstrumentMixin._instrument", &st->names[N_sym_or_id], 1, 1, args, nargs, kwnames, a))
    return nullptr;
  return tv::call_guarded([&] { return instrument_of(st, self, a[0]); });
}

PyObject* instruments_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  State* st = live_state();
  if (!st) return nullptr;
  PyObject* a[1];
  if (!tv::bind_args("InstrumentMixin.instruments", &st->names[N_sym_or_ids], 1, 1, args, nargs, kwnames, a))
    return nullptr;
  return tv::call_guarded([&]() -> py::object {
    PyObject* keys_arg = a[0];
    if (PyUnicode_Check(keys_arg)) return instrument_through(st, self, keys_arg);
    // Every element is looked up before the Nones are dropped.
    std::vector<py::object> found;
    py::object it = tv::steal(PyObject_GetIter(keys_arg));
    for (;;) {
      PyObject* key = PyIter_Next(it.ptr());
      if (!key) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      Ref hold(key);
      found.push_back(instrument_through(st, self, key));
    }
    py::list out;
    for (py::object& ins : found)
      if (!ins.is_none() && PyList_Append(out.ptr(), ins.ptr()) < 0) throw py::error_already_set();
    return out;
  });
}

#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef kInstrumentDef = {"_instrument", TV_FASTCALL(instrument_entry), METH_FASTCALL | METH_KEYWORDS,
                              "_instrument($self, sym_or_id)\n--\n\n"
                              "The Instrument of an order_book_id, else of a symbol, else None."};
PyMethodDef kInstrumentsDef = {"instruments", TV_FASTCALL(instruments_entry), METH_FASTCALL | METH_KEYWORDS,
                               "instruments($self, sym_or_ids)\n--\n\n"
                               "The Instrument (or None) of one id or symbol; for an iterable of them, a new\n"
                               "list of the Instruments found, in order."};

// ------------------------------------------------------------ scans

// [ins.order_book_id for ins in self._instruments.values()
//  if ins.type == "CS" and ins.<code_attr> == code]
py::object stocks_with(State* st, PyObject* self, Name code_attr, PyObject* code) {
  py::list out;
  py::object table = attr(self, name(st, N__instruments));
  each_value(st, table.ptr(), [&](PyObject*, PyObject* ins) {
    if (!eq(attr(ins, name(st, N_type)).ptr(), name(st, N_CS))) return true;
    if (!eq(attr(ins, name(st, code_attr)).ptr(), code)) return true;
    py::object oid = attr(ins, name(st, N_order_book_id));
    if (PyList_Append(out.ptr(), oid.ptr()) < 0) throw py::error_already_set();
    return true;
  });
  return out;
}

struct Ymd {
  int y, m, d;
  bool operator<=(const Ymd& o) const {
    if (y != o.y) return y < o.y;
    if (m != o.m) return m < o.m;
    return d <= o.d;
  }
};

Ymd ymd(PyObject* dt) { return {PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)}; }

// x.date() of a date-time, as a calendar day; the native day of an exact
// datetime, the object's own date() otherwise.
struct Day {
  std::optional<Ymd> native;
  py::object obj;
};

Day day_of(State* st, PyObject* x) {
  if (PyDateTime_CheckExact(x)) return {ymd(x), py::object()};
  return {std::nullopt, tv::steal(PyObject_CallMethodNoArgs(x, name(st, N_date)))};
}

py::object as_object(const Day& d) {
  if (d.obj) return d.obj;
  return tv::steal(PyDate_FromDate(d.native->y, d.native->m, d.native->d));
}

// a <= b for two days.
bool day_le(const Day& a, const Day& b) {
  if (a.native && b.native) return *a.native <= *b.native;
  return le(as_object(a).ptr(), as_object(b).ptr());
}

py::object all_instruments(State* st, PyObject* self, PyObject* types, PyObject* dt) {
  py::list out;
  std::optional<Day> fixed;  // dt.date() of an exact datetime, the same on every call
  if (dt != Py_None && PyDateTime_CheckExact(dt)) fixed = day_of(st, dt);
  py::object table = attr(self, name(st, N__instruments));
  each_value(st, table.ptr(), [&](PyObject*, PyObject* ins) {
    if (dt != Py_None) {
      // ins.listed_date.date() <= dt.date() <= ins.de_listed_date.date(),
      // dt.date() taken once per instrument as the chained comparison does
      py::object listed = attr(ins, name(st, N_listed_date));
      Day first = day_of(st, listed.ptr());
      Day day = fixed ? *fixed : day_of(st, dt);
      if (!day_le(first, day)) return true;
      py::object delisted = attr(ins, name(st, N_de_listed_date));
      if (!day_le(day, day_of(st, delisted.ptr()))) return true;
    }
    if (types != Py_None) {
      py::object type = attr(ins, name(st, N_type));
      int in = PySequence_Contains(types, type.ptr());
      if (in < 0) throw py::error_already_set();
      if (!in) return true;
    }
    if (PyList_Append(out.ptr(), ins) < 0) throw py::error_already_set();
    return true;
  });
  return out;
}

py::object future_contracts(State* st, PyObject* self, PyObject* underlying, PyObject* date) {
  // The day's midnight: a date taken from a clock carries microseconds,
  // which would put midnight of a de-listing day after the contract's last
  // moment.
  py::object replace = attr(date, name(st, N_replace));
  py::object zero = py::int_(0);
  PyObject* argv[4] = {zero.ptr(), zero.ptr(), zero.ptr(), zero.ptr()};
  py::object kw =
      tv::steal(PyTuple_Pack(4, name(st, N_hour), name(st, N_minute), name(st, N_second), name(st, N_microsecond)));
  py::object day = tv::steal(PyObject_Vectorcall(replace.ptr(), argv, 0, kw.ptr()));

  std::vector<py::object> futures;
  py::object table = attr(self, name(st, N__instruments));
  each_value(st, table.ptr(), [&](PyObject* key, PyObject* ins) {
    if (!eq(attr(ins, name(st, N_type)).ptr(), name(st, N_Future))) return true;
    if (!eq(attr(ins, name(st, N_underlying_symbol)).ptr(), underlying)) return true;
    if (ends_with(key, "88") || ends_with(key, "99")) return true;
    futures.push_back(py::reinterpret_borrow<py::object>(ins));
    return true;
  });
  py::list out;
  for (py::object& ins : futures) {
    py::object listed = attr(ins.ptr(), name(st, N_listed_date));
    if (!le(listed.ptr(), day.ptr())) continue;
    py::object delisted = attr(ins.ptr(), name(st, N_de_listed_date));
    if (!le(day.ptr(), delisted.ptr())) continue;
    py::object oid = attr(ins.ptr(), name(st, N_order_book_id));
    if (PyList_Append(out.ptr(), oid.ptr()) < 0) throw py::error_already_set();
  }
  if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
  return out;
}

}  // namespace

PYBIND11_MODULE(harnova, m) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  m.doc() = "InstrumentMixin: instrument lookup by id or symbol, sector, industry, listing day and underlying.";
  m.attr("six") = py::module_::import("six");

  py::object statemod = tv::steal(PyModule_Create(&kStateDef));
  State* st = state_of(statemod.ptr());
  for (int i = 0; i < N_COUNT; ++i) st->names[i] = tv::interned(kNames[i]).release().ptr();
  g_state.set(st);
  py::object sm = statemod;  // held by the methods below, which keep the state alive

  tv::ClassBuilder cls(kModule, "InstrumentMixin", py::tuple());
  cls.method(
      "__init__", {"self", "instruments"}, [sm](tv::Call& c) { construct(state_of(sm.ptr()), c[0].ptr(), c[1].ptr()); },
      "Index the Instruments by order_book_id (the last of an id wins) and by symbol.");
  cls.method(
      "sector", {"self", "code"},
      [sm](tv::Call& c) { return stocks_with(state_of(sm.ptr()), c[0].ptr(), N_sector_code, c[1].ptr()); },
      "The order_book_ids of the stocks whose sector_code equals code.");
  cls.method(
      "industry", {"self", "code"},
      [sm](tv::Call& c) { return stocks_with(state_of(sm.ptr()), c[0].ptr(), N_industry_code, c[1].ptr()); },
      "The order_book_ids of the stocks whose industry_code equals code.");
  cls.method(
      "all_instruments", {"self", "types", {"dt", py::none()}},
      [sm](tv::Call& c) { return all_instruments(state_of(sm.ptr()), c[0].ptr(), c[1].ptr(), c[2].ptr()); },
      "The Instruments of the given types (None: all) listed on dt's day (None: any day).");
  // the lookups take their place now and become method descriptors below
  cls.attr("_instrument", py::none());
  cls.attr("instruments", py::none());
  cls.method(
      "get_future_contracts", {"self", "underlying", "date"},
      [sm](tv::Call& c) { return future_contracts(state_of(sm.ptr()), c[0].ptr(), c[1].ptr(), c[2].ptr()); },
      "The order_book_ids, ascending, of the underlying's contracts live on date's day\n"
      "(the continuous 88 and 99 codes left out).");
  py::object klass = cls.build();
  for (PyMethodDef* def : {&kInstrumentDef, &kInstrumentsDef}) {
    py::object descr = tv::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(klass.ptr()), def));
    if (PyObject_SetAttrString(klass.ptr(), def->ml_name, descr.ptr()) < 0) throw py::error_already_set();
  }
  st->instrument = py::object(klass.attr("__dict__")["_instrument"]).release().ptr();
  m.attr("InstrumentMixin") = klass;
}
