// BaseDataSource: the daily data source over one bundle directory. It opens
// every table of the bundle through its store, memoises each instrument's bar
// array, and answers the host's data proxy: one day's bar, history windows
// with price adjustment, the data range and the calendar, corporate-action
// and reference queries.
//
// history_bars and get_bar run for every instrument on every bar of a run.
// On a warm memo their whole answer is native: the day is found by binary
// search over the memoised array's bar-time column (kernels/window_kernel),
// the window is a view of the memoised rows, one field a view of its column,
// and adjustment reads the ex-cum factor rows straight from the factor
// store's in-memory table and scales through kernels/adjust_kernel, as
// adjust_bars does. Every member the class reads through `self`
// (_all_day_bars_of, _filtered_day_bars, _are_fields_valid,
// get_ex_cum_factor, get_bar, INSTRUMENT_TYPE_MAP) and every module name it
// reads at call time (convert_date_to_int, adjust_bars,
// FIELDS_REQUIRE_ADJUSTMENT, ...) is looked up at each call; the native
// shortcuts run only while those are the originals, so a subclass or a
// replaced module attribute is called exactly as Python would call it.
//
// The memoised arrays are read-only, and so are the windows and records cut
// from them; adjusted windows are new arrays. A stock's traded-rows array
// shares the all-rows array's storage when no row was filtered out.
#include <pybind11/pybind11.h>
#include <numpy/arrayobject.h>
#include <datetime.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernels/adjust_kernel.hpp"
#include "kernels/window_kernel.hpp"
#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/bundle_table.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/modattr.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/npy_column.hpp"
#include "toolkit/npy_window.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pydate_read.hpp"
#include "toolkit/pyimport.hpp"
#include "toolkit/pyops.hpp"
#include "toolkit/pyref.hpp"
#include "toolkit/statemod.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;
namespace num = tv::num;
namespace ak = tv::adjust;
namespace win = tv::window;

namespace {

const char* const kModule = "talvery.data.quendor";

using tv::Ref;

// ------------------------------------------------------------ module state

// clang-format off
#define TV_NAMES(X) \
  X(_all_day_bars_of) X(_filtered_day_bars) X(_are_fields_valid) X(get_ex_cum_factor) X(get_bar) \
  X(_ex_cum_factor) X(get_factors) X(_index) X(_table) X(type) X(order_book_id) X(datetime) X(volume) \
  X(start_date) X(ex_cum_factor) X(settlement) X(convert_date_to_int) X(adjust_bars) \
  X(FIELDS_REQUIRE_ADJUSTMENT) X(np) X(uint64) X(nan) X(searchsorted) X(side) X(right) X(dtype) \
  X(names)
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

enum Text { T_CS, T_Future, T_INDX, T_none, T_pre, T_1d, T_COUNT };
const char* const kTexts[T_COUNT] = {"CS", "Future", "INDX", "none", "pre", "1d"};

// Parameters of the hot methods after `self`.
const char* const kGetBarParams[] = {"instrument", "dt", "frequency"};
const char* const kSettleParams[] = {"instrument", "date"};
const char* const kHistoryParams[] = {"instrument",     "bar_count",   "frequency",   "fields",     "dt",
                                      "skip_suspended", "include_now", "adjust_type", "adjust_orig"};

struct State {
  PyObject* module_dict;  // talvery.data.quendor's globals
  PyObject* adjust_dict;  // talvery.data.adjust's globals (adjust_bars reads convert_date_to_int there)
  PyObject* names[N_COUNT];
  PyObject* texts[T_COUNT];
  PyObject* kinds;  // price field name -> 1, "volume" -> 2: what adjustment does to a field
  PyObject* get_bar_keys[3];
  PyObject* settle_keys[2];
  PyObject* history_keys[9];
  // The originals the native shortcuts stand in for, compared by identity.
  PyObject* convert_date_to_int;  // talvery.utils.nuvaret's
  PyObject* adjust_bars;          // talvery.data.adjust's
  PyObject* factor_store_type;    // SimpleFactorStore
  PyObject* get_factors;          // SimpleFactorStore.get_factors
  PyObject* get_ex_cum_factor;    // BaseDataSource's own members, as its class dict holds them
  PyObject* are_fields_valid;     // the staticmethod
  PyObject* get_bar;              // the instance method over the builtin
  PyObject* memo[2];              // the two lru_cache wrappers, _all_day_bars_of and _filtered_day_bars
  PyObject* memo_args;            // (self, instrument) handed to a memo; reused while no one else holds it
  struct Layouts* layouts;        // record layouts of the memoised arrays (owned)
};

template <typename F>
void each_ref(State* s, F&& f) {
  PyObject** singles[] = {&s->module_dict,      &s->adjust_dict,       &s->kinds,       &s->convert_date_to_int,
                          &s->adjust_bars,      &s->factor_store_type, &s->get_factors, &s->get_ex_cum_factor,
                          &s->are_fields_valid, &s->get_bar,           &s->memo[0],     &s->memo[1],
                          &s->memo_args};
  for (PyObject** p : singles) f(p);
  for (auto& n : s->names) f(&n);
  for (auto& n : s->texts) f(&n);
  for (auto& n : s->get_bar_keys) f(&n);
  for (auto& n : s->settle_keys) f(&n);
  for (auto& n : s->history_keys) f(&n);
}

int state_traverse(PyObject* m, visitproc visit, void* arg) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (!s) return 0;
  int r = 0;
  each_ref(s, [&](PyObject** p) {
    if (!r && *p) r = visit(*p, arg);
  });
  return r;
}

void drop_layouts(State* s);

int state_clear(PyObject* m) {
  State* s = static_cast<State*>(PyModule_GetState(m));
  if (!s) return 0;
  drop_layouts(s);
  each_ref(s, [](PyObject** p) { Py_CLEAR(*p); });
  return 0;
}

// The hot methods are method descriptors of the class, called with the
// instance alone, so they reach the module's state through this pointer;
// null once the state is freed.
tv::LiveState<State> g_state{"talvery.data.quendor"};

void state_free(void* m) {
  state_clear(static_cast<PyObject*>(m));
  g_state.forget(PyModule_GetState(static_cast<PyObject*>(m)));
}

inline State* live_state() { return g_state.get(); }

PyModuleDef kStateDef =
    tv::state_module_def<State>("talvery.data.quendor._state", state_traverse, state_clear, state_free);

inline State* state_of(PyObject* statemod) { return static_cast<State*>(PyModule_GetState(statemod)); }

inline PyObject* name(State* st, Name n) { return st->names[n]; }

// A module-level name of talvery.data.quendor (borrowed), read at each use
// as the module's own code reads it.
PyObject* global(State* st, Name n) {
  PyObject* v = tv::capi::global(st->module_dict, st->names[n]);
  if (!v) throw py::error_already_set();
  return v;
}

py::object attr(PyObject* obj, PyObject* n) { return tv::steal(PyObject_GetAttr(obj, n)); }

// obj.<n> for the plain instance attributes read on every window (an
// instrument's type and id, the source's stores).
py::object field(PyObject* obj, PyObject* n) { return tv::steal(tv::instance_attr(obj, n)); }

py::object call(PyObject* fn, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t k = 0;
  for (PyObject* a : args) argv[k++] = a;
  return tv::steal(PyObject_Vectorcall(fn, argv, k, nullptr));
}

// obj.<n>(args...), the method found as Python finds it.
py::object call_method(PyObject* obj, PyObject* n, std::initializer_list<PyObject*> args) {
  PyObject* argv[8];
  std::size_t k = 0;
  argv[k++] = obj;
  for (PyObject* a : args) argv[k++] = a;
  return tv::steal(PyObject_VectorcallMethod(n, argv, k, nullptr));
}

bool truth(PyObject* v) { return tv::truthy(v); }

// a == b for a text constant `b`.
bool equals(PyObject* a, PyObject* b) { return tv::equals(a, b); }

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// The instance dictionary of `obj` (a new reference).
py::object instance_dict(PyObject* obj) { return tv::steal(PyObject_GenericGetDict(obj, nullptr)); }

