// Rows and fields of a one-dimensional numpy record array handed out without
// numpy's indexing machinery: a run of rows as a view, one field of a run of
// rows as a view, one row as its record scalar, and a byte copy of plain
// records. Each gives what the matching numpy expression gives
// (bars[a:b], bars[a:b][name], bars[i], np.empty(n, dtype), bars.copy()), at a
// fraction of the cost, for the history windows served on every bar.
//
// Header only, on purpose: the numpy C API table is per translation unit, so
// this code runs against the table that the including module imported.
// Include <numpy/arrayobject.h> before this header.
#pragma once

#include <Python.h>

#include <cstring>

#include "kernels/num_column.hpp"
#include "toolkit/pycompat.hpp"

namespace tv {
namespace npywin {

// A view over `n` items of `descr` starting at `data`, `stride` bytes apart,
// kept alive by `base`. Writeable only when `base` is, as numpy's views are.
inline PyObject* view(PyArrayObject* base, PyArray_Descr* descr, char* data, npy_intp n, npy_intp stride) {
  Py_INCREF(descr);
  PyObject* v = PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, &stride, data, NPY_ARRAY_WRITEABLE, nullptr);
  if (!v) return nullptr;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(v);
  Py_INCREF(base);
  if (PyArray_SetBaseObject(a, reinterpret_cast<PyObject*>(base)) < 0) {
    Py_DECREF(v);
    return nullptr;
  }
  if (!PyArray_ISWRITEABLE(base)) PyArray_CLEARFLAGS(a, NPY_ARRAY_WRITEABLE);
  return v;
}

// bars[begin:begin + n]
inline PyObject* rows(PyArrayObject* bars, npy_intp begin, npy_intp n) {
  npy_intp stride = PyArray_STRIDE(bars, 0);
  return view(bars, PyArray_DESCR(bars), PyArray_BYTES(bars) + begin * stride, n, stride);
}

// bars[begin:begin + n][name] for the field of dtype `field` at `offset`;
// the field must not be a sub-array (numpy gives those more dimensions).
inline PyObject* field_rows(PyArrayObject* bars, PyArray_Descr* field, Py_ssize_t offset, npy_intp begin, npy_intp n) {
  npy_intp stride = PyArray_STRIDE(bars, 0);
  return view(bars, field, PyArray_BYTES(bars) + begin * stride + offset, n, stride);
}

// bars[i]: the record scalar over the row, kept alive by the array and
// writeable only when it is.
inline PyObject* record(PyArrayObject* bars, npy_intp i) {
  return PyArray_Scalar(PyArray_BYTES(bars) + i * PyArray_STRIDE(bars, 0), PyArray_DESCR(bars),
                        reinterpret_cast<PyObject*>(bars));
}

// The column `c` restricted to items [begin, begin + n).
inline num::Column sub_column(const num::Column& c, std::size_t begin, std::size_t n) {
  num::Column out = c;
  out.data = c.data + static_cast<std::ptrdiff_t>(begin) * c.stride;
  out.size = n;
  return out;
}

// The 'V<itemsize>' dtype of raw records of `descr`'s size (a new reference).
inline PyArray_Descr* raw_record_type(PyArray_Descr* descr) {
  PyArray_Descr* raw = PyArray_DescrNewFromType(NPY_VOID);
  if (raw) PyDataType_SET_ELSIZE(raw, PyDataType_ELSIZE(descr));
  return raw;
}

// An uninitialised one-dimensional array of `n` records of the structured
// dtype `descr`, as numpy's empty() makes it: it owns its data and has no
// base. numpy works out how it would zero-fill each field of a structured
// dtype on every allocation, filled or not, which costs more than the copy
// that follows; the array is allocated as raw records of the same size
// (`raw`, from raw_record_type) and given its record type before anyone sees
// it, as setting an array's dtype does. `descr` must hold no objects.
inline PyObject* empty_records(PyArray_Descr* descr, PyArray_Descr* raw, npy_intp n) {
  if (PyDataType_ELSIZE(raw) != PyDataType_ELSIZE(descr) || PyDataType_REFCHK(descr) ||
      PyDataType_FLAGCHK(descr, NPY_NEEDS_INIT)) {
    Py_INCREF(descr);
    return PyArray_NewFromDescr(&PyArray_Type, descr, 1, &n, nullptr, nullptr, 0, nullptr);
  }
  Py_INCREF(raw);
  PyObject* out = PyArray_NewFromDescr(&PyArray_Type, raw, 1, &n, nullptr, nullptr, 0, nullptr);
  if (!out) return nullptr;
  auto* f = reinterpret_cast<PyArrayObject_fields*>(out);
  PyArray_Descr* old = f->descr;
  Py_INCREF(descr);
  f->descr = descr;
  Py_DECREF(old);
  PyArray_UpdateFlags(reinterpret_cast<PyArrayObject*>(out), NPY_ARRAY_UPDATE_ALL);
  return out;
}

// A copy of a one-dimensional array of plain records. numpy copies record
// types field by field; without object fields a byte copy of each record is
// the same copy, at a fraction of the cost. `raw` is the raw record type of
// the source's dtype, or null to make one.
inline PyObject* copy_records(PyArrayObject* src, PyArray_Descr* raw = nullptr) {
  PyArray_Descr* d = PyArray_DESCR(src);
  if (!PyArray_CheckExact(reinterpret_cast<PyObject*>(src)) || PyArray_NDIM(src) != 1 || PyDataType_REFCHK(d))
    return PyArray_NewCopy(src, NPY_KEEPORDER);
  PyArray_Descr* own_raw = nullptr;
  if (!raw) {
    own_raw = raw_record_type(d);
    if (!own_raw) return nullptr;
    raw = own_raw;
  }
  npy_intp n = PyArray_DIM(src, 0);
  npy_intp size = PyDataType_ELSIZE(d);
  PyObject* out = empty_records(d, raw, n);
  Py_XDECREF(own_raw);
  if (!out) return nullptr;
  char* dst = PyArray_BYTES(reinterpret_cast<PyArrayObject*>(out));
  const char* from = PyArray_BYTES(src);
  npy_intp stride = PyArray_STRIDE(src, 0);
  if (stride == size) {
    if (n) std::memcpy(dst, from, static_cast<std::size_t>(n * size));
  } else {
    for (npy_intp i = 0; i < n; ++i) std::memcpy(dst + i * size, from + i * stride, static_cast<std::size_t>(size));
  }
  return out;
}

}  // namespace npywin
}  // namespace tv
