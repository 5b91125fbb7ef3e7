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

namespace detail {

// Python's order: positionals, then keywords (unknown or repeated names),
// then surplus positionals, then missing ones. `slot_of(key)` is the index of
// a keyword's parameter, -1 for none, -2 with an error set; `text_of(i)` the
// name of parameter i as UTF-8, or null with an error set.
template <typename SlotOf, typename TextOf>
inline bool bind_args_by(const char* fname, int n, int required, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** out, SlotOf&& slot_of, TextOf&& text_of) {
  for (int i = 0; i < n; ++i) out[i] = nullptr;
  const Py_ssize_t npos = nargs < n ? nargs : n;
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const int slot = slot_of(key);
      if (slot == -2) return false;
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
    if (out[i]) continue;
    const char* text = text_of(i);
    if (!text) return false;
    missing.push_back(std::string("'") + text + "'");
  }
  if (!missing.empty()) {
    argerrors::raise_missing(fname, "positional", missing);
    return false;
  }
  return true;
}

}  // namespace detail

// Binds `args`/`kwnames` to the `n` parameters `names`, the first `required`
// of which have no default. Unfilled optional slots of `out` stay null
// (borrowed references otherwise). Returns false with TypeError set, in
// Python's order (see detail::bind_args_by).
inline bool bind_args(const char* fname, const char* const* names, int n, int required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  return detail::bind_args_by(
      fname, n, required, args, nargs, kwnames, out,
      [&](PyObject* key) {
        for (int i = 0; i < n; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
        }
        return -1;
      },
      [&](int i) { return names[i]; });
}

// The same for names held as interned text objects (in a module's state): a
// keyword is matched by identity first, which is what a call with literal
// keywords gives, and by comparing text only when that fails.
inline bool bind_args(const char* fname, PyObject* const* names, int n, int required, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  return detail::bind_args_by(
      fname, n, required, args, nargs, kwnames, out,
      [&](PyObject* key) {
        for (int i = 0; i < n; ++i) {
          if (key == names[i]) return i;
        }
        for (int i = 0; i < n; ++i) {
          int eq = PyObject_RichCompareBool(key, names[i], Py_EQ);
          if (eq < 0) return -2;
          if (eq) return i;
        }
        return -1;
      },
      [&](int i) { return PyUnicode_AsUTF8(names[i]); });
}

}  // namespace tv