// Whether `obj.<n>` finds `original` in the class, as the default attribute
// lookup does: no __getattribute__ of its own, the class member itself, and
// no entry of the instance dictionary `dict` in front of it (the members
// checked are functions and static methods, which an instance entry shadows).
bool own_member(PyObject* obj, PyObject* n, PyObject* original, py::handle dict) {
  if (Py_TYPE(obj)->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(Py_TYPE(obj), n) != original) return false;
  if (PyDict_GetItemWithError(dict.ptr(), n)) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

// self.<memo>(instrument). For the class's own memo the wrapper is called
// directly, with an argument tuple kept for the next call when the memo did
// not keep it (a hit keeps no key; a miss stores the tuple as its key, and
// then a new one is made).
py::object call_memo(State* st, PyObject* self, py::handle self_dict, int which, PyObject* instrument) {
  PyObject* n = st->names[which == 0 ? N__all_day_bars_of : N__filtered_day_bars];
  PyObject* wrapper = st->memo[which];
  if (!wrapper || !own_member(self, n, wrapper, self_dict)) return call_method(self, n, {instrument});
  PyObject* args = st->memo_args;
#if PY_VERSION_HEX >= 0x030E0000
  // a tuple keeps its hash from 3.14 on: refilling one would key the memo wrongly
  args = nullptr;
#endif
  if (args && Py_REFCNT(args) == 1) {
    st->memo_args = nullptr;  // in use: a call made meanwhile makes its own
    PyObject* a0 = PyTuple_GET_ITEM(args, 0);
    PyObject* a1 = PyTuple_GET_ITEM(args, 1);
    PyTuple_SET_ITEM(args, 0, Py_NewRef(self));
    PyTuple_SET_ITEM(args, 1, Py_NewRef(instrument));
    Py_DECREF(a0);
    Py_DECREF(a1);
    // the collector stops tracking a tuple of (None, None); it holds objects again
    if (!PyObject_GC_IsTracked(args)) PyObject_GC_Track(args);
  } else {
    args = PyTuple_Pack(2, self, instrument);
    if (!args) throw py::error_already_set();
  }
  PyObject* out = PyObject_Call(wrapper, args, nullptr);
  if (Py_REFCNT(args) == 1 && !st->memo_args) {
    // keep it, holding nothing of this call
    PyObject* a0 = PyTuple_GET_ITEM(args, 0);
    PyObject* a1 = PyTuple_GET_ITEM(args, 1);
    PyTuple_SET_ITEM(args, 0, Py_NewRef(Py_None));
    PyTuple_SET_ITEM(args, 1, Py_NewRef(Py_None));
    Py_DECREF(a0);
    Py_DECREF(a1);
    st->memo_args = args;
  } else {
    Py_DECREF(args);
  }
  return tv::steal(out);
}

// `if frequency != '1d': raise NotImplementedError`
void require_daily(State* st, PyObject* frequency) {
  bool other;
  if (PyUnicode_CheckExact(frequency)) {
    other = PyUnicode_Compare(frequency, st->texts[T_1d]) != 0;
  } else {
    int r = PyObject_RichCompareBool(frequency, st->texts[T_1d], Py_NE);
    if (r < 0) throw py::error_already_set();
    other = r != 0;
  }
  if (other) not_implemented();
}

// ------------------------------------------------------------ bar times

// The integer of a day that convert_date_to_int gives, read from the value
// itself when it is an exact date or datetime and `convert` is nuvaret's.
py::object date_int(State* st, PyObject* convert, PyObject* dt, unsigned long long* native, bool* have_native) {
  *have_native = false;
  if (convert == st->convert_date_to_int) {
    long long d = 0;
    if (tv::pydate::exact_date_int(dt, PyDateTimeAPI->DateType, PyDateTimeAPI->DateTimeType, &d)) {
      *native = static_cast<unsigned long long>(d) * 1000000ULL;
      *have_native = true;
      return py::object();
    }
  }
  return call(convert, {dt});
}

// np.uint64(convert_date_to_int(dt)), as a machine integer.
unsigned long long bar_time(State* st, PyObject* dt) {
  unsigned long long key = 0;
  bool native = false;
  py::object value = date_int(st, global(st, N_convert_date_to_int), dt, &key, &native);
  if (native) return key;
  if (PyLong_CheckExact(value.ptr())) {
    key = PyLong_AsUnsignedLongLong(value.ptr());
    if (!(key == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return key;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();  // numpy's own error follows
  }
  PyObject* np = global(st, N_np);
  py::object as_u64 = call(attr(np, name(st, N_uint64)).ptr(), {value.ptr()});
  py::object index = tv::steal(PyNumber_Index(as_u64.ptr()));
  key = PyLong_AsUnsignedLongLong(index.ptr());
  if (key == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return key;
}

// np.uint64(key)
py::object numpy_key(State* st, unsigned long long key) {
  py::object k = tv::steal(PyLong_FromUnsignedLongLong(key));
  return call(attr(global(st, N_np), name(st, N_uint64)).ptr(), {k.ptr()});
}

// ------------------------------------------------------------ record layouts

enum Kind { K_plain = 0, K_price = 1, K_volume = 2 };

// What adjustment does to the field `key`: scale a price, divide the volume, nothing else.
Kind kind_of(State* st, PyObject* key) {
  if (!PyUnicode_Check(key)) return K_plain;
  PyObject* k = PyDict_GetItemWithError(st->kinds, key);
  if (!k) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return K_plain;
  }
  return static_cast<Kind>(PyLong_AsLong(k));
}

// One field of a record type.
struct FieldInfo {
  PyObject* name = nullptr;  // the name, interned; owned
  Py_ssize_t offset = 0;
  PyArray_Descr* descr = nullptr;  // the field's dtype, alive while the record type is
  std::optional<num::Type> type;   // a plain number type, or nothing
  bool subarray = false;
  Kind kind = K_plain;
};

// What the native paths need of a memoised array's record type, worked out
// once per array: its fields in order with their offsets and types, and the
// raw record type its copies are allocated as. The memoised arrays' field
// names are not interned, so looking a field up in the dtype on every window
// compares texts; the interned copies here match a caller's literal by
// identity.
struct Layout {
  PyArray_Descr* descr = nullptr;  // owned: the record type the layout is of
  PyObject* array = nullptr;       // owned weak reference to the array it was made for
  PyArray_Descr* raw = nullptr;    // owned
  std::vector<FieldInfo> fields;
  int datetime = -1, volume = -1;
  bool scalable = true;  // every price and volume field is a float32 or float64

  Layout() = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() {
    for (auto& sub : subsets) {
      for (PyObject* n : sub->names) Py_XDECREF(n);
      Py_XDECREF(sub->descr);
      Py_XDECREF(sub->raw);
    }
    for (FieldInfo& f : fields) Py_XDECREF(f.name);
    Py_XDECREF(array);
    Py_XDECREF(raw);
    Py_XDECREF(descr);
  }

  // The field named by the exact str `key`.
  const FieldInfo* find(PyObject* key) const {
    for (const FieldInfo& f : fields)
      if (f.name == key) return &f;
    for (const FieldInfo& f : fields)
      if (equals(f.name, key)) return &f;
    return nullptr;
  }

  // The selection bars[names] of a list of names, as numpy makes it.
  struct Subset {
    std::vector<PyObject*> names;          // owned
    PyArray_Descr* descr = nullptr;        // owned: the record type numpy gives the selection
    PyArray_Descr* raw = nullptr;          // owned
    std::vector<const FieldInfo*> scaled;  // its price and volume fields
    bool scalable = true;
  };
  mutable std::vector<std::unique_ptr<Subset>> subsets;  // the lists asked for, few in any run

  const Subset* subset(PyObject* list) const {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (const auto& sub : subsets) {
      if (static_cast<Py_ssize_t>(sub->names.size()) != n) continue;
      bool same = true;
      for (Py_ssize_t i = 0; i < n && same; ++i) {
        PyObject* k = PyList_GET_ITEM(list, i);
        same = k == sub->names[static_cast<std::size_t>(i)] ||
               (PyUnicode_CheckExact(k) && equals(k, sub->names[static_cast<std::size_t>(i)]));
      }
      if (same) return sub.get();
    }
    return nullptr;
  }
};

// Layouts by array. An entry lives while its array does: a dead array's
// entry is dropped when its address is met again, or in a sweep.
struct Layouts {
  std::unordered_map<PyObject*, std::unique_ptr<Layout>> by_array;
  std::size_t sweep_at = 1024;
};

bool refers_to(PyObject* weak, PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weak, &target) < 0) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(target);
  return target == obj;
#else
  return PyWeakref_GET_OBJECT(weak) == obj;
#endif
}

std::unique_ptr<Layout> make_layout(State* st, PyArrayObject* a) {
  PyArray_Descr* d = PyArray_DESCR(a);
  PyObject* names = PyDataType_NAMES(d);
  PyObject* fields = PyDataType_FIELDS(d);
  if (!names || !PyTuple_Check(names) || !fields || !PyDict_Check(fields)) return nullptr;
  auto L = std::make_unique<Layout>();
  L->array = PyWeakref_NewRef(reinterpret_cast<PyObject*>(a), nullptr);
  if (!L->array) throw py::error_already_set();
  Py_INCREF(d);
  L->descr = d;
  L->raw = tv::npywin::raw_record_type(d);
  if (!L->raw) throw py::error_already_set();
  const Py_ssize_t itemsize = static_cast<Py_ssize_t>(PyDataType_ELSIZE(d));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* n = PyTuple_GET_ITEM(names, i);
    PyObject* entry = PyDict_GetItemWithError(fields, n);
    if (!entry || !PyUnicode_CheckExact(n)) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)))
      return nullptr;
    FieldInfo f;
    f.descr = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
    f.offset = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (f.offset == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (f.offset < 0 || f.offset + static_cast<Py_ssize_t>(PyDataType_ELSIZE(f.descr)) > itemsize) return nullptr;
    f.subarray = PyDataType_HASSUBARRAY(f.descr);
    f.type = tv::npycol::type_of(f.descr);
    f.kind = kind_of(st, n);
    f.name = Py_NewRef(n);
    PyUnicode_InternInPlace(&f.name);
    if (f.kind != K_plain && (!f.type || !num::is_float(*f.type))) L->scalable = false;
    int pos = static_cast<int>(L->fields.size());
    if (PyUnicode_Compare(n, name(st, N_datetime)) == 0) L->datetime = pos;
    if (f.kind == K_volume) L->volume = pos;
    L->fields.push_back(f);
  }
  return L;
}

