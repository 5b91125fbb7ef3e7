// Per-instrument day sets (suspended days, ST days, fund subscription and
// redemption stops), read whole from a bcolz array with a row map.
//
// `contains` runs once per bar, so its lookups are native: the rows are
// copied into a C++ vector at construction, and each instrument's row range
// becomes a sorted vector on first use. The Python set of `_get_set` is still
// built and memoised through the package's lru_cache, for `get_days` and for
// values that do not fit a machine integer. Answers come from the native copy,
// so nothing a caller does to the handed-out set or array changes them.
#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#define PY_ARRAY_UNIQUE_SYMBOL talvery_vesquin_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/boundary.hpp"
#include "toolkit/bundle_table.hpp"
#include "kernels/dates.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/heaptype.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pydate_read.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyref.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "talvery.data.vesquin";

using tv::Ref;

// Stored values that no machine-integer query can equal (above int64) are
// kept as this marker; queries beyond int64 take the Python set instead.
constexpr int64_t kUnmatched = INT64_MAX;

struct RangeHash {
  size_t operator()(const std::pair<Py_ssize_t, Py_ssize_t>& k) const {
    return std::hash<Py_ssize_t>()(k.first) * 1000003u ^ std::hash<Py_ssize_t>()(k.second);
  }
};

struct Native {
  std::vector<int64_t> rows;                               // every stored value, in stored order
  PyObject* index_name = nullptr;                          // interned "_index", owned
  PyObject* get_set_name = nullptr;                        // interned "_get_set", owned
  PyObject* field_names[3] = {nullptr, nullptr, nullptr};  // interned "year", "month", "day"
  ~Native() {
    Py_XDECREF(index_name);
    Py_XDECREF(get_set_name);
    for (PyObject* n : field_names) Py_XDECREF(n);
  }
  std::unordered_map<std::pair<Py_ssize_t, Py_ssize_t>, std::vector<int64_t>, RangeHash> sorted;
};

struct DateSetObject {
  PyObject_HEAD
  Native* native;
  PyObject* dict;
  PyObject* weaklist;
};

// ---------------------------------------------------------------- construction

bool copy_rows(PyObject* arr, Native& out, PyObject* path) {
  if (!PyArray_Check(arr) || PyArray_NDIM((PyArrayObject*)arr) != 1 ||
      !PyTypeNum_ISINTEGER(PyArray_TYPE((PyArrayObject*)arr))) {
    PyObject* dtype = PyObject_GetAttrString(arr, "dtype");
    if (!dtype) PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%S does not hold one column of date integers (read %R)", path,
                 dtype ? dtype : (PyObject*)Py_TYPE(arr));
    Py_XDECREF(dtype);
    return false;
  }
  bool is_unsigned = PyTypeNum_ISUNSIGNED(PyArray_TYPE((PyArrayObject*)arr));
  Ref cast(PyArray_FROMANY(arr, is_unsigned ? NPY_UINT64 : NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  if (!cast) return false;
  npy_intp n = PyArray_DIM((PyArrayObject*)cast.get(), 0);
  out.rows.resize(static_cast<size_t>(n));
  if (is_unsigned) {
    const uint64_t* src = static_cast<const uint64_t*>(PyArray_DATA((PyArrayObject*)cast.get()));
    for (npy_intp i = 0; i < n; ++i)
      out.rows[i] = src[i] > static_cast<uint64_t>(INT64_MAX) ? kUnmatched : static_cast<int64_t>(src[i]);
  } else {
    const int64_t* src = static_cast<const int64_t*>(PyArray_DATA((PyArrayObject*)cast.get()));
    std::copy(src, src + n, out.rows.begin());
  }
  return true;
}

int DateSet_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"f", nullptr};
  PyObject* f = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__init__", const_cast<char**>(kwlist), &f)) return -1;
  auto* obj = reinterpret_cast<DateSetObject*>(self);
  return tv::status_guarded([&] {
    py::object bcolz = py::module_::import(kModule).attr("bcolz");
    py::object array = tv::bundle::open_readonly(bcolz, f);
    py::object index = tv::bundle::line_map(array, f);
    py::object dates = tv::bundle::read_all(array, f);
    auto native = std::make_unique<Native>();
    native->index_name = PyUnicode_InternFromString("_index");
    native->get_set_name = PyUnicode_InternFromString("_get_set");
    const char* fields[3] = {"year", "month", "day"};
    for (int i = 0; i < 3; ++i) {
      native->field_names[i] = PyUnicode_InternFromString(fields[i]);
      if (!native->field_names[i]) throw py::error_already_set();
    }
    if (!native->index_name || !native->get_set_name) throw py::error_already_set();
    if (!copy_rows(dates.ptr(), *native, f)) throw py::error_already_set();
    tv::bundle::set_readonly(dates);
    if (PyObject_SetAttrString(self, "_index", index.ptr()) < 0) throw py::error_already_set();
    if (PyObject_SetAttrString(self, "_dates", dates.ptr()) < 0) throw py::error_already_set();
    delete obj->native;
    obj->native = native.release();
  });
}

