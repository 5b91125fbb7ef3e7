// `a, b = value` on the bare C API, with the interpreter's own errors: a
// TypeError for a value that is not iterable, a ValueError for too few or too
// many items. Row-map entries, `items()` pairs and split dates unpack here.
#pragma once

#include <Python.h>

namespace tv {

// Unpacks `value` into `n` new references in `out`; false with the error set
// (and nothing in `out`) otherwise.
bool unpack(PyObject* value, PyObject** out, int n);

inline bool unpack_pair(PyObject* value, PyObject** first, PyObject** second) {
  PyObject* out[2];
  if (!unpack(value, out, 2)) return false;
  *first = out[0];
  *second = out[1];
  return true;
}

}  // namespace tv