// The layout of a one-dimensional record array, made on first sight; null
// for a record type the native paths do not read.
const Layout* layout_for(State* st, PyArrayObject* a) {
  Layouts& cache = *st->layouts;
  PyObject* key = reinterpret_cast<PyObject*>(a);
  auto it = cache.by_array.find(key);
  if (it != cache.by_array.end()) {
    const Layout& L = *it->second;
    if (refers_to(L.array, key) && L.descr == PyArray_DESCR(a)) return &L;
    cache.by_array.erase(it);
  }
  if (cache.by_array.size() >= cache.sweep_at) {
    for (auto i = cache.by_array.begin(); i != cache.by_array.end();) {
      if (refers_to(i->second->array, i->first))
        ++i;
      else
        i = cache.by_array.erase(i);
    }
    cache.sweep_at = std::max<std::size_t>(1024, 2 * cache.by_array.size());
  }
  std::unique_ptr<Layout> L = make_layout(st, a);
  if (!L) return nullptr;
  const Layout* out = L.get();
  cache.by_array[key] = std::move(L);
  return out;
}

void drop_layouts(State* s) {
  delete s->layouts;
  s->layouts = nullptr;
}

// Remembers numpy's selection `sel` = bars[list] of a list of exact str
// names, so later windows select the same fields without numpy; nothing
// when the selection is not a plain view of the same records.
const Layout::Subset* remember_subset(const Layout& L, PyObject* list, PyObject* sel) {
  constexpr std::size_t kMaxSubsets = 16;
  if (L.subsets.size() >= kMaxSubsets || !PyArray_CheckExact(sel)) return nullptr;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(sel);
  PyArray_Descr* d = PyArray_DESCR(a);
  if (PyArray_NDIM(a) != 1 || PyDataType_ELSIZE(d) != PyDataType_ELSIZE(L.descr) || PyDataType_REFCHK(d))
    return nullptr;
  PyObject* names = PyDataType_NAMES(d);
  PyObject* fields = PyDataType_FIELDS(d);
  if (!names || !PyTuple_Check(names) || !fields || !PyDict_Check(fields) ||
      PyTuple_GET_SIZE(names) != PyList_GET_SIZE(list))
    return nullptr;
  auto sub = std::make_unique<Layout::Subset>();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* n = PyTuple_GET_ITEM(names, i);
    const FieldInfo* f = PyUnicode_CheckExact(n) ? L.find(n) : nullptr;
    PyObject* entry = PyDict_GetItemWithError(fields, n);
    if (!f || !entry || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) {
      PyErr_Clear();
      return nullptr;
    }
    Py_ssize_t off = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
    if (off != f->offset) {
      PyErr_Clear();
      return nullptr;
    }
    if (f->kind == K_plain) continue;
    sub->scaled.push_back(f);
    if (f->subarray || !f->type || !num::is_float(*f->type)) sub->scalable = false;
  }
  sub->raw = tv::npywin::raw_record_type(d);
  if (!sub->raw) throw py::error_already_set();
  Py_INCREF(d);
  sub->descr = d;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* k = Py_NewRef(PyList_GET_ITEM(list, i));
    PyUnicode_InternInPlace(&k);
    sub->names.push_back(k);
  }
  L.subsets.push_back(std::move(sub));
  return L.subsets.back().get();
}

// A non-empty list of exact str names (numpy takes an empty list for an
// index of no rows).
bool name_list(PyObject* fields) {
  if (!PyList_CheckExact(fields) || PyList_GET_SIZE(fields) == 0) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i)
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(fields, i))) return false;
  return true;
}

// ------------------------------------------------------------ memoised arrays

// A memoised bar array the native paths read: a one-dimensional ndarray of
// records with an integer `datetime` field.
struct Bars {
  PyArrayObject* a = nullptr;
  const Layout* layout = nullptr;
  num::Column dates;
  std::size_t size() const { return dates.size; }

  num::Column column(const FieldInfo& f) const {
    num::Column c;
    c.data = PyArray_BYTES(a) + f.offset;
    c.stride = PyArray_STRIDE(a, 0);
    c.size = static_cast<std::size_t>(PyArray_DIM(a, 0));
    c.type = *f.type;
    return c;
  }
};

bool native_bars(State* st, PyObject* obj, Bars* out) {
  if (!PyArray_CheckExact(obj)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != 1 || !PyDataType_HASFIELDS(PyArray_DESCR(a))) return false;
  const Layout* L = layout_for(st, a);
  if (!L || L->datetime < 0) return false;
  const FieldInfo& f = L->fields[static_cast<std::size_t>(L->datetime)];
  if (f.subarray || !f.type || !num::is_integer(*f.type)) return false;
  out->a = a;
  out->layout = L;
  out->dates = out->column(f);
  return true;
}

// A native window: rows [begin, begin + n) of a memoised array.
struct Window {
  Bars bars;
  std::size_t begin = 0, n = 0;
  py::object view;  // bars[begin:begin + n], made on first use

  PyArrayObject* a() const { return bars.a; }
  const Layout& layout() const { return *bars.layout; }
  PyObject* rows() {
    if (!view) view = tv::steal(tv::npywin::rows(bars.a, static_cast<npy_intp>(begin), static_cast<npy_intp>(n)));
    return view.ptr();
  }
  num::Column column(const FieldInfo& f) const { return tv::npywin::sub_column(bars.column(f), begin, n); }

  // The window's rows seen through the record type of a field selection.
  py::object select(const Layout::Subset& sub) const {
    npy_intp stride = PyArray_STRIDE(bars.a, 0);
    return tv::steal(tv::npywin::view(bars.a, sub.descr, PyArray_BYTES(bars.a) + static_cast<npy_intp>(begin) * stride,
                                      static_cast<npy_intp>(n), stride));
  }

  // window[list], numpy's selection the first time a list is asked for and
  // the remembered record type afterwards; also gives the subset, if any.
  py::object select(PyObject* list, const Layout::Subset** out) {
    *out = nullptr;
    if (name_list(list)) {
      if (const Layout::Subset* sub = layout().subset(list)) {
        *out = sub;
        return select(*sub);
      }
    }
    py::object sel = tv::steal(PyObject_GetItem(rows(), list));
    if (name_list(list)) *out = remember_subset(layout(), list, sel.ptr());
    return sel;
  }
};

void set_readonly(PyObject* obj) {
  if (PyArray_Check(obj)) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(obj), NPY_ARRAY_WRITEABLE);
}

// window[fields] where fields is None or anything numpy indexes by.
py::object unadjusted(Window& w, PyObject* fields) {
  if (fields == Py_None) return py::reinterpret_borrow<py::object>(w.rows());
  if (PyUnicode_CheckExact(fields)) {
    if (const FieldInfo* f = w.layout().find(fields)) {
      if (!f->subarray)
        return tv::steal(tv::npywin::field_rows(w.a(), f->descr, f->offset, static_cast<npy_intp>(w.begin),
                                                static_cast<npy_intp>(w.n)));
    }
  }
  const Layout::Subset* sub;
  return w.select(fields, &sub);
}

// ------------------------------------------------------------ window adjustment