int DateSet_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<DateSetObject*>(self)->dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int DateSet_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<DateSetObject*>(self)->dict);
  return 0;
}

void DateSet_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DateSetObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (obj->weaklist) PyObject_ClearWeakRefs(self);
  DateSet_clear(self);
  delete obj->native;
  obj->native = nullptr;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---------------------------------------------------------------- lookups

DateSetObject* initialised(PyObject* self) {
  auto* obj = reinterpret_cast<DateSetObject*>(self);
  if (!obj->native) {
    PyErr_SetString(PyExc_RuntimeError, "DateSet.__init__() was not called");
    return nullptr;
  }
  return obj;
}

PyObject* index_of(DateSetObject* obj) {
  return PyObject_GetAttr(reinterpret_cast<PyObject*>(obj), obj->native->index_name);
}

// self._get_set(s, e): the memoised Python set.
PyObject* python_set(DateSetObject* obj, PyObject* s, PyObject* e) {
  Ref fn(PyObject_GetAttr(reinterpret_cast<PyObject*>(obj), obj->native->get_set_name));
  if (!fn) return nullptr;
  PyObject* argv[2] = {s, e};
  return PyObject_Vectorcall(fn.get(), argv, 2, nullptr);
}

// The sorted days of rows [s:e]; built once per range. _get_set is still
// called on every lookup, so its memo fills and counts as it would for a
// lookup through the set (and refills after clear_all_cached_functions).
const std::vector<int64_t>* sorted_range(DateSetObject* obj, PyObject* s, PyObject* e, Ref& memo) {
  memo.p = python_set(obj, s, e);
  if (!memo) return nullptr;
  Py_ssize_t lo, hi;
  if (!tv::bundle::slice_bounds(s, e, static_cast<Py_ssize_t>(obj->native->rows.size()), &lo, &hi)) return nullptr;
  auto key = std::make_pair(lo, hi);
  auto it = obj->native->sorted.find(key);
  if (it != obj->native->sorted.end()) return &it->second;
  std::vector<int64_t> days(obj->native->rows.begin() + lo, obj->native->rows.begin() + hi);
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  auto ins = obj->native->sorted.emplace(key, std::move(days));
  return &ins.first->second;
}

bool has_day(const std::vector<int64_t>& days, int64_t d) {
  if (d == kUnmatched) return false;
  return std::binary_search(days.begin(), days.end(), d);
}

