// Argument binding for builtins written as METH_FASTCALL | METH_KEYWORDS:
// parameters that may be passed by position or by name, with the messages
// CPython gives for a Python function of the same signature.
#pragma once

#include <Python.h>

#include <string>

namespace tv {

// Binds `args`/`kwnames` to the `n` parameters `names`, the first `required`
// of which have no default. Unfilled optional slots of `out` stay null
// (borrowed references otherwise). Returns false with TypeError set.
inline bool bind_args(const char* fname, const char* const* names, int n, int required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    if (required == n)
      PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", fname, n,
                   n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    else
      PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given", fname,
                   required, n, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          slot = i;
          break;
        }
      }
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      if (out[slot]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[slot]);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  int missing = 0;
  for (int i = 0; i < required; ++i)
    if (!out[i]) ++missing;
  if (missing) {
    // "missing 1 required positional argument: 'b'", "...: 'a' and 'b'", "...: 'a', 'b', and 'c'"
    std::string list;
    int seen = 0;
    for (int i = 0; i < required; ++i) {
      if (out[i]) continue;
      ++seen;
      if (seen > 1) list += (seen == missing) ? (missing > 2 ? ", and " : " and ") : ", ";
      list += "'";
      list += names[i];
      list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", fname, missing,
                 missing == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

}  // namespace tv