// The ex-cum factor rows of an instrument, read from the factor store's table.
struct Factors {
  num::Column dates, factors;
};

enum class Found { None, Rows, Call };  // no rows; columns read; ask the store through Python

// What self.get_ex_cum_factor(order_book_id) would give, when the method and
// the store are the originals: the rows of the store's in-memory table that
// its row map gives, read as two columns. Found::Call when anything is not
// as the store itself keeps it.
Found factor_rows(State* st, PyObject* self, PyObject* oid, Factors* out) {
  py::object store = field(self, name(st, N__ex_cum_factor));
  if (reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())) != st->factor_store_type) return Found::Call;
  py::object dict = instance_dict(store.ptr());
  if (!own_member(store.ptr(), name(st, N_get_factors), st->get_factors, dict)) return Found::Call;
  PyObject* index = PyDict_GetItemWithError(dict.ptr(), name(st, N__index));
  PyObject* table = index ? PyDict_GetItemWithError(dict.ptr(), name(st, N__table)) : nullptr;
  if (!table) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return Found::Call;
  }
  if (!PyDict_CheckExact(index) || !PyArray_CheckExact(table)) return Found::Call;
  PyArrayObject* t = reinterpret_cast<PyArrayObject*>(table);
  if (PyArray_NDIM(t) != 1) return Found::Call;
  PyObject *s = nullptr, *e = nullptr;
  int found = tv::bundle::lookup_rows(index, oid, &s, &e);
  if (found < 0) {
    // the store takes a KeyError anywhere on the way for no rows
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return Found::None;
  }
  if (found == 0) return Found::None;
  Ref sr(s), er(e);
  Py_ssize_t lo, hi;
  if (!tv::bundle::slice_bounds(s, e, PyArray_DIM(t, 0), &lo, &hi)) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return Found::Call;
  }
  if (!PyDataType_HASFIELDS(PyArray_DESCR(t))) return Found::Call;
  const Layout* L = layout_for(st, t);
  const FieldInfo* dates = L ? L->find(name(st, N_start_date)) : nullptr;
  const FieldInfo* factors = L ? L->find(name(st, N_ex_cum_factor)) : nullptr;
  if (!dates || !factors || dates->subarray || factors->subarray || !dates->type || !factors->type ||
      !num::is_integer(*dates->type) || !num::is_float(*factors->type))
    return Found::Call;
  Bars table_rows;
  table_rows.a = t;
  std::size_t n = static_cast<std::size_t>(hi - lo);
  out->dates = tv::npywin::sub_column(table_rows.column(*dates), static_cast<std::size_t>(lo), n);
  out->factors = tv::npywin::sub_column(table_rows.column(*factors), static_cast<std::size_t>(lo), n);
  return Found::Rows;
}

// Every price or volume field of `descr` (a selection of the bars' fields)
// is a float32 or float64, which the kernel scales in place.
bool scalable_in_place(State* st, PyArray_Descr* descr) {
  PyObject* names = PyDataType_NAMES(descr);
  if (!names || !PyTuple_Check(names)) return true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* key = PyTuple_GET_ITEM(names, i);
    if (kind_of(st, key) == K_plain) continue;
    PyArray_Descr* fd;
    Py_ssize_t off;
    if (!tv::npycol::field_of(descr, key, &fd, &off)) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    auto t = tv::npycol::type_of(fd);
    if (!t || !num::is_float(*t)) return false;
  }
  return true;
}

struct Ratios {
  num::Type type = num::Type::F64;
  std::vector<float> r32, i32;
  std::vector<double> r64, i64;
  bool inverted = false;

  const void* data(bool inverse) {
    if (inverse && !inverted) {
      if (type == num::Type::F32) {
        i32 = r32;
        ak::invert(i32);
      } else {
        i64 = r64;
        ak::invert(i64);
      }
      inverted = true;
    }
    if (type == num::Type::F32) return inverse ? i32.data() : r32.data();
    return inverse ? i64.data() : r64.data();
  }

  // field *= ratio (or 1 / ratio), in the field's own float type.
  void scale(const num::MutColumn& field, bool inverse) {
    bool done = type == num::Type::F32 ? ak::scale_in_place(field, static_cast<const float*>(data(inverse)))
                                       : ak::scale_in_place(field, static_cast<const double*>(data(inverse)));
    if (!done) throw std::logic_error("adjusted field of an unexpected type");
  }
};

// The base factor of adjust_bars: the factor in force on adjust_orig's day
// for "pre" (through talvery.data.adjust's convert_date_to_int, as
// adjust_bars reads it), else 1.
double base_factor(State* st, const Factors& f, PyObject* adjust_type, PyObject* adjust_orig) {
  if (!equals(adjust_type, st->texts[T_pre])) return 1.0;
  PyObject* conv = PyDict_GetItemWithError(st->adjust_dict, name(st, N_convert_date_to_int));
  if (!conv) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'convert_date_to_int' is not defined");
    throw py::error_already_set();
  }
  Ref hold(Py_NewRef(conv));
  unsigned long long key = 0;
  bool native = false;
  py::object value = date_int(st, conv, adjust_orig, &key, &native);
  if (!native) {
    py::object index = tv::steal(PyNumber_Index(value.ptr()));
    key = PyLong_AsUnsignedLongLong(index.ptr());
    if (key == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  }
  return ak::factor_for(f.dates, f.factors, static_cast<ak::Key>(key));
}

// A new array of the column `field` scaled by the ratios (or their inverse).
py::object scaled_field(const num::Column& field, Ratios& r, bool inverse) {
  num::Type out_type;
  ak::promoted(field.type, r.type, out_type);
  npy_intp n = static_cast<npy_intp>(field.size);
  py::object out = tv::steal(PyArray_SimpleNew(1, &n, out_type == num::Type::F32 ? NPY_FLOAT : NPY_DOUBLE));
  void* dst = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr()));
  bool done = r.type == num::Type::F32
                  ? ak::scale_into(field, static_cast<const float*>(r.data(inverse)), dst, out_type)
                  : ak::scale_into(field, static_cast<const double*>(r.data(inverse)), dst, out_type);
  if (!done) throw std::logic_error("adjusted field of an unexpected type");
  return out;
}

num::MutColumn mut_column(PyArrayObject* a, const FieldInfo& f) {
  num::MutColumn c;
  c.data = PyArray_BYTES(a) + f.offset;
  c.stride = PyArray_STRIDE(a, 0);
  c.size = static_cast<std::size_t>(PyArray_DIM(a, 0));
  c.type = *f.type;
  return c;
}