// One element of `dates` as YYYYMMDD. Returns 1 with `*out` set, 0 when the
// day only exists as a Python object (`*big`, a new reference: a value
// beyond int64, or fields that are not plain ints), -1 on error.
int to_day(const Native& native, PyObject* d, int64_t* out, PyObject** big) {
  PyObject* as_int = nullptr;
  if (PyLong_Check(d)) {
    as_int = Py_NewRef(d);
  } else if (PyArray_IsScalar(d, Integer)) {
    as_int = PyNumber_Index(d);
    if (!as_int) return -1;
  }
  if (as_int) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      Py_DECREF(as_int);
      return -1;
    }
    if (!overflow) {
      Py_DECREF(as_int);
      *out = tv::dates::to_date_int(v);
      return 1;
    }
    if (overflow < 0) {  // far below the bound: taken as it is
      *big = as_int;
      return 0;
    }
    Ref million(PyLong_FromLong(1000000));
    *big = million ? PyNumber_FloorDivide(as_int, million.get()) : nullptr;
    Py_DECREF(as_int);
    return *big ? 0 : -1;
  }
  long long v = 0;
  int kind = tv::pydate::exact_date_int(d, PyDateTimeAPI->DateType, PyDateTimeAPI->DateTimeType, &v)
                 ? 1
                 : tv::pydate::date_int(d, native.field_names, &v, big);
  if (kind == 1) *out = v;
  return kind;
}

// Integer arrays are read straight from their buffer.
PyObject* contains_array(PyArrayObject* arr, const std::vector<int64_t>& days) {
  bool is_unsigned = PyTypeNum_ISUNSIGNED(PyArray_TYPE(arr));
  Ref cast(PyArray_FROMANY((PyObject*)arr, is_unsigned ? NPY_UINT64 : NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  if (!cast) return nullptr;
  npy_intp n = PyArray_DIM((PyArrayObject*)cast.get(), 0);
  PyObject* result = PyList_New(n);
  if (!result) return nullptr;
  const void* data = PyArray_DATA((PyArrayObject*)cast.get());
  for (npy_intp i = 0; i < n; ++i) {
    int64_t d;
    if (is_unsigned) {
      uint64_t u = static_cast<const uint64_t*>(data)[i];
      d = u > static_cast<uint64_t>(tv::dates::kDateIntBound) ? static_cast<int64_t>(u / 1000000)
                                                              : static_cast<int64_t>(u);
    } else {
      d = tv::dates::to_date_int(static_cast<const int64_t*>(data)[i]);
    }
    PyList_SET_ITEM(result, i, Py_NewRef(has_day(days, d) ? Py_True : Py_False));
  }
  return result;
}

const char* const kContainsNames[] = {"order_book_id", "dates"};
const char* const kGetDaysNames[] = {"order_book_id"};
const char* const kGetSetNames[] = {"self", "s", "e"};

PyObject* all_false(Py_ssize_t n) {
  PyObject* result = PyList_New(n);
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(result, i, Py_NewRef(Py_False));
  return result;
}

// The answer for one element; -1 on error.
int element_in(DateSetObject* obj, PyObject* d, const std::vector<int64_t>& days, Ref& py_set) {
  int64_t day = 0;
  PyObject* big = nullptr;
  int kind = to_day(*obj->native, d, &day, &big);
  if (kind < 0) return -1;
  if (kind == 1) return has_day(days, day) ? 1 : 0;
  Ref bigref(big);
  return PySequence_Contains(py_set.get(), big);
}

PyObject* DateSet_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!tv::bind_args("contains", kContainsNames, 2, 2, args, nargs, kwnames, a)) return nullptr;
  DateSetObject* obj = initialised(self);
  if (!obj) return nullptr;
  PyObject* dates = a[1];
  Ref index(index_of(obj));
  if (!index) return nullptr;
  PyObject *s = nullptr, *e = nullptr;
  int found = tv::bundle::lookup_rows(index.get(), a[0], &s, &e);
  if (found < 0) return nullptr;
  Ref sr(s), er(e);
  if (!found) {
    Py_ssize_t n = PyObject_Length(dates);
    return n < 0 ? nullptr : all_false(n);
  }
  Ref py_set;  // the memoised set, for days beyond machine integers
  const std::vector<int64_t>* days = sorted_range(obj, s, e, py_set);
  if (!days) return nullptr;

  if (PyArray_Check(dates) && PyArray_NDIM((PyArrayObject*)dates) == 1 &&
      PyTypeNum_ISINTEGER(PyArray_TYPE((PyArrayObject*)dates)))
    return contains_array((PyArrayObject*)dates, *days);

  if (PyList_CheckExact(dates) || PyTuple_CheckExact(dates)) {
    // Items are read by index, so a list that changes while we convert is
    // still walked the way a for loop walks it.
    Ref result(PyList_New(0));
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(dates); ++i) {
      Ref d(Py_NewRef(PySequence_Fast_GET_ITEM(dates, i)));
      int hit = element_in(obj, d.get(), *days, py_set);
      if (hit < 0) return nullptr;
      if (PyList_Append(result.get(), hit ? Py_True : Py_False) < 0) return nullptr;
    }
    return result.release();
  }

  Ref result(PyList_New(0));
  if (!result) return nullptr;
  Ref it(PyObject_GetIter(dates));
  if (!it) return nullptr;
  for (;;) {
    Ref d(PyIter_Next(it.get()));
    if (!d) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    int hit = element_in(obj, d.get(), *days, py_set);
    if (hit < 0) return nullptr;
    if (PyList_Append(result.get(), hit ? Py_True : Py_False) < 0) return nullptr;
  }
  return result.release();
}

