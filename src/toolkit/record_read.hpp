// The market-data value objects (bars, ticks, snapshots): fields kept in the
// instance dictionary and mirrored as native references, the type slots that
// keep the two together, and record[key] exactly as stored (the dictionary's
// own object, a numpy record's scalar read from the raw buffer through the
// dtype's layout).
//
// Header only, like npy_record.hpp: include <numpy/arrayobject.h> first, in a
// module that imported the numpy C API.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "toolkit/npy_record.hpp"
#include "toolkit/pycompat.hpp"

namespace tv {
namespace record {

// Up to 3.11 a dictionary's version tag moves on every change, and no two
// dictionaries share one: an unchanged tag proves a native copy still matches
// without a lookup. Later versions deprecate the tag; they look the entry up.
#if PY_VERSION_HEX < 0x030C0000
#define TV_RECORD_DICT_VERSION 1
inline uint64_t dict_version(PyObject* d) { return ((PyDictObject*)d)->ma_version_tag; }
#else
inline uint64_t dict_version(PyObject*) { return 0; }
#endif

// Whether `d` is known not to have changed since it showed version `seen`.
inline bool dict_unchanged(PyObject* d, uint64_t seen) {
#ifdef TV_RECORD_DICT_VERSION
  return dict_version(d) == seen;
#else
  (void)d;
  (void)seen;
  return false;
#endif
}

// The part of a value object after PyObject_HEAD: the instance dictionary is
// the truth, `ref[i]` its entry for the i-th mirrored name.
template <size_t N>
struct Mirrors {
  static constexpr size_t kCount = N;
  PyObject* dict;
  PyObject* weaklist;
  PyObject* ref[N];  // native copies, or null
  PyObject* layout;  // field layout of ref[0] when it is a numpy record
  uint64_t seen[N];  // dictionary version at which ref[i] was last checked
};

inline bool name_is(PyObject* name, const char* lit) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, lit) == 0;
}

// Drops ref[i] (and the layout with the record).
template <size_t N>
inline void drop(Mirrors<N>& m, size_t i) {
  if (i == 0) Py_CLEAR(m.layout);
  Py_CLEAR(m.ref[i]);
}

template <size_t N>
inline void forget(Mirrors<N>& m) {
  for (size_t i = 0; i < N; ++i) drop(m, i);
}

// ref[i] = v as just stored into the dictionary under its name.
template <size_t N>
inline void keep(Mirrors<N>& m, size_t i, PyObject* v) {
  m.seen[i] = m.dict ? dict_version(m.dict) : 0;
  PyObject* old = m.ref[i];
  if (old == v) return;
  m.ref[i] = Py_NewRef(v);
  if (i == 0) Py_CLEAR(m.layout);
  Py_XDECREF(old);
}

// ref[i] when it is known to match the dictionary (borrowed), else null with
// no error set: the caller then takes `mirrored`, which reports any error.
template <size_t N>
inline PyObject* fresh(Mirrors<N>& m, size_t i, PyObject* name) {
  PyObject* r = m.ref[i];
  if (!r || !m.dict) return nullptr;
#ifdef TV_RECORD_DICT_VERSION
  (void)name;
  return dict_unchanged(m.dict, m.seen[i]) ? r : nullptr;
#else
  PyObject* v = PyDict_GetItemWithError(m.dict, name);
  if (!v) PyErr_Clear();
  return v == r ? r : nullptr;
#endif
}