// adjust_bars(window, factors, fields, adjust_type, adjust_orig), computed
// here when every column it scales is of a type the kernel handles; nothing
// (and nothing done) otherwise, and the caller asks adjust_bars itself.
std::optional<py::object> adjust_native(State* st, Window& w, const Factors& f, PyObject* fields, PyObject* adjust_type,
                                        PyObject* adjust_orig) {
  if (w.n == 0 || f.dates.size == 0) return unadjusted(w, fields);
  // What would be scaled, checked before anything is computed.
  const FieldInfo* one = nullptr;
  py::object source;                       // the records of a list of fields, copied and scaled
  const Layout::Subset* subset = nullptr;  // their remembered record type
  const bool text = PyUnicode_Check(fields);
  const Kind text_kind = text ? kind_of(st, fields) : K_plain;
  if (text) {
    if (text_kind != K_plain) {
      if (!PyUnicode_CheckExact(fields)) return std::nullopt;
      one = w.layout().find(fields);
      num::Type r;
      if (!one || one->subarray || !one->type || !ak::promoted(*one->type, f.factors.type, r)) return std::nullopt;
    }
  } else if (fields == Py_None) {
    if (!w.layout().scalable) return std::nullopt;
  } else {
    // a list: its record type is remembered from the first time it was
    // asked for, and then the records are copied from the window itself
    const Layout::Subset* sub = name_list(fields) ? w.layout().subset(fields) : nullptr;
    if (!sub) {
      try {
        source = w.select(fields, &sub);
      } catch (py::error_already_set& e) {
        // adjust_bars reports this after its own checks: let it
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
      }
    }
    if (sub) {
      if (!sub->scalable) return std::nullopt;
      subset = sub;
    } else {
      PyObject* sel = source.ptr();
      // (a selection of other rows than the window's, as an empty list
      // gives, is adjust_bars' to refuse)
      if (!PyArray_CheckExact(sel) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(sel)) != 1 ||
          PyArray_DIM(reinterpret_cast<PyArrayObject*>(sel), 0) != static_cast<npy_intp>(w.n) ||
          !scalable_in_place(st, PyArray_DESCR(reinterpret_cast<PyArrayObject*>(sel))))
        return std::nullopt;
    }
  }

  double base = base_factor(st, f, adjust_type, adjust_orig);
  num::Column bar_dates = tv::npywin::sub_column(w.bars.dates, w.begin, w.n);
  if (ak::factor_for(f.dates, f.factors, ak::key_at(bar_dates, 0)) == base &&
      ak::factor_for(f.dates, f.factors, ak::key_at(bar_dates, bar_dates.size - 1)) == base) {
    if (source) return source;
    if (subset) return w.select(*subset);
    return unadjusted(w, fields);
  }
  Ratios r;
  r.type = f.factors.type;
  if (r.type == num::Type::F32)
    ak::ratios_f32(f.dates, f.factors, bar_dates, base, r.r32);
  else
    ak::ratios_f64(f.dates, f.factors, bar_dates, base, r.r64);

  if (text) {
    if (one) return scaled_field(w.column(*one), r, text_kind == K_volume);
    return tv::steal(PyObject_GetItem(w.rows(), fields));
  }
  if (!source || subset) {
    // The window's records, copied whole as adjust_bars copies them, under
    // the record type of the bars or of the selection.
    PyArray_Descr* d = subset ? subset->descr : w.layout().descr;
    PyArray_Descr* raw = subset ? subset->raw : w.layout().raw;
    npy_intp n = static_cast<npy_intp>(w.n);
    py::object result = tv::steal(tv::npywin::empty_records(d, raw, n));
    PyArrayObject* res = reinterpret_cast<PyArrayObject*>(result.ptr());
    const std::size_t size = static_cast<std::size_t>(PyDataType_ELSIZE(d));
    const npy_intp stride = PyArray_STRIDE(w.a(), 0);
    const char* from = PyArray_BYTES(w.a()) + static_cast<npy_intp>(w.begin) * stride;
    char* to = PyArray_BYTES(res);
    if (stride == static_cast<npy_intp>(size)) {
      if (n) std::memcpy(to, from, size * static_cast<std::size_t>(n));
    } else {
      for (npy_intp i = 0; i < n; ++i) std::memcpy(to + i * static_cast<npy_intp>(size), from + i * stride, size);
    }
    if (subset) {
      for (const FieldInfo* fi : subset->scaled) r.scale(mut_column(res, *fi), fi->kind == K_volume);
    } else {
      for (const FieldInfo& fi : w.layout().fields)
        if (fi.kind != K_plain) r.scale(mut_column(res, fi), fi.kind == K_volume);
    }
    return result;
  }
  py::object result = tv::steal(tv::npywin::copy_records(reinterpret_cast<PyArrayObject*>(source.ptr())));
  PyArrayObject* res = reinterpret_cast<PyArrayObject*>(result.ptr());
  PyObject* names = PyDataType_NAMES(PyArray_DESCR(res));
  if (!names || !PyTuple_Check(names)) return result;
  Ref names_ref(Py_NewRef(names));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* key = PyTuple_GET_ITEM(names, i);
    Kind k = kind_of(st, key);
    if (k == K_plain) continue;
    auto c = tv::npycol::mut_field_column(res, key);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!c) throw std::logic_error("adjusted field of an unexpected type");
    r.scale(*c, k == K_volume);
  }
  return result;
}

// ------------------------------------------------------------ field checks

// BaseDataSource._are_fields_valid(fields, valid_fields)
bool fields_valid(PyObject* fields, PyObject* valid) {
  if (fields == Py_None) return true;
  auto in = [&](PyObject* f) {
    int r = PySequence_Contains(valid, f);
    if (r < 0) throw py::error_already_set();
    return r != 0;
  };
  if (PyUnicode_Check(fields)) return in(fields);
  if (PyList_CheckExact(fields) || PyTuple_CheckExact(fields)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fields); ++i) {
      Ref f(Py_NewRef(PySequence_Fast_GET_ITEM(fields, i)));
      if (!in(f.get())) return false;
    }
    return true;
  }
  py::object it = tv::steal(PyObject_GetIter(fields));
  for (;;) {
    PyObject* f = PyIter_Next(it.ptr());
    if (!f) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return true;
    }
    Ref hold(f);
    if (!in(f)) return false;
  }
}

// `field in names` for the field names of a layout.
bool in_layout(const Layout& L, PyObject* names, PyObject* f) {
  if (PyUnicode_CheckExact(f)) return L.find(f) != nullptr;
  int r = PySequence_Contains(names, f);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// self._are_fields_valid(fields, bars.dtype.names)
bool window_fields_valid(State* st, PyObject* self, py::handle self_dict, PyObject* fields, PyObject* bars,
                         const Layout* L) {
  const bool own = own_member(self, name(st, N__are_fields_valid), st->are_fields_valid, self_dict);
  py::object check = own ? py::object() : attr(self, name(st, N__are_fields_valid));
  py::object names;
  if (PyArray_CheckExact(bars)) {
    PyObject* n = PyDataType_NAMES(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(bars)));
    names = py::reinterpret_borrow<py::object>(n ? n : Py_None);
  } else {
    names = attr(attr(bars, name(st, N_dtype)).ptr(), name(st, N_names));
  }
  if (!own) return truth(call(check.ptr(), {fields, names.ptr()}).ptr());
  if (!L || fields == Py_None) return fields_valid(fields, names.ptr());
  if (PyUnicode_Check(fields)) return in_layout(*L, names.ptr(), fields);
  if (PyList_CheckExact(fields) || PyTuple_CheckExact(fields)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fields); ++i) {
      Ref f(Py_NewRef(PySequence_Fast_GET_ITEM(fields, i)));
      if (!in_layout(*L, names.ptr(), f.get())) return false;
    }
    return true;
  }
  return fields_valid(fields, names.ptr());
}

// ------------------------------------------------------------ get_bar

py::object get_bar(State* st, PyObject* self, PyObject* instrument, PyObject* dt, PyObject* frequency) {
  require_daily(st, frequency);
  py::object bars = call_memo(st, self, instance_dict(self), 0, instrument);
  if (bars.is_none()) return bars;
  unsigned long long key = bar_time(st, dt);
  Bars b;
  if (native_bars(st, bars.ptr(), &b)) {
    std::size_t pos = win::find_equal(b.dates, static_cast<num::Key>(key));
    if (pos == win::kNoRow) return py::none();
    return tv::steal(tv::npywin::record(b.a, static_cast<npy_intp>(pos)));
  }
  // Anything else: numpy's own search and indexing (and their errors).
  py::object k = numpy_key(st, key);
  py::object dates = tv::steal(PyObject_GetItem(bars.ptr(), name(st, N_datetime)));
  py::object pos = call(attr(dates.ptr(), name(st, N_searchsorted)).ptr(), {k.ptr()});
  Py_ssize_t n = PyObject_Length(bars.ptr());
  if (n < 0) throw py::error_already_set();
  int at_end = PyObject_RichCompareBool(pos.ptr(), py::int_(n).ptr(), Py_EQ);
  if (at_end < 0) throw py::error_already_set();
  if (at_end) return py::none();
  py::object there = tv::steal(PyObject_GetItem(dates.ptr(), pos.ptr()));
  int differs = PyObject_RichCompareBool(there.ptr(), k.ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  if (differs) return py::none();
  return tv::steal(PyObject_GetItem(bars.ptr(), pos.ptr()));
}

PyObject* get_bar_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  State* st = live_state();
  PyObject* a[3];
  if (!st || !tv::bind_args("BaseDataSource.get_bar", st->get_bar_keys, 3, 3, args, nargs, kwnames, a)) return nullptr;
  return tv::call_guarded([&] { return get_bar(st, self, a[0], a[1], a[2]); });
}

// self.get_bar(instrument, date, '1d')['settlement'], or NaN without a bar
PyObject* get_settle_price_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  State* st = live_state();
  PyObject* a[2];
  if (!st || !tv::bind_args("BaseDataSource.get_settle_price", st->settle_keys, 2, 2, args, nargs, kwnames, a))
    return nullptr;
  return tv::call_guarded([&]() -> py::object {
    py::object bar = own_member(self, name(st, N_get_bar), st->get_bar, instance_dict(self))
                         ? get_bar(st, self, a[0], a[1], st->texts[T_1d])
                         : call_method(self, name(st, N_get_bar), {a[0], a[1], st->texts[T_1d]});
    if (bar.is_none()) return attr(global(st, N_np), name(st, N_nan));
    return tv::steal(PyObject_GetItem(bar.ptr(), name(st, N_settlement)));
  });
}

// ------------------------------------------------------------ history_bars

