// numpy arrays and record fields as the kernels' strided columns
// (kernels/num_column.hpp): the scalar type of a dtype, the offset of a field.
//
// Header only, on purpose: the numpy C API table is per translation unit, so
// this code runs against the table that the including module imported.
// Include <numpy/arrayobject.h> before this header.
#pragma once

#include <Python.h>

#include <optional>

#include "kernels/num_column.hpp"

namespace tv {
namespace npycol {

// The column type of a plain numeric dtype in native byte order; nothing for
// records, sub-arrays, swapped, half or extended floats and the rest.
inline std::optional<num::Type> type_of(PyArray_Descr* d) {
  using num::Type;
  if (PyDataType_HASFIELDS(d) || PyDataType_HASSUBARRAY(d)) return std::nullopt;
  if (!PyArray_ISNBO(d->byteorder)) return std::nullopt;
  npy_intp size = PyDataType_ELSIZE(d);
  switch (d->kind) {
    case 'b':
      if (size == 1) return Type::Bool;
      break;
    case 'i':
      if (size == 1) return Type::I8;
      if (size == 2) return Type::I16;
      if (size == 4) return Type::I32;
      if (size == 8) return Type::I64;
      break;
    case 'u':
      if (size == 1) return Type::U8;
      if (size == 2) return Type::U16;
      if (size == 4) return Type::U32;
      if (size == 8) return Type::U64;
      break;
    case 'f':
      if (d->type_num == NPY_FLOAT) return Type::F32;
      if (d->type_num == NPY_DOUBLE) return Type::F64;
      break;
    default: break;
  }
  return std::nullopt;
}

// A field of a record dtype: its dtype (borrowed) and offset. False, with no
// error set, when `d` has no such field or the entry makes no sense; false
// with an error set when the lookup itself failed.
inline bool field_of(PyArray_Descr* d, PyObject* key, PyArray_Descr** fd, Py_ssize_t* off) {
  if (!PyDataType_HASFIELDS(d)) return false;
  PyObject* fields = PyDataType_FIELDS(d);
  if (!fields || !PyDict_Check(fields)) return false;
  PyObject* entry = PyDict_GetItemWithError(fields, key);  // borrowed
  if (!entry) return false;
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2 || !PyArray_DescrCheck(PyTuple_GET_ITEM(entry, 0)))
    return false;
  Py_ssize_t o = PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1));
  if (o < 0) {
    PyErr_Clear();
    return false;
  }
  PyArray_Descr* f = reinterpret_cast<PyArray_Descr*>(PyTuple_GET_ITEM(entry, 0));
  if (o + PyDataType_ELSIZE(f) > PyDataType_ELSIZE(d)) return false;
  *fd = f;
  *off = o;
  return true;
}

// A one-dimensional array as a column of type `t`.
inline num::Column column(PyArrayObject* a, num::Type t) {
  num::Column c;
  c.data = PyArray_BYTES(a);
  c.stride = PyArray_NDIM(a) ? PyArray_STRIDE(a, 0) : 0;
  c.size = PyArray_NDIM(a) ? static_cast<std::size_t>(PyArray_DIM(a, 0)) : 1;
  c.type = t;
  return c;
}

// A plain numeric field of a one-dimensional record array; nothing (no error
// set unless the lookup failed) when it is absent or not plain.
inline std::optional<num::Column> field_column(PyArrayObject* a, PyObject* key) {
  PyArray_Descr* fd;
  Py_ssize_t off;
  if (PyArray_NDIM(a) != 1 || !field_of(PyArray_DESCR(a), key, &fd, &off)) return std::nullopt;
  auto t = type_of(fd);
  if (!t) return std::nullopt;
  num::Column c;
  c.data = PyArray_BYTES(a) + off;
  c.stride = PyArray_STRIDE(a, 0);
  c.size = static_cast<std::size_t>(PyArray_DIM(a, 0));
  c.type = *t;
  return c;
}

inline std::optional<num::MutColumn> mut_field_column(PyArrayObject* a, PyObject* key) {
  auto c = field_column(a, key);
  if (!c) return std::nullopt;
  num::MutColumn m;
  m.data = const_cast<char*>(c->data);
  m.stride = c->stride;
  m.size = c->size;
  m.type = c->type;
  return m;
}

}  // namespace npycol
}  // namespace tv