// `mirrored` past its check: the entry looked up and the copy renewed.
template <size_t N>
PyObject* remirror(PyObject* obj, Mirrors<N>& m, size_t i, PyObject* name, bool* cached) {
  if (m.dict) {
    PyObject* v = PyDict_GetItemWithError(m.dict, name);
    if (v) {
      Py_INCREF(v);  // the old copy's release may run code that drops the entry
      uint64_t ver = dict_version(m.dict);
      PyObject* old = m.ref[i];
      if (old != v) {
        m.ref[i] = Py_NewRef(v);
        if (i == 0) Py_CLEAR(m.layout);
        Py_XDECREF(old);
      }
      m.seen[i] = ver;
      *cached = true;
      return v;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  drop(m, i);
  *cached = false;
  return PyObject_GetAttr(obj, name);
}

// The attribute `name` mirrored in ref[i] (new reference). The dictionary's
// entry wins over the copy, so a write straight into `vars(obj)` is seen: the
// copy (and the record's layout with it) is renewed when they differ. With no
// entry, the ordinary attribute lookup answers and `*cached` is false.
template <size_t N>
inline PyObject* mirrored(PyObject* obj, Mirrors<N>& m, size_t i, PyObject* name, bool* cached) {
  if (PyObject* r = fresh(m, i, name)) {
    *cached = true;
    return Py_NewRef(r);
  }
  return remirror(obj, m, i, name, cached);
}

// Type slots of a value object `Obj`: PyObject_HEAD, then `Mirrors<N> m`,
// and `static constexpr const char* kMirrored[N]`, the mirrored names.
template <typename Obj>
struct Slots {
  using M = decltype(Obj::m);
  static_assert(sizeof(Obj::kMirrored) / sizeof(Obj::kMirrored[0]) == M::kCount, "one name per mirror");
  static M& of(PyObject* o) { return ((Obj*)o)->m; }

  static int traverse(PyObject* o, visitproc visit, void* arg) {
    auto& m = of(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(m.dict);
    for (PyObject* r : m.ref) Py_VISIT(r);
    Py_VISIT(m.layout);
    return 0;
  }

  static int clear(PyObject* o) {
    auto& m = of(o);
    Py_CLEAR(m.dict);
    forget(m);
    return 0;
  }

  // Through the interpreter's trashcan, as for Python objects: a long chain
  // of objects holding one another (a record that is itself such an object)
  // is freed without one C stack frame per link.
  static void dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    Py_TRASHCAN_BEGIN(o, dealloc) if (of(o).weaklist) PyObject_ClearWeakRefs(o);
    clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
    Py_TRASHCAN_END
  }

  static int setattro(PyObject* o, PyObject* name, PyObject* value) {
    int r = PyObject_GenericSetAttr(o, name, value);
    if (r == 0) {
      for (size_t i = 0; i < M::kCount; ++i) {
        if (name_is(name, Obj::kMirrored[i])) {
          drop(of(o), i);
          break;
        }
      }
    }
    return r;
  }

  static int set_dict(PyObject* o, PyObject* value, void* ctx) {
    int r = PyObject_GenericSetDict(o, value, ctx);
    if (r == 0) forget(of(o));
    return r;
  }

  // Py_tp_members and Py_tp_getset: where the dictionary and weak references
  // live, and a `__dict__` whose replacement drops the copies.
  static inline PyMemberDef members[] = {
      {"__dictoffset__", T_PYSSIZET, (Py_ssize_t)(offsetof(Obj, m) + offsetof(M, dict)), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, (Py_ssize_t)(offsetof(Obj, m) + offsetof(M, weaklist)), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  static inline PyGetSetDef getset[] = {
      {"__dict__", PyObject_GenericGetDict, set_dict, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
};

// `obj` as an instance of the value class `cls`, named `cls_name`, for the
// descriptor `what`; otherwise the TypeError a Python class's descriptor gives.
template <typename Obj>
inline Obj* instance_of(PyObject* cls, const char* cls_name, PyObject* obj, const char* what) {
  if (!PyObject_TypeCheck(obj, (PyTypeObject*)cls)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object", what, cls_name,
                 Py_TYPE(obj)->tp_name);
    return nullptr;
  }
  return (Obj*)obj;
}

// __getitem__(self, key) as a method over the type's own subscript, for
// callers that name the method (`obj.__getitem__(key=...)`).
template <PyObject* (*Subscript)(PyObject*, PyObject*)>
PyObject* getitem_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"key", nullptr};
  PyObject* key;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__getitem__", const_cast<char**>(kwlist), &key)) return nullptr;
  return Subscript(self, key);
}

// obj.__dict__[key] (new reference), KeyError(key) when it is not there.
inline PyObject* dict_subscript(PyObject* dict, PyObject* key) {
  PyObject* v = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
  if (v) {
    Py_INCREF(v);
    return v;
  }
  if (!PyErr_Occurred()) {
    if (!dict && PyObject_Hash(key) == -1) return nullptr;
    PyObject* t = PyTuple_Pack(1, key);  // a tuple key is reported whole
    if (t) {
      PyErr_SetObject(PyExc_KeyError, t);
      Py_DECREF(t);
    }
  }
  return nullptr;
}

// Pickles like a plain Python object: a bare instance plus its dictionary. A
// `_data` entry that is `nan_dict` (may be null) travels as None with its key
// beside it, so the shared NaN record comes back as the loader's own one.
inline PyObject* reduce(PyObject* self, PyObject* dict, PyObject* nan_dict) {
  PyObject* copyreg = PyImport_ImportModule("copyreg");
  PyObject* newobj = copyreg ? PyObject_GetAttrString(copyreg, "__newobj__") : nullptr;
  Py_XDECREF(copyreg);
  if (!newobj) return nullptr;
  PyObject* state = nullptr;
  if (!dict || PyDict_GET_SIZE(dict) == 0) {
    state = Py_NewRef(Py_None);
  } else {
    PyObject* data = nan_dict ? PyDict_GetItemString(dict, "_data") : nullptr;
    if (data && data == nan_dict) {
      PyObject* copy = PyDict_Copy(dict);
      if (copy && PyDict_SetItemString(copy, "_data", Py_None) == 0) state = Py_BuildValue("(Os)", copy, "_data");
      Py_XDECREF(copy);
    } else {
      state = Py_NewRef(dict);
    }
  }
  PyObject* r = state ? Py_BuildValue("(O(O)O)", newobj, (PyObject*)Py_TYPE(self), state) : nullptr;
  Py_XDECREF(state);
  Py_DECREF(newobj);
  return r;
}

// A `reduce` state merged into the instance dictionary: 0, or -1 with an
// error (a TypeError naming `what` when the state is no dictionary).
// `*nan_key` is left naming the entry to refill with the NaN record, or null.
inline int set_state(PyObject* self, PyObject* state, const char* what, PyObject** nan_key) {
  *nan_key = nullptr;
  PyObject* key = nullptr;
  if (PyTuple_Check(state) && PyTuple_GET_SIZE(state) == 2) {
    key = PyTuple_GET_ITEM(state, 1);
    state = PyTuple_GET_ITEM(state, 0);
  }
  if (state == Py_None) return 0;
  if (!PyDict_Check(state)) {
    PyErr_Format(PyExc_TypeError, "%s state must be a dictionary", what);
    return -1;
  }
  PyObject* target = PyObject_GenericGetDict(self, nullptr);
  if (!target) return -1;
  int r = PyDict_Update(target, state);
  Py_DECREF(target);
  if (r == 0) *nan_key = key;
  return r;
}

// Field layout of the exact numpy.void `rec` for the names `keys[0..n)`.
// When `cached`, `rec` is the object's mirrored record and the layout is kept
// in `*layout_slot` beside it; otherwise a new reference lands in `*hold`.
inline const npyrec::Layout* layout(PyObject* layouts, PyObject** layout_slot, PyObject* rec, bool cached,
                                    PyObject** hold, PyObject* const* keys, size_t n) {
  PyArray_Descr* dtype = (PyArray_Descr*)((PyVoidScalarObject*)rec)->descr;
  if (cached) {
    if (!*layout_slot) *layout_slot = npyrec::layout_for(layouts, dtype, keys, n);
    return *layout_slot ? npyrec::layout_of(*layout_slot) : nullptr;
  }
  *hold = npyrec::layout_for(layouts, dtype, keys, n);
  return *hold ? npyrec::layout_of(*hold) : nullptr;
}

// rec[keys[i]] as stored (new reference). A dictionary missing the key
// raises KeyError(key); other records raise their own lookup errors.
inline PyObject* read_key(PyObject* layouts, PyObject** layout_slot, PyObject* rec, bool cached, PyObject* const* keys,
                          size_t n, size_t i) {
  PyObject* key = keys[i];
  if (PyDict_CheckExact(rec)) {
    PyObject* v = PyDict_GetItemWithError(rec, key);
    if (v) {
      Py_INCREF(v);
      return v;
    }
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  // Exact numpy.void only: a subclass may read its fields its own way.
  if (Py_IS_TYPE(rec, &PyVoidArrType_Type)) {
    PyObject* hold = nullptr;
    const npyrec::Layout* L = layout(layouts, layout_slot, rec, cached, &hold, keys, n);
    PyObject* v = L ? npyrec::read(rec, L, i, key) : nullptr;
    Py_XDECREF(hold);
    return v;
  }
  return PyObject_GetItem(rec, key);
}

// keys[i] of the record mirrored in m.ref[0] (new reference).
template <size_t N>
inline PyObject* read_field(PyObject* obj, Mirrors<N>& m, PyObject* rec_name, PyObject* layouts, PyObject* const* keys,
                            size_t n, size_t i) {
  bool cached;
  PyObject* rec = mirrored(obj, m, 0, rec_name, &cached);
  if (!rec) return nullptr;
  PyObject* v = read_key(layouts, &m.layout, rec, cached, keys, n, i);
  Py_DECREF(rec);
  return v;
}

// numpy.isnan(v) as a numpy bool (new reference), answered here for floats
// and integers; anything else goes to `np_isnan`.
inline PyObject* isnan_of(PyObject* np_isnan, PyObject* v) {
  if (PyFloat_Check(v)) {
    if (std::isnan(PyFloat_AS_DOUBLE(v))) PyArrayScalar_RETURN_TRUE;
    PyArrayScalar_RETURN_FALSE;
  }
  // numpy counts timedelta64 among its integers, but its NaT is NaN to isnan
  if (PyBool_Check(v) || PyArray_IsScalar(v, Bool) || (PyArray_IsScalar(v, Integer) && !PyArray_IsScalar(v, Timedelta)))
    PyArrayScalar_RETURN_FALSE;
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow && !PyErr_Occurred()) PyArrayScalar_RETURN_FALSE;
    PyErr_Clear();
  }
  return PyObject_CallOneArg(np_isnan, v);
}

// ---------------------------------------------------------------- printing

// "{name}: {value}" of the two in their plain text, appended to `pieces`.
inline int append_pair(PyObject* pieces, PyObject* name, PyObject* value) {
  PyObject* k = PyObject_Format(name, nullptr);
  PyObject* v = k ? PyObject_Format(value, nullptr) : nullptr;
  PyObject* piece = v ? PyUnicode_FromFormat("%U: %U", k, v) : nullptr;
  Py_XDECREF(k);
  Py_XDECREF(v);
  if (!piece) return -1;
  int r = PyList_Append(pieces, piece);
  Py_DECREF(piece);
  return r;
}

// The same with repr(value).
inline int append_repr_pair(PyObject* pieces, const char* name, PyObject* value) {
  PyObject* n = PyUnicode_FromString(name);
  PyObject* r = n ? PyObject_Repr(value) : nullptr;
  int rc = r ? append_pair(pieces, n, r) : -1;
  Py_XDECREF(n);
  Py_XDECREF(r);
  return rc;
}

// The (key, value) entries of `items` other than the key `skip`.
inline int append_items(PyObject* pieces, PyObject* items, PyObject* skip) {
  PyObject* it = PyObject_GetIter(items);
  if (!it) return -1;
  int rc = 0;
  for (PyObject* kv; rc == 0 && (kv = PyIter_Next(it));) {
    PyObject* seq = PySequence_Fast(kv, "record items must be pairs");
    Py_DECREF(kv);
    if (!seq || PySequence_Fast_GET_SIZE(seq) != 2) {
      if (seq) PyErr_SetString(PyExc_ValueError, "record items must be pairs");
      Py_XDECREF(seq);
      rc = -1;
      break;
    }
    PyObject* k = PySequence_Fast_GET_ITEM(seq, 0);
    int keep = PyObject_RichCompareBool(k, skip, Py_NE);
    if (keep < 0)
      rc = -1;
    else if (keep)
      rc = append_pair(pieces, k, PySequence_Fast_GET_ITEM(seq, 1));
    Py_DECREF(seq);
  }
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_DECREF(it);
  return rc;
}

// "<cls>(<', '.join(pieces)><tail>)", the printed form of a value object.
inline PyObject* join_pieces(PyObject* pieces, const char* cls, const char* tail) {
  PyObject* sep = PyUnicode_FromString(", ");
  PyObject* body = sep ? PyUnicode_Join(sep, pieces) : nullptr;
  Py_XDECREF(sep);
  if (!body) return nullptr;
  PyObject* r = PyUnicode_FromFormat("%s(%U%s)", cls, body, tail);
  Py_DECREF(body);
  return r;
}

// (name, rec[name]) for the fields of a numpy record other than `skip`, in
// layout order.
inline int append_numpy_record(PyObject* pieces, PyObject* rec, PyObject* skip) {
  PyObject* dtype = PyObject_GetAttrString(rec, "dtype");
  PyObject* names = dtype ? PyObject_GetAttrString(dtype, "names") : nullptr;
  Py_XDECREF(dtype);
  if (!names) return -1;
  PyObject* it = PyObject_GetIter(names);
  Py_DECREF(names);
  if (!it) return -1;
  int rc = 0;
  for (PyObject* n; rc == 0 && (n = PyIter_Next(it));) {
    int keep = PyObject_RichCompareBool(n, skip, Py_NE);
    if (keep < 0) {
      rc = -1;
    } else if (keep) {
      PyObject* v = PyObject_GetItem(rec, n);
      rc = v ? append_pair(pieces, n, v) : -1;
      Py_XDECREF(v);
    }
    Py_DECREF(n);
  }
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_DECREF(it);
  return rc;
}

}  // namespace record
}  // namespace tv