// bars[left:i] by Python's rules, for memoised arrays or counts the native
// path does not read.
py::object numpy_window(State* st, PyObject* bars, PyObject* bar_count, unsigned long long end) {
  py::object k = numpy_key(st, end);
  py::object dates = tv::steal(PyObject_GetItem(bars, name(st, N_datetime)));
  py::object search = attr(dates.ptr(), name(st, N_searchsorted));
  py::object kw = tv::steal(PyTuple_Pack(1, name(st, N_side)));
  PyObject* argv[2] = {k.ptr(), name(st, N_right)};
  py::object i = tv::steal(PyObject_Vectorcall(search.ptr(), argv, 1, kw.ptr()));
  int ge = PyObject_RichCompareBool(i.ptr(), bar_count, Py_GE);
  if (ge < 0) throw py::error_already_set();
  py::object left = ge ? tv::steal(PyNumber_Subtract(i.ptr(), bar_count)) : py::int_(0);
  py::object slice = tv::steal(PySlice_New(left.ptr(), i.ptr(), nullptr));
  return tv::steal(PyObject_GetItem(bars, slice.ptr()));
}

// A count the native window takes: an int (or a numpy integer), clamped to
// the machine range, which slicing clamps to the array anyway.
bool native_count(PyObject* count, long long* out) {
  if (!PyLong_CheckExact(count) && !PyBool_Check(count) && !PyArray_IsScalar(count, Integer)) return false;
  py::object i = tv::steal(PyNumber_Index(count));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  *out = overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
  return true;
}

py::object history_bars(State* st, PyObject* const* a) {
  PyObject *self = a[0], *instrument = a[1], *bar_count = a[2], *frequency = a[3], *fields = a[4], *dt = a[5],
           *skip_suspended = a[6], *adjust_type = a[8], *adjust_orig = a[9];
  require_daily(st, frequency);
  int memo = 0;
  if (truth(skip_suspended) && equals(field(instrument, name(st, N_type)).ptr(), st->texts[T_CS])) memo = 1;
  py::object self_dict = instance_dict(self);
  py::object bars = call_memo(st, self, self_dict, memo, instrument);
  if (bars.is_none()) return bars;
  Window w;
  const bool native_array = native_bars(st, bars.ptr(), &w.bars);
  if (!window_fields_valid(st, self, self_dict, fields, bars.ptr(), native_array ? w.bars.layout : nullptr))
    return py::none();
  unsigned long long end = bar_time(st, dt);

  long long count = 0;
  bool native = native_array && native_count(bar_count, &count);
  py::object generic;  // the window, when numpy cut it
  if (native) {
    win::Rows rows = win::last_rows(w.bars.dates, static_cast<num::Key>(end), count);
    w.begin = rows.begin;
    w.n = rows.size();
  } else {
    generic = numpy_window(st, bars.ptr(), bar_count, end);
  }
  auto plain = [&]() -> py::object {
    if (native) return unadjusted(w, fields);
    if (fields == Py_None) return generic;
    return tv::steal(PyObject_GetItem(generic.ptr(), fields));
  };

  if (equals(adjust_type, st->texts[T_none])) return plain();
  {
    py::object type = field(instrument, name(st, N_type));
    if (equals(type.ptr(), st->texts[T_Future]) || equals(type.ptr(), st->texts[T_INDX])) return plain();
  }
  if (PyUnicode_Check(fields)) {
    int r = PySequence_Contains(global(st, N_FIELDS_REQUIRE_ADJUSTMENT), fields);
    if (r < 0) throw py::error_already_set();
    if (!r) return plain();
  }

  // adjust_bars(bars, self.get_ex_cum_factor(instrument.order_book_id), fields, adjust_type, adjust_orig)
  py::object adjust = py::reinterpret_borrow<py::object>(global(st, N_adjust_bars));
  const bool own = own_member(self, name(st, N_get_ex_cum_factor), st->get_ex_cum_factor, self_dict);
  py::object getter = own ? py::object() : attr(self, name(st, N_get_ex_cum_factor));
  py::object oid = field(instrument, name(st, N_order_book_id));
  if (own && native && adjust.ptr() == st->adjust_bars) {
    Factors f;
    Found found = factor_rows(st, self, oid.ptr(), &f);
    if (found == Found::None) return unadjusted(w, fields);
    if (found == Found::Rows) {
      auto done = adjust_native(st, w, f, fields, adjust_type, adjust_orig);
      if (done) return *done;
    }
  }
  if (own) getter = attr(self, name(st, N_get_ex_cum_factor));
  py::object factors = call(getter.ptr(), {oid.ptr()});
  PyObject* window = native ? w.rows() : generic.ptr();
  return call(adjust.ptr(), {window, factors.ptr(), fields, adjust_type, adjust_orig});
}

PyObject* history_bars_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  State* st = live_state();
  PyObject* a[10];
  a[0] = self;
  if (!st || !tv::bind_args("BaseDataSource.history_bars", st->history_keys, 9, 5, args, nargs, kwnames, a + 1))
    return nullptr;
  if (!a[6]) a[6] = Py_True;
  if (!a[7]) a[7] = Py_False;
  if (!a[8]) a[8] = st->texts[T_pre];
  if (!a[9]) a[9] = Py_None;
  return tv::call_guarded([&] { return history_bars(st, a); });
}

#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef kGetBarDef = {"get_bar", TV_FASTCALL(get_bar_entry), METH_FASTCALL | METH_KEYWORDS,
                          "get_bar($self, instrument, dt, frequency)\n--\n\n"
                          "The bar record of dt's day (a read-only record of the memoised bars), or None."};
PyMethodDef kSettleDef = {"get_settle_price", TV_FASTCALL(get_settle_price_entry), METH_FASTCALL | METH_KEYWORDS,
                          "get_settle_price($self, instrument, date)\n--\n\n"
                          "The settlement price of date's bar, or numpy NaN when there is no bar."};
PyMethodDef kHistoryDef = {"history_bars", TV_FASTCALL(history_bars_entry), METH_FASTCALL | METH_KEYWORDS,
                           "history_bars($self, instrument, bar_count, frequency, fields, dt, skip_suspended=True, "
                           "include_now=False, adjust_type='pre', adjust_orig=None)\n--\n\n"
                           "The last bar_count daily bars up to dt's day, adjusted by the ex-cum factors unless\n"
                           "adjust_type is 'none' or the instrument is a future or an index; None when the\n"
                           "instrument has no bars or a field is not one of theirs."};

// ------------------------------------------------------------ memo functions

// self._day_bars[self._index_of(instrument)].get_bars(instrument.order_book_id, fields=None)
py::object all_day_bars_of(py::handle self, py::handle instrument) {
  py::object stores = self.attr("_day_bars");
  py::object index = self.attr("_index_of")(instrument);
  py::object store = stores[index];
  py::object get_bars = store.attr("get_bars");
  py::object bars = get_bars(instrument.attr("order_book_id"), py::arg("fields") = py::none());
  set_readonly(bars.ptr());
  return bars;
}

// bars[bars['volume'] > 0]; the all-rows array's own storage, as a view,
// when every row traded.
py::object filtered_day_bars(State* st, py::handle self, py::handle instrument) {
  py::object bars = call_memo(st, self.ptr(), instance_dict(self.ptr()), 0, instrument.ptr());
  if (bars.is_none()) return bars;
  Bars b;
  const FieldInfo* volume = nullptr;
  if (native_bars(st, bars.ptr(), &b) && b.layout->volume >= 0) {
    volume = &b.layout->fields[static_cast<std::size_t>(b.layout->volume)];
    if (volume->subarray || !volume->type) volume = nullptr;
  }
  std::vector<std::size_t> traded;
  if (volume && win::positive_rows(b.column(*volume), traded)) {
    npy_intp n = static_cast<npy_intp>(traded.size());
    if (traded.size() == b.size()) {
      py::object shared = tv::steal(tv::npywin::rows(b.a, 0, n));
      set_readonly(shared.ptr());
      return shared;
    }
    PyArray_Descr* d = PyArray_DESCR(b.a);
    py::object out = tv::steal(tv::npywin::empty_records(d, b.layout->raw, n));
    PyArrayObject* o = reinterpret_cast<PyArrayObject*>(out.ptr());
    win::gather_records(PyArray_BYTES(b.a), PyArray_STRIDE(b.a, 0), static_cast<std::size_t>(PyDataType_ELSIZE(d)),
                        traded, PyArray_BYTES(o));
    set_readonly(out.ptr());
    return out;
  }
  py::object vol = tv::steal(PyObject_GetItem(bars.ptr(), name(st, N_volume)));
  py::object zero = py::int_(0);
  py::object mask = tv::steal(PyObject_RichCompare(vol.ptr(), zero.ptr(), Py_GT));
  py::object out = tv::steal(PyObject_GetItem(bars.ptr(), mask.ptr()));
  set_readonly(out.ptr());
  return out;
}

