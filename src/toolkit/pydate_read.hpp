// The day of a date-like value (a date, a datetime, a pandas Timestamp,
// anything with `year`, `month` and `day`) as the integer
// year * 10000 + month * 100 + day.
//
// Header only: the datetime C API table is per translation unit, so the
// caller passes the exact date types itself (from its own PyDateTimeAPI).
#pragma once

#include <Python.h>
#include <datetime.h>

namespace tv {
namespace pydate {

// An exact date or datetime, read from its fields without a lookup. False
// for anything else (subclasses included, which may override the fields).
inline bool exact_date_int(PyObject* d, PyTypeObject* date_type, PyTypeObject* datetime_type, long long* out) {
  if (Py_TYPE(d) != date_type && Py_TYPE(d) != datetime_type) return false;
  *out = static_cast<long long>(PyDateTime_GET_YEAR(d)) * 10000 + PyDateTime_GET_MONTH(d) * 100 + PyDateTime_GET_DAY(d);
  return true;
}

// year * 10000 + month * 100 + day from the three attributes, read and
// combined in the order Python evaluates that expression. `names` holds the
// attribute names "year", "month", "day" (interned by the caller), or is
// null to look them up by text.
//   1: the attributes are exact ints and the value is in *out;
//   0: *big holds (a new reference) what the objects' own arithmetic gives;
//  -1: an error is set (a missing attribute's AttributeError, the
//      arithmetic's error).
inline int date_int(PyObject* d, PyObject* const* names, long long* out, PyObject** big) {
  static constexpr const char* kText[3] = {"year", "month", "day"};
  static constexpr long kMult[3] = {10000, 100, 1};
  constexpr long long kLim = 1000000000000LL;  // |value| below: no int64 overflow
  long long acc = 0;
  PyObject* obj = nullptr;  // the sum so far once it left int64
  for (int i = 0; i < 3; ++i) {
    PyObject* v = names ? PyObject_GetAttr(d, names[i]) : PyObject_GetAttrString(d, kText[i]);
    if (!v) {
      Py_XDECREF(obj);
      return -1;
    }
    if (!obj && PyLong_CheckExact(v)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow && x > -kLim && x < kLim) {
        Py_DECREF(v);
        acc += x * kMult[i];
        continue;
      }
      if (PyErr_Occurred()) {
        Py_DECREF(v);
        return -1;
      }
    }
    PyObject* term = v;
    if (kMult[i] != 1) {
      PyObject* k = PyLong_FromLong(kMult[i]);
      term = k ? PyNumber_Multiply(v, k) : nullptr;
      Py_XDECREF(k);
      Py_DECREF(v);
      if (!term) {
        Py_XDECREF(obj);
        return -1;
      }
    }
    if (!obj && i == 0) {
      obj = term;
      continue;
    }
    if (!obj) {
      obj = PyLong_FromLongLong(acc);
      if (!obj) {
        Py_DECREF(term);
        return -1;
      }
    }
    PyObject* sum = PyNumber_Add(obj, term);
    Py_DECREF(obj);
    Py_DECREF(term);
    if (!sum) return -1;
    obj = sum;
  }
  if (!obj) {
    *out = acc;
    return 1;
  }
  *big = obj;
  return 0;
}

}  // namespace pydate
}  // namespace tv