PyObject* DateSet_get_days(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!tv::bind_args("get_days", kGetDaysNames, 1, 1, args, nargs, kwnames, a)) return nullptr;
  DateSetObject* obj = initialised(self);
  if (!obj) return nullptr;
  Ref index(index_of(obj));
  if (!index) return nullptr;
  PyObject *s = nullptr, *e = nullptr;
  int found = tv::bundle::lookup_rows(index.get(), a[0], &s, &e);
  if (found < 0) return nullptr;
  if (!found) return PyList_New(0);
  Ref sr(s), er(e);
  return python_set(obj, s, e);
}

// set(self._dates[s:e].tolist())
PyObject* DateSet_get_set(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!tv::bind_args("_get_set", kGetSetNames, 3, 3, args, nargs, kwnames, a)) return nullptr;
  Ref dates(PyObject_GetAttrString(a[0], "_dates"));
  if (!dates) return nullptr;
  Ref slice(PySlice_New(a[1], a[2], nullptr));
  if (!slice) return nullptr;
  Ref rows(PyObject_GetItem(dates.get(), slice.get()));
  if (!rows) return nullptr;
  Ref values(PyObject_CallMethod(rows.get(), "tolist", nullptr));
  if (!values) return nullptr;
  return PySet_New(values.get());
}

PyMethodDef kGetSetDef = {"_get_set", (PyCFunction)(void (*)(void))DateSet_get_set, METH_FASTCALL | METH_KEYWORDS,
                          "_get_set($module, self, s, e)\n--\n\n"
                          "The set of the day values of rows s to e (end exclusive), as plain integers."};
PyMethodDef kGetDaysDef = {"get_days", (PyCFunction)(void (*)(void))DateSet_get_days, METH_FASTCALL | METH_KEYWORDS,
                           "get_days($self, order_book_id)\n--\n\n"
                           "The memoised set of the instrument's YYYYMMDD days; a new empty list for an\n"
                           "id the table does not hold."};
PyMethodDef kContainsDef = {"contains", (PyCFunction)(void (*)(void))DateSet_contains, METH_FASTCALL | METH_KEYWORDS,
                            "contains($self, order_book_id, dates)\n--\n\n"
                            "One bool per element of dates: whether that day is in the instrument's set.\n"
                            "Elements are dates (anything with year, month and day) or integers of any\n"
                            "kind, YYYYMMDD or, above 100000000, YYYYMMDDHHMMSS."};