// ------------------------------------------------------------ construction

// A module global by its text, read now.
py::object g(State* st, const char* n) {
  PyObject* v = tv::capi::global(st->module_dict, n);
  if (!v) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// os.path.<fn>, through the module's `os`
py::object os_path(State* st, const char* fn) { return g(st, "os").attr("path").attr(fn); }

void construct(State* st, py::handle self, py::handle path) {
  if (!py::cast<bool>(os_path(st, "exists")(path))) {
    py::object abs = os_path(st, "abspath")(path);
    py::object msg = py::str("bundle path {} not exist").attr("format")(abs);
    PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
    throw py::error_already_set();
  }
  auto p = [&](const char* file) { return os_path(st, "join")(path, file); };
  // DayBarStore(_p(file), converter), evaluated as Python evaluates the call
  auto day_bars = [&](const char* file, const char* converter) {
    py::object cls = g(st, "DayBarStore");
    py::object f = p(file);
    return cls(f, g(st, converter));
  };
  py::list stores;
  stores.append(day_bars("stocks.bcolz", "StockBarConverter"));
  stores.append(day_bars("indexes.bcolz", "IndexBarConverter"));
  stores.append(day_bars("futures.bcolz", "FutureDayBarConverter"));
  stores.append(day_bars("funds.bcolz", "FundDayBarConverter"));
  self.attr("_day_bars") = stores;
  auto store = [&](const char* attr_name, const char* cls_name, const char* file) {
    py::object cls = g(st, cls_name);
    py::object f = p(file);
    self.attr(attr_name) = cls(f);
  };
  store("_instruments", "InstrumentStore", "instruments.pk");
  store("_dividends", "DividendStore", "original_dividends.bcolz");
  store("_trading_dates", "TradingDatesStore", "trading_dates.bcolz");
  store("_yield_curve", "YieldCurveStore", "yield_curve.bcolz");
  store("_split_factor", "SimpleFactorStore", "split_factor.bcolz");
  store("_ex_cum_factor", "SimpleFactorStore", "ex_cum_factor.bcolz");
  store("_st_stock_days", "DateSet", "st_stock_days.bcolz");
  store("_suspend_days", "DateSet", "suspended_days.bcolz");
  self.attr("get_yield_curve") = self.attr("_yield_curve").attr("get_yield_curve");
  self.attr("get_risk_free_rate") = self.attr("_yield_curve").attr("get_risk_free_rate");
  if (py::cast<bool>(os_path(st, "exists")(p("public_funds.bcolz")))) {
    py::object public_funds = day_bars("public_funds.bcolz", "PublicFundDayBarConverter");
    self.attr("_day_bars").attr("append")(public_funds);
    store("_public_fund_dividends", "DividendStore", "public_fund_dividends.bcolz");
    store("_non_subscribable_days", "DateSet", "non_subscribable_days.bcolz");
    store("_non_redeemable_days", "DateSet", "non_redeemable_days.bcolz");
  }
}

// ------------------------------------------------------------ class

py::object forward(py::handle self, const char* store, const char* method, std::initializer_list<py::handle> args) {
  py::tuple t(args.size());
  std::size_t i = 0;
  for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
  return self.attr(store).attr(method)(*t);
}

py::object build_class(py::module_ m, py::object statemod) {
  State* st = state_of(statemod.ptr());
  py::object sm = statemod;  // held by the methods below, which keep the state alive
  auto refuse = [](tv::Call&) -> py::object { not_implemented(); };

  tv::ClassBuilder cls(kModule, "BaseDataSource", py::make_tuple(m.attr("AbstractDataSource")));
  cls.method(
      "__init__", {"self", "path"}, [sm](tv::Call& c) { construct(state_of(sm.ptr()), c[0], c[1]); },
      "Open the bundle directory at path: every table through its store.");
  cls.method(
      "get_dividend", {"self", "order_book_id", {"public_fund", false}},
      [](tv::Call& c) {
        return forward(c[0], truth(c[2].ptr()) ? "_public_fund_dividends" : "_dividends", "get_dividend", {c[1]});
      },
      "The dividend rows of the id (of the public-fund table with public_fund), or None.");
  cls.method("get_trading_minutes_for", {"self", "order_book_id", "trading_dt"}, refuse);
  cls.method(
      "get_trading_calendar", {"self"},
      [](tv::Call& c) { return forward(c[0], "_trading_dates", "get_trading_calendar", {}); },
      "The trading days, a pandas index of Timestamps (the same object on every call).");
  cls.method(
      "get_all_instruments", {"self"},
      [](tv::Call& c) { return forward(c[0], "_instruments", "get_all_instruments", {}); },
      "Every Instrument of the bundle (the same list on every call).");
  cls.method(
      "is_suspended", {"self", "order_book_id", "dates"},
      [](tv::Call& c) { return forward(c[0], "_suspend_days", "contains", {c[1], c[2]}); },
      "One bool per date: whether the id was suspended that day.");
  cls.method(
      "is_st_stock", {"self", "order_book_id", "dates"},
      [](tv::Call& c) { return forward(c[0], "_st_stock_days", "contains", {c[1], c[2]}); },
      "One bool per date: whether the id was under special treatment that day.");

  py::dict type_map;
  const std::pair<const char*, int> kTypes[] = {{"CS", 0},     {"INDX", 1},    {"Future", 2},
                                                {"ETF", 3},    {"LOF", 3},     {"FenjiA", 3},
                                                {"FenjiB", 3}, {"FenjiMu", 3}, {"PublicFund", 4}};
  for (const auto& [type, pos] : kTypes) type_map[py::str(type)] = py::int_(pos);
  cls.attr("INSTRUMENT_TYPE_MAP", type_map);

  cls.method(
      "_index_of", {"self", "instrument"},
      [](tv::Call& c) -> py::object {
        py::object map = c[0].attr("INSTRUMENT_TYPE_MAP");
        return map[c[1].attr("type")];
      },
      "The position of the instrument's day-bar store in _day_bars.");

  py::object lru = m.attr("lru_cache")(py::none());
  py::object all_rows = lru(tv::function(
      kModule, "BaseDataSource._all_day_bars_of", {"self", "instrument"},
      [](tv::Call& c) { return all_day_bars_of(c[0], c[1]); },
      "The instrument's bars, every stored field (read-only), or None."));
  cls.attr("_all_day_bars_of", all_rows);
  py::object lru2 = m.attr("lru_cache")(py::none());
  py::object traded = lru2(tv::function(
      kModule, "BaseDataSource._filtered_day_bars", {"self", "instrument"},
      [sm](tv::Call& c) { return filtered_day_bars(state_of(sm.ptr()), c[0], c[1]); },
      "The instrument's bars of the days with volume above 0 (read-only), or None."));
  cls.attr("_filtered_day_bars", traded);

  // the hot methods take their place now and become method descriptors below
  cls.attr("get_bar", py::none());
  cls.attr("get_settle_price", py::none());
  py::object valid = tv::function(
      kModule, "BaseDataSource._are_fields_valid", {"fields", "valid_fields"},
      [](tv::Call& c) { return py::bool_(fields_valid(c[0].ptr(), c[1].ptr())); },
      "True when fields is None, a name in valid_fields, or names all in valid_fields.");
  py::object valid_static = tv::steal(PyStaticMethod_New(valid.ptr()));
  cls.attr("_are_fields_valid", valid_static);
  py::object ex_cum = tv::function(
      kModule, "BaseDataSource.get_ex_cum_factor", {"self", "order_book_id"},
      [](tv::Call& c) { return forward(c[0], "_ex_cum_factor", "get_factors", {c[1]}); },
      "The id's ex-cum factor rows (start_date, ex_cum_factor), or None.");
  cls.attr("get_ex_cum_factor", ex_cum);
  cls.attr("history_bars", py::none());
  cls.method(
      "get_yield_curve", {"self", "start_date", "end_date", {"tenor", py::none()}},
      [](tv::Call& c) { return forward(c[0], "_yield_curve", "get_yield_curve", {c[1], c[2], c[3]}); },
      "The yield curve from start_date to end_date (one tenor's Series with tenor).");
  cls.method(
      "get_risk_free_rate", {"self", "start_date", "end_date"},
      [](tv::Call& c) { return forward(c[0], "_yield_curve", "get_risk_free_rate", {c[1], c[2]}); },
      "The rate of the tenor of the holding period, in force on start_date.");
  cls.method("current_snapshot", {"self", "instrument", "frequency", "dt"}, refuse);
  cls.method(
      "get_split", {"self", "order_book_id"},
      [](tv::Call& c) { return forward(c[0], "_split_factor", "get_factors", {c[1]}); },
      "The id's split-factor rows, or None.");
  cls.method(
      "available_data_range", {"self", "frequency"},
      [sm](tv::Call& c) -> py::object {
        State* st = state_of(sm.ptr());
        PyObject* f = c[1].ptr();
        if (!equals(f, py::str("tick").ptr()) && !equals(f, py::str("1d").ptr())) not_implemented();
        py::object stores = c[0].attr("_day_bars");
        py::object map = c[0].attr("INSTRUMENT_TYPE_MAP");
        py::object store = stores[map[py::str("INDX")]];
        py::object range = store.attr("get_date_range")("000001.XSHG");
        PyObject *s = nullptr, *e = nullptr;
        if (!tv::unpack_pair(range.ptr(), &s, &e)) throw py::error_already_set();
        py::object first = py::reinterpret_steal<py::object>(s), last = py::reinterpret_steal<py::object>(e);
        py::object a = g(st, "convert_int_to_date")(first).attr("date")();
        py::object b = g(st, "convert_int_to_date")(last).attr("date")();
        return py::make_tuple(a, b);
      },
      "The first and last day of the index 000001.XSHG, as dates, for '1d' and 'tick'.");
  cls.method(
      "get_margin_info", {"self", "instrument"},
      [sm](tv::Call& c) {
        py::dict out;
        out["margin_type"] = g(state_of(sm.ptr()), "MARGIN_TYPE").attr("BY_MONEY");
        out["long_margin_ratio"] = c[1].attr("margin_rate");
        out["short_margin_ratio"] = c[1].attr("margin_rate");
        return out;
      },
      "A new dict: margin by money, the instrument's margin_rate on both sides.");
  cls.method(
      "get_commission_info", {"self", "instrument"},
      [sm](tv::Call& c) -> py::object {
        py::object table = g(state_of(sm.ptr()), "CN_FUTURE_INFO");
        py::object entry = table[c[1].attr("underlying_symbol")];
        return entry[py::str("speculation")];
      },
      "The speculation entry of the underlying in CN_FUTURE_INFO (the table's own dict).");
  cls.method("get_ticks", {"self", "order_book_id", "date"}, refuse);
  cls.method(
      "ostravin", {"self", "instrument", "buy"},
      [sm](tv::Call& c) -> py::object {
        bool buy = truth(c[2].ptr());
        py::object fund_type = c[1].attr("fund_type");
        py::object fees = g(state_of(sm.ptr()), "OSTRAVIN")[fund_type];
        return fees[py::str(buy ? "Buy" : "Sell")];
      },
      "The public fund's buy (or sell) fee rate of its fund type.");
  cls.method(
      "non_subscribable", {"self", "order_book_id", "dates"},
      [](tv::Call& c) { return forward(c[0], "_non_subscribable_days", "contains", {c[1], c[2]}); },
      "One bool per date: whether the public fund took no subscriptions that day.");
  cls.method(
      "non_redeemable", {"self", "order_book_id", "dates"},
      [](tv::Call& c) { return forward(c[0], "_non_redeemable_days", "contains", {c[1], c[2]}); },
      "One bool per date: whether the public fund took no redemptions that day.");
  py::object klass = cls.build();

  for (PyMethodDef* def : {&kGetBarDef, &kSettleDef, &kHistoryDef}) {
    py::object descr = tv::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(klass.ptr()), def));
    if (PyObject_SetAttrString(klass.ptr(), def->ml_name, descr.ptr()) < 0) throw py::error_already_set();
  }
  st->get_bar = py::object(klass.attr("__dict__")["get_bar"]).release().ptr();
  st->memo[0] = all_rows.release().ptr();
  st->memo[1] = traded.release().ptr();
  st->are_fields_valid = valid_static.release().ptr();
  st->get_ex_cum_factor = ex_cum.release().ptr();
  return klass;
}

}  // namespace

