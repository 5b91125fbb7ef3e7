// Argument binding for builtins written as METH_FASTCALL | METH_KEYWORDS:
// parameters that may be passed by position or by name, bound in the order
// and with the messages CPython gives for a Python function of the same
// signature (the messages are shared with pyfunc through argerrors).
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "toolkit/argerrors.hpp"

namespace tv {

// Binds `args`/`kwnames` to the `n` parameters `names`, the first `required`
// of which have no default. Unfilled optional slots of `out` stay null
// (borrowed references otherwise). Returns false with TypeError set.
// Python's order: positionals, then keywords (unknown or repeated names),
// then surplus positionals, then missing ones.
inline bool bind_args(const char* fname, const char* const* names, int n, int required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t npos = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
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
        argerrors::raise_unexpected_keyword(fname, key);
        return false;
      }
      if (out[slot]) {
        argerrors::raise_multiple_values(fname, key);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  if (nargs > n) {
    argerrors::raise_too_many_positional(fname, n, n - required, nargs);
    return false;
  }
  std::vector<std::string> missing;
  for (int i = 0; i < required; ++i) {
    if (!out[i]) missing.push_back(std::string("'") + names[i] + "'");
  }
  if (!missing.empty()) {
    argerrors::raise_missing(fname, "positional", missing);
    return false;
  }
  return true;
}

// The same, with the parameter names given as interned str objects. The
// keywords of a call are interned by the compiler, so they are matched by
// identity first; any other str key is compared by value.
inline bool bind_args(const char* fname, PyObject* const* keys, int n, int required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t npos = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      int slot = -1;
      for (int i = 0; i < n && slot < 0; ++i)
        if (key == keys[i]) slot = i;
      for (int i = 0; i < n && slot < 0; ++i)
        if (PyUnicode_Compare(key, keys[i]) == 0) slot = i;
      if (slot < 0) {
        if (PyErr_Occurred()) return false;
        argerrors::raise_unexpected_keyword(fname, key);
        return false;
      }
      if (out[slot]) {
        argerrors::raise_multiple_values(fname, key);
        return false;
      }
      out[slot] = args[nargs + k];
    }
  }
  if (nargs > n) {
    argerrors::raise_too_many_positional(fname, n, n - required, nargs);
    return false;
  }
  std::vector<std::string> missing;
  for (int i = 0; i < required; ++i) {
    if (!out[i]) missing.push_back(std::string("'") + PyUnicode_AsUTF8(keys[i]) + "'");
  }
  if (!missing.empty()) {
    argerrors::raise_missing(fname, "positional", missing);
    return false;
  }
  return true;
}

}  // namespace tv