PyMemberDef kMembers[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(DateSetObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(DateSetObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// What a Python class's __weakref__ descriptor gives: the first weak
// reference to the object, or None.
PyObject* DateSet_get_weakref(PyObject* self, void*) {
  PyObject* first = reinterpret_cast<DateSetObject*>(self)->weaklist;
  return Py_NewRef(first ? first : Py_None);
}

PyGetSetDef kGetSets[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__weakref__", DateSet_get_weakref, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, (void*)DateSet_dealloc},
    {Py_tp_traverse, (void*)DateSet_traverse},
    {Py_tp_clear, (void*)DateSet_clear},
    {Py_tp_members, (void*)kMembers},
    {Py_tp_getset, (void*)kGetSets},
    {Py_tp_doc, (void*)"DateSet(f)\n--\n\n"},  // the class signature
    {0, nullptr},
};

PyType_Spec kSpec = {
    "talvery.data.vesquin.DateSet",
    sizeof(DateSetObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

// A method descriptor of the class: called with the instance as `self`,
// which the descriptor checks to be a DateSet.
void add_method(PyObject* cls, PyMethodDef* def) {
  Ref method(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), def));
  if (!method || PyObject_SetAttrString(cls, def->ml_name, method.get()) < 0) throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(vesquin, m) {
  if (_import_array() < 0) throw py::error_already_set();
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  m.attr("bcolz") = py::module_::import("bcolz");
  m.attr("np") = py::module_::import("numpy");
  py::object lru_cache = py::module_::import("talvery.utils.vintari").attr("lru_cache");
  m.attr("lru_cache") = lru_cache;

  PyObject* cls = tv::type_from_spec(&kSpec);
  if (!cls) throw py::error_already_set();
  py::object type = py::reinterpret_steal<py::object>(cls);

  // _get_set is memoised through the package's registry, keyed by (self, s, e).
  Ref modname(PyUnicode_FromString(kModule));
  if (!modname) throw py::error_already_set();
  Ref raw(PyCFunction_NewEx(&kGetSetDef, m.ptr(), modname.get()));
  if (!raw) throw py::error_already_set();
  // __init__(self, f) as the class writes it, over the native constructor.
  py::handle cls_handle = type;
  type.attr("__init__") = tv::function(kModule, "DateSet.__init__", {"self", "f"}, [cls_handle](tv::Call& c) {
    int ok = PyObject_TypeCheck(c[0].ptr(), reinterpret_cast<PyTypeObject*>(cls_handle.ptr()));
    if (!ok) {
      PyErr_Format(PyExc_TypeError, "DateSet.__init__() needs a DateSet, not %.200s", Py_TYPE(c[0].ptr())->tp_name);
      throw py::error_already_set();
    }
    py::tuple args = py::make_tuple(c[1]);
    if (DateSet_init(c[0].ptr(), args.ptr(), nullptr) < 0) throw py::error_already_set();
    return py::none();
  });
  py::object memoised = lru_cache(py::none())(py::handle(raw.get()));
  memoised.attr("__qualname__") = "DateSet._get_set";
  type.attr("_get_set") = memoised;
  add_method(cls, &kGetDaysDef);
  add_method(cls, &kContainsDef);
  // No docstring of its own, as the class is written; the signature stays.
  type.attr("__doc__") = py::none();

  // The class dictionary in the order a class statement gives it.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  py::dict members = py::reinterpret_steal<py::dict>(PyDict_Copy(dict));
  if (!members) throw py::error_already_set();
  PyDict_Clear(dict);
  for (const char* name :
       {"__module__", "__init__", "_get_set", "get_days", "contains", "__dict__", "__weakref__", "__doc__"}) {
    PyObject* value = PyDict_GetItemString(members.ptr(), name);  // borrowed
    if (!value) continue;
    if (PyDict_SetItemString(dict, name, value) < 0) throw py::error_already_set();
    if (PyDict_DelItemString(members.ptr(), name) < 0) throw py::error_already_set();
  }
  if (PyDict_Update(dict, members.ptr()) < 0) throw py::error_already_set();
  PyType_Modified(reinterpret_cast<PyTypeObject*>(cls));

  m.attr("DateSet") = type;
}