PYBIND11_MODULE(quendor, m) {
  if (_import_array() < 0) throw py::error_already_set();
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  m.doc() = "BaseDataSource: the daily data source over a bundle directory.";

  m.attr("os") = py::module_::import("os");
  m.attr("six") = py::module_::import("six");
  m.attr("np") = py::module_::import("numpy");
  m.attr("AbstractDataSource") = tv::import_from("talvery.interface", "AbstractDataSource");
  m.attr("MARGIN_TYPE") = tv::import_from("talvery.const", "MARGIN_TYPE");
  m.attr("lru_cache") = tv::import_from("talvery.utils.vintari", "lru_cache");
  m.attr("convert_date_to_int") = tv::import_from("talvery.utils.nuvaret", "convert_date_to_int");
  m.attr("convert_int_to_date") = tv::import_from("talvery.utils.nuvaret", "convert_int_to_date");
  m.attr("CN_FUTURE_INFO") = tv::import_from("talvery.data.brastel", "CN_FUTURE_INFO");
  for (const char* c : {"StockBarConverter", "IndexBarConverter", "FutureDayBarConverter", "FundDayBarConverter",
                        "PublicFundDayBarConverter"})
    m.attr(c) = tv::import_from("talvery.data.converter", c);
  m.attr("DayBarStore") = tv::import_from("talvery.data.kestival", "DayBarStore");
  m.attr("DateSet") = tv::import_from("talvery.data.vesquin", "DateSet");
  m.attr("DividendStore") = tv::import_from("talvery.data.ambrisk", "DividendStore");
  m.attr("InstrumentStore") = tv::import_from("talvery.data.tellquist", "InstrumentStore");
  m.attr("TradingDatesStore") = tv::import_from("talvery.data.pendrake", "TradingDatesStore");
  m.attr("YieldCurveStore") = tv::import_from("talvery.data.ombrist", "YieldCurveStore");
  m.attr("SimpleFactorStore") = tv::import_from("talvery.data.fenwold", "SimpleFactorStore");
  m.attr("adjust_bars") = tv::import_from("talvery.data.adjust", "adjust_bars");
  m.attr("FIELDS_REQUIRE_ADJUSTMENT") = tv::import_from("talvery.data.adjust", "FIELDS_REQUIRE_ADJUSTMENT");
  m.attr("OSTRAVIN") = tv::import_from("talvery.data.ostravin", "OSTRAVIN");

  // Per-module state lives in a private module object that the hot methods
  // are bound to, so they reach it without any C++ static.
  py::object statemod = tv::steal(PyModule_Create(&kStateDef));
  State* st = state_of(statemod.ptr());
  g_state.set(st);
  st->module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
  st->adjust_dict = Py_NewRef(PyModule_GetDict(py::module_::import("talvery.data.adjust").ptr()));
  auto intern = [](const char* s) { return tv::interned(s).release().ptr(); };
  for (int i = 0; i < N_COUNT; ++i) st->names[i] = intern(kNames[i]);
  for (int i = 0; i < T_COUNT; ++i) st->texts[i] = intern(kTexts[i]);
  st->layouts = new Layouts();
  st->kinds = PyDict_New();
  if (!st->kinds) throw py::error_already_set();
  for (const char* f : ak::kPriceFields)
    if (PyDict_SetItemString(st->kinds, f, py::int_(1).ptr()) < 0) throw py::error_already_set();
  if (PyDict_SetItemString(st->kinds, "volume", py::int_(2).ptr()) < 0) throw py::error_already_set();
  for (int i = 0; i < 3; ++i) st->get_bar_keys[i] = intern(kGetBarParams[i]);
  for (int i = 0; i < 2; ++i) st->settle_keys[i] = intern(kSettleParams[i]);
  for (int i = 0; i < 9; ++i) st->history_keys[i] = intern(kHistoryParams[i]);
  st->convert_date_to_int = py::object(m.attr("convert_date_to_int")).release().ptr();
  st->adjust_bars = py::object(m.attr("adjust_bars")).release().ptr();
  py::object factor_store = m.attr("SimpleFactorStore");
  st->factor_store_type = Py_NewRef(factor_store.ptr());
  PyObject* get_factors =
      PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(factor_store.ptr())->tp_dict, "get_factors");
  if (!get_factors) throw py::import_error("SimpleFactorStore has no get_factors");
  st->get_factors = Py_NewRef(get_factors);

  m.attr("BaseDataSource") = build_class(m, statemod);
}
