// Reads behind the market-data value objects (bars, ticks, snapshots): fields
// kept in the instance dictionary and mirrored as native references, and
// record[key] exactly as stored (the dictionary's own object, a numpy
// record's scalar read from the raw buffer through the dtype's layout).
//
// Header only, like npy_record.hpp: include <numpy/arrayobject.h> first, in a
// module that imported the numpy C API.
#pragma once

#include <Python.h>

#include <cmath>

#include "lib/npy_record.hpp"

namespace tv {
namespace record {

// The attribute `name` mirrored in `*slot` (new reference): the native copy,
// else the instance dictionary's entry (kept as the new copy), else the
// ordinary attribute lookup (`*cached` false: nothing was kept).
inline PyObject* mirrored(PyObject* obj, PyObject** slot, PyObject* dict, PyObject* name, bool* cached) {
  if (*slot) {
    *cached = true;
    Py_INCREF(*slot);
    return *slot;
  }
  if (dict) {
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (v) {
      Py_INCREF(v);
      *slot = v;
      *cached = true;
      Py_INCREF(v);
      return v;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  *cached = false;
  return PyObject_GetAttr(obj, name);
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
inline PyObject* read_key(PyObject* layouts, PyObject** layout_slot, PyObject* rec, bool cached,
                          PyObject* const* keys, size_t n, size_t i) {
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

// numpy.isnan(v) as a numpy bool (new reference), answered here for floats
// and integers; anything else goes to `np_isnan`.
inline PyObject* isnan_of(PyObject* np_isnan, PyObject* v) {
  if (PyFloat_Check(v)) {
    if (std::isnan(PyFloat_AS_DOUBLE(v))) PyArrayScalar_RETURN_TRUE;
    PyArrayScalar_RETURN_FALSE;
  }
  if (PyBool_Check(v) || PyArray_IsScalar(v, Integer) || PyArray_IsScalar(v, Bool)) PyArrayScalar_RETURN_FALSE;
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow && !PyErr_Occurred()) PyArrayScalar_RETURN_FALSE;
    PyErr_Clear();
  }
  return PyObject_CallOneArg(np_isnan, v);
}

}  // namespace record
}  // namespace tv
