// Fast field reads from a numpy structured record (a numpy.void scalar): the
// field offsets of a dtype are worked out once, for a fixed list of names,
// and kept in a cache dictionary keyed by the dtype.
//
// Header only, on purpose: the numpy C API table is per translation unit, so
// this code runs against the table that the including module imported.
// Include <numpy/arrayobject.h> before this header.
#pragma once

#include <Python.h>
#include <numpy/arrayscalars.h>

#include <vector>

namespace tv {
namespace npyrec {

struct Layout {
  struct Field {
    Py_ssize_t offset = 0;
    PyArray_Descr* descr = nullptr;  // null: read through the record's own subscript
  };
  std::vector<Field> fields;
};

constexpr const char* kCapsule = "talvery.record_layout";

inline void destroy_layout(PyObject* capsule) {
  auto* L = static_cast<Layout*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (!L) {
    PyErr_Clear();
    return;
  }
  for (auto& f : L->fields) Py_XDECREF(f.descr);
  delete L;
}

inline const Layout* layout_of(PyObject* capsule) {
  return static_cast<const Layout*>(PyCapsule_GetPointer(capsule, kCapsule));
}

// A field is read from the raw buffer only when it is a plain scalar that
// lies inside the record; sub-arrays, object and void fields take numpy's own
// path (numpy builds a void scalar through its base, which must be an array).
inline int build_field(PyObject* fields, PyObject* name, Py_ssize_t itemsize, Layout::Field& out) {
  PyObject* entry = PyObject_GetItem(fields, name);
  if (!entry) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0))) {
    Py_DECREF(entry);
    return 0;
  }
  PyArray_Descr* d = (PyArray_Descr*)PyTuple_GET_ITEM(entry, 0);
  Py_ssize_t off = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (off == -1 && PyErr_Occurred()) {
    Py_DECREF(entry);
    return -1;
  }
  bool plain = d->type_num != NPY_VOID && !PyDataType_HASSUBARRAY(d) && !PyDataType_HASFIELDS(d) &&
               !PyDataType_REFCHK(d) && PyDataType_ELSIZE(d) > 0 && off >= 0 &&
               off + (Py_ssize_t)PyDataType_ELSIZE(d) <= itemsize;
  if (plain) {
    Py_INCREF(d);
    out.descr = d;
    out.offset = off;
  }
  Py_DECREF(entry);
  return 0;
}

// The layout capsule of `dtype` for `names` (new reference), from `cache`.
inline PyObject* layout_for(PyObject* cache, PyArray_Descr* dtype, PyObject* const* names, size_t n) {
  PyObject* hit = PyDict_GetItemWithError(cache, (PyObject*)dtype);
  if (hit) {
    Py_INCREF(hit);
    return hit;
  }
  if (PyErr_Occurred()) return nullptr;
  auto* L = new Layout;
  L->fields.resize(n);
  PyObject* capsule = PyCapsule_New(L, kCapsule, destroy_layout);
  if (!capsule) {
    delete L;
    return nullptr;
  }
  if (PyDataType_HASFIELDS(dtype)) {
    PyObject* fields = PyObject_GetAttrString((PyObject*)dtype, "fields");
    if (!fields) {
      Py_DECREF(capsule);
      return nullptr;
    }
    Py_ssize_t itemsize = (Py_ssize_t)PyDataType_ELSIZE(dtype);
    for (size_t i = 0; i < n; ++i) {
      if (fields != Py_None && build_field(fields, names[i], itemsize, L->fields[i]) < 0) {
        Py_DECREF(fields);
        Py_DECREF(capsule);
        return nullptr;
      }
    }
    Py_DECREF(fields);
  }
  if (PyDict_SetItem(cache, (PyObject*)dtype, capsule) < 0) {
    Py_DECREF(capsule);
    return nullptr;
  }
  return capsule;
}

// record[names[i]] for a numpy.void `rec` whose layout is `L`.
inline PyObject* read(PyObject* rec, const Layout* L, size_t i, PyObject* key) {
  const Layout::Field& f = L->fields[i];
  if (!f.descr) return PyObject_GetItem(rec, key);
  char* base = ((PyVoidScalarObject*)rec)->obval;
  // No base object: numpy takes one for an array (some versions read a
  // text field's size from it), and these plain fields are copied anyway.
  return PyArray_Scalar(base + f.offset, f.descr, nullptr);
}

}  // namespace npyrec
}  // namespace tv
