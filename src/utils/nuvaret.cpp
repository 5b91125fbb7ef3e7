// Conversions between datetime objects and the decimal integer encodings of
// the bundle tables and market-data records (YYYYMMDD, YYYYMMDDHHMMSS,
// YYYYMMDDHHMMSSmmm, HHMMSSmmm), month bounds and the previous calendar entry.
//
// The functions are plain CPython builtins (METH_O / METH_FASTCALL) rather than
// pybind11 functions: bar and tick getters call them per field read, so the
// dispatch cost matters. Arithmetic is done by the kernels of kernels/dates.hpp
// on int64; values outside that range, and argument types other than exact
// ints and exact datetimes, take a generic path with the interpreter's own
// operations so results and errors stay those of the equivalent Python code.
#include <Python.h>
#include <datetime.h>

#include <climits>
#include <cstdint>
#include <string>

#include "kernels/dates.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pydate_read.hpp"
#include "toolkit/pyref.hpp"
#include "toolkit/capi_module.hpp"

namespace dates = tv::dates;

namespace {

// Serves as the module's own name, the `__module__` of its functions and of TimeRange, and the
// name in the AttributeError of module_attr.
const char* const kModuleName = "talvery.utils.nuvaret";

// ------------------------------------------------------------ module state

// Interned names and keyword tuples, owned by the module (its per-module
// state), so attribute and dict lookups hit the interpreter's caches.
// clang-format off
enum Name {
  // The order must match kNames below entry by entry, because fill_state pairs the two by index;
  // N_COUNT stays last, as it sizes both arrays.
  N_year, N_month, N_day, N_hour, N_minute, N_second, N_microsecond,
  N_replace, N_now, N_searchsorted, N_datetime,
  N_convert_date_to_int, N__convert_int_to_date, N_convert_int_to_datetime,
  N_COUNT
};
// clang-format on
// clang-format off
const char* const kNames[N_COUNT] = {
  "year", "month", "day", "hour", "minute", "second", "microsecond",
  "replace", "now", "searchsorted", "datetime",
  "convert_date_to_int", "_convert_int_to_date", "convert_int_to_datetime",
};
// clang-format on

enum Kw { KW_US, KW_HMS_US, KW_BEGIN, KW_END_MONTH, KW_END_YEAR, KW_COUNT };

// Holds owned references, indexed by the enums above. A slot is null until fill_state reaches it,
// and the traverse and clear functions skip null slots, so a half-filled state can still be
// released.
struct State {
  PyObject* names[N_COUNT];
  PyObject* kwnames[KW_COUNT];
};

inline State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }
// Returns a borrowed reference that lives as long as the module's state does.
inline PyObject* name(PyObject* module, Name n) { return state(module)->names[n]; }

// ---------------------------------------------------------------- helpers

using tv::Ref;

// Reads an exact int (or bool) that fits in int64.
inline bool exact_int64(PyObject* o, int64_t& out) {
  // A bool counts as 0 or 1, as it does in Python arithmetic. Other int subclasses are refused
  // since they may override the operators, so they take the generic path.
  if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) return false;
  // -1 is also a valid value, so only a pending exception marks a failure. It is cleared because
  // false here means "use the generic path", and that path must start with no error set.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

inline bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// The reference is borrowed, and None for a naive datetime. Before 3.10 the field is read from the
// struct, where the tzinfo slot may be read only if hastzinfo is set.
inline PyObject* datetime_tzinfo(PyObject* dt) {
#if PY_VERSION_HEX >= 0x030A0000
  return PyDateTime_DATE_GET_TZINFO(dt);
#else
  PyDateTime_DateTime* d = reinterpret_cast<PyDateTime_DateTime*>(dt);
  return d->hastzinfo ? d->tzinfo : Py_None;
#endif
}

// datetime.datetime(y, mo, d, h, mi, s, us, tzinfo, fold=fold). Fields that
// fit a C int go straight to the C API (which validates exactly as the
// constructor does); others go through the constructor for its OverflowError.
PyObject* make_datetime(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0, int64_t us = 0,
                        PyObject* tz = Py_None, int fold = 0) {
  // All seven fields are tested before the casts, because a narrowing cast could turn a bad value
  // into a valid one: 4294967297 would become year 1 instead of an error.
  if (fits_int(y) && fits_int(mo) && fits_int(d) && fits_int(h) && fits_int(mi) && fits_int(s) && fits_int(us)) {
    return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi),
        static_cast<int>(s), static_cast<int>(us), tz, fold, PyDateTimeAPI->DateTimeType);
  }
  Ref args(Py_BuildValue("(LLLLLLLO)", (long long)y, (long long)mo, (long long)d, (long long)h, (long long)mi,
                         (long long)s, (long long)us, tz));
  if (!args) return nullptr;
  // fold is a keyword-only parameter of the constructor, so it cannot join the positional tuple
  // above.
  Ref kwargs(Py_BuildValue("{s:i}", "fold", fold));
  if (!kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), args.get(), kwargs.get());
}

// `obj.replace(k0=v0, k1=v1, ...)`, the names given by a keyword tuple of the state.
PyObject* call_replace(PyObject* module, PyObject* obj, Kw kw, std::initializer_list<PyObject*> values) {
  // Eight slots hold the object and at most seven values, which is the length of the longest
  // keyword tuple, KW_END_YEAR. A longer tuple needs a larger array.
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = obj;
  for (PyObject* v : values) stack[n++] = v;
  // One positional argument, the object itself; the values after it are matched to the keyword
  // tuple by position, so callers must pass as many values as the tuple has names, in its order.
  // The offset flag lets the callee overwrite stack[0] for the time of the call, which is harmless
  // in a local array.
  return PyObject_VectorcallMethod(name(module, N_replace), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   state(module)->kwnames[kw]);
}

// divmod(obj, divisor) into two new references.
bool py_divmod(PyObject* obj, long divisor, Ref& quot, Ref& rem) {
  Ref div(PyLong_FromLong(divisor));
  if (!div) return false;
  // The division floors as in Python, so -1 by 10000 gives -1 and 9999. quot and rem are set only
  // on success.
  Ref pair(PyNumber_Divmod(obj, div.get()));
  if (!pair) return false;
  // A type's own __divmod__ may return anything, and the unchecked tuple macros below need a real
  // pair.
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "divmod() did not return a pair");
    return false;
  }
  quot.reset(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
  rem.reset(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
  return true;
}

// Keeps `a` as the left operand, as in the Python expression `a * b`, so the type of `a` decides
// how the product is formed.
PyObject* py_mul(PyObject* a, long b) {
  Ref bb(PyLong_FromLong(b));
  if (!bb) return nullptr;
  return PyNumber_Multiply(a, bb.get());
}

// Late binding: a function of this module named through the module dict at
// each call, so replacing the attribute takes effect. Borrowed reference.
PyObject* module_attr(PyObject* module, Name n) {
  PyObject* key = name(module, n);
  // This lookup tells a missing name (null, no error) from a lookup that failed (null, error set);
  // the AttributeError is raised only for the former, so a real error is not replaced.
  PyObject* f = PyDict_GetItemWithError(PyModule_GetDict(module), key);
  if (!f && !PyErr_Occurred())
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModuleName, key);
  return f;
}

PyObject* call_module_attr1(PyObject* module, Name n, PyObject* arg) {
  PyObject* f = module_attr(module, n);
  if (!f) return nullptr;
  // The reference from module_attr is borrowed from the module dict. The call can run Python code
  // that rebinds the name, so the function is held until it returns.
  Py_INCREF(f);
  PyObject* r = PyObject_CallOneArg(f, arg);
  Py_DECREF(f);
  return r;
}

// ------------------------------------------------------- field accumulation

// Evaluates `start + obj.<n0> * m0 + obj.<n1> * m1 + ...` left to right, as
// Python would, on int64 while every value read is a small exact int, and on
// interpreter objects from the first value that is not.
class FieldSum {
 public:
  FieldSum() = default;
  // Meant for a fresh sum: an object already in obj_ is not dropped here and would still take
  // precedence over c_.
  void start_with(int64_t v) {
    c_ = v;
    has_start_ = true;
  }
  // Starts from an arbitrary object (the result of another encoder).
  bool start_with(PyObject* o) {
    // Both paths succeed. An object that is no small exact int is kept as it is, and the sum
    // continues on interpreter objects from there.
    int64_t v;
    if (exact_int64(o, v)) {
      c_ = v;
      has_start_ = true;
      return true;
    }
    obj_.reset(Py_NewRef(o));
    has_start_ = true;
    return true;
  }
  // Adds value * mult (mult 1: the value as read, no multiplication).
  bool add(PyObject* value, long mult) {
    int64_t v, prod, sum;
    // Once obj_ is set the fast path is closed for good. For 2024-03-15 the steps give 20240000,
    // then 20240300, then 20240315. An overflowing product falls through to the object path, where
    // the term is computed again from `value`.
    if (!obj_ && exact_int64(value, v) && !__builtin_mul_overflow(v, (int64_t)mult, &prod)) {
      if (!has_start_) {
        c_ = prod;
        has_start_ = true;
        return true;
      }
      // The sum goes to a separate variable, so an overflow leaves c_ intact for the conversion to
      // an object below.
      if (!__builtin_add_overflow(c_, prod, &sum)) {
        c_ = sum;
        return true;
      }
    }
    Ref term(mult == 1 ? Py_NewRef(value) : py_mul(value, mult));
    if (!term) return false;
    // A first term becomes the sum itself rather than being added to 0, so its type is kept and no
    // extra addition runs on it.
    if (!has_start_) {
      obj_.reset(term.release());
      has_start_ = true;
      return true;
    }
    // The switch to objects: the int64 total so far becomes an int object, and c_ is not used
    // again after it.
    if (!obj_) {
      obj_.reset(PyLong_FromLongLong(c_));
      if (!obj_) return false;
    }
    Ref s(PyNumber_Add(obj_.get(), term.get()));
    if (!s) return false;
    obj_.reset(s.release());
    return true;
  }
  // The attribute is read at this call, so the order of add_attr calls is the order in which the
  // object's attributes are read. False means the read or the arithmetic raised, with the error
  // left set.
  bool add_attr(PyObject* o, PyObject* attr, long mult) {
    Ref v(PyObject_GetAttr(o, attr));
    if (!v) return false;
    return add(v.get(), mult);
  }
  // Scales the whole sum so far, not the last term, so it must come after the fields it covers. As
  // in add, an overflow moves the sum to objects.
  bool multiply(long mult) {
    int64_t prod;
    if (!obj_ && !__builtin_mul_overflow(c_, (int64_t)mult, &prod)) {
      c_ = prod;
      return true;
    }
    if (!obj_) {
      obj_.reset(PyLong_FromLongLong(c_));
      if (!obj_) return false;
    }
    Ref p(py_mul(obj_.get(), mult));
    if (!p) return false;
    obj_.reset(p.release());
    return true;
  }
  // Gives the caller a new reference and empties obj_, so it may be called once, at the end. A sum
  // with no terms gives 0.
  PyObject* result() { return obj_ ? obj_.release() : PyLong_FromLongLong(c_); }

 private:
  // Holds the total while obj_ is null; after that obj_ is the total and this value is stale.
  int64_t c_ = 0;
  // Tells a sum without terms from one whose total is 0.
  bool has_start_ = false;
  Ref obj_;
};

// year*10000 + month*100 + day of `dt`, or -1 with an error set.
// Returns false (and no error) when dt is not an exact date/datetime.
inline bool fast_ymd(PyObject* dt, int64_t& out) {
  // A separate variable is needed because int64_t and long long can be distinct types, whose
  // pointers do not convert.
  long long v;
  if (!tv::pydate::exact_date_int(dt, PyDateTimeAPI->DateType, PyDateTimeAPI->DateTimeType, &v)) return false;
  out = v;
  return true;
}

bool generic_ymd(PyObject* module, PyObject* dt, FieldSum& sum) {
  State* st = state(module);
  // The chain stops at the first field that fails and leaves its error for the caller.
  return sum.add_attr(dt, st->names[N_year], 10000) && sum.add_attr(dt, st->names[N_month], 100) &&
         sum.add_attr(dt, st->names[N_day], 1);
}

// ---------------------------------------------------------------- encoders

PyObject* convert_date_to_date_int(PyObject* module, PyObject* dt) {
  int64_t v;
  // Exact dates and datetimes skip attribute lookup: 2024-03-15 gives 20240315. Subclasses and
  // look-alikes go through their own year, month and day below.
  if (fast_ymd(dt, v)) return PyLong_FromLongLong(v);
  FieldSum sum;
  if (!generic_ymd(module, dt, sum)) return nullptr;
  return sum.result();
}

PyObject* convert_date_to_int(PyObject* module, PyObject* dt) {
  int64_t v;
  // The six zeros are the empty HHMMSS part: 20240315 becomes 20240315000000. The largest date,
  // 99991231, stays far inside int64 after the product.
  if (fast_ymd(dt, v)) return PyLong_FromLongLong(v * 1000000);
  FieldSum sum;
  if (!generic_ymd(module, dt, sum) || !sum.multiply(1000000)) return nullptr;
  return sum.result();
}

// Encodes the date through the module's current convert_date_to_int and adds the time fields. It
// skips that call only while the attribute is still this file's own function, so that a
// replacement is respected.
PyObject* convert_dt_to_int(PyObject* module, PyObject* dt) {
  PyObject* date_enc = module_attr(module, N_convert_date_to_int);
  if (!date_enc) return nullptr;
  // Compares the C function behind the object, not the object, so any builtin wrapping
  // convert_date_to_int counts as the own encoder.
  bool own_encoder =
      PyCFunction_Check(date_enc) && PyCFunction_GET_FUNCTION(date_enc) == (PyCFunction)convert_date_to_int;
  // Needs an exact datetime, since the time macros read fields that a plain date does not have.
  if (own_encoder && PyDateTime_CheckExact(dt)) {
    return PyLong_FromLongLong(dates::encode_datetime(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                                                      PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
                                                      PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt)));
  }
  FieldSum sum;
  int64_t v;
  // A plain date can get its date part here, but then raises AttributeError when its hour is read
  // below, as the Python expression would.
  if (own_encoder && fast_ymd(dt, v)) {
    sum.start_with(v * 1000000);
  } else {
    // The encoder is a borrowed reference and its call may rebind the attribute; `keep` owns the
    // added reference and drops it on every way out.
    Py_INCREF(date_enc);
    Ref keep(date_enc);
    Ref d(PyObject_CallOneArg(date_enc, dt));
    if (!d) return nullptr;
    sum.start_with(d.get());
  }
  State* st = state(module);
  // For 09:30:05 the terms are 90000, 3000 and 5, which turn 20240315000000 into 20240315093005.
  if (!sum.add_attr(dt, st->names[N_hour], 10000) || !sum.add_attr(dt, st->names[N_minute], 100) ||
      !sum.add_attr(dt, st->names[N_second], 1))
    return nullptr;
  return sum.result();
}

// ---------------------------------------------------------------- decoders

// int(x), borrowing x itself when it already is an exact int.
inline PyObject* to_int(PyObject* x) {
  if (PyLong_CheckExact(x)) return Py_NewRef(x);
  // Follows int(): a float loses its fraction, a numeric text is parsed, and anything else raises
  // int()'s own error.
  return PyNumber_Long(x);
}

// _convert_int_to_date(dt_int): no conversion of its own; memoised by the module.
PyObject* convert_int_to_date_raw(PyObject*, PyObject* arg) {
  int64_t v;
  if (exact_int64(arg, v)) {
    dates::Date d = dates::split_date(v);
    // Impossible fields are not checked before this point; month 13 of 20241301, for instance,
    // raises ValueError in the datetime constructor.
    return make_datetime(d.year, d.month, d.day);
  }
  Ref year, rest, month, day;
  // 20240315 splits into 2024 and 315, then 315 into 3 and 15. The parts go to the constructor as
  // they are, so a float argument ends in its TypeError and a huge int in its OverflowError.
  if (!py_divmod(arg, 10000, year, rest) || !py_divmod(rest.get(), 100, month, day)) return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), year.get(), month.get(),
                                      day.get(), nullptr);
}

PyObject* convert_int_to_date(PyObject* module, PyObject* arg) {
  Ref value(to_int(arg));
  if (!value) return nullptr;
  int64_t v;
  if (exact_int64(value.get(), v)) {
    // A value above the bound is read as YYYYMMDDHHMMSS and loses its time: 20240315093005 becomes
    // 20240315. A value up to the bound is taken as a date already.
    if (v > dates::kDateIntBound) {
      value.reset(PyLong_FromLongLong(dates::floor_div(v, 1000000)));
      if (!value) return nullptr;
    }
  } else {
    // The same test and division for an int outside int64. A huge negative value does not compare
    // greater, so it goes on undivided and fails in the constructor.
    Ref bound(PyLong_FromLongLong(dates::kDateIntBound));
    if (!bound) return nullptr;
    int gt = PyObject_RichCompareBool(value.get(), bound.get(), Py_GT);
    if (gt < 0) return nullptr;
    if (gt) {
      Ref div(PyLong_FromLong(1000000));
      if (!div) return nullptr;
      value.reset(PyNumber_FloorDivide(value.get(), div.get()));
      if (!value) return nullptr;
    }
  }
  // Going through the module attribute reaches the memoised function, not the raw one above. As
  // the time is already cut off, all moments of one day ask the cache for the same value.
  return call_module_attr1(module, N__convert_int_to_date, value.get());
}

// convert_int_to_datetime(dt_int): int() first; memoised by the module on the
// argument as passed.
PyObject* convert_int_to_datetime_raw(PyObject*, PyObject* arg) {
  Ref value(to_int(arg));
  if (!value) return nullptr;
  int64_t v;
  if (exact_int64(value.get(), v)) {
    dates::DateTime t = dates::split_datetime(v);
    return make_datetime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  Ref year, r1, month, r2, day, r3, hour, r4, minute, second;
  // 20240315093005 yields 2024 and 315093005, then 3 and 15093005, then 15 and 93005, then 9 and
  // 3005, then 30 and 5.
  if (!py_divmod(value.get(), 10000000000L, year, r1) || !py_divmod(r1.get(), 100000000L, month, r2) ||
      !py_divmod(r2.get(), 1000000L, day, r3) || !py_divmod(r3.get(), 10000L, hour, r4) ||
      !py_divmod(r4.get(), 100L, minute, second))
    return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), year.get(), month.get(),
                                      day.get(), hour.get(), minute.get(), second.get(), nullptr);
}

// `dt` with the time fields replaced: built directly for an exact datetime,
// through dt.replace() otherwise.
PyObject* replace_time(PyObject* module, PyObject* dt, int64_t hour, int64_t minute, int64_t second,
                       int64_t microsecond, bool set_hms) {
  // Only an exact datetime is rebuilt directly; a subclass must go through its own replace(),
  // which decides the type of the result.
  if (PyDateTime_CheckExact(dt)) {
    // Without set_hms the hour, minute and second passed in are ignored and those of `dt` stay, so
    // callers may pass zeros.
    if (!set_hms) {
      hour = PyDateTime_DATE_GET_HOUR(dt);
      minute = PyDateTime_DATE_GET_MINUTE(dt);
      second = PyDateTime_DATE_GET_SECOND(dt);
    }
    if (fits_int(hour) && fits_int(minute) && fits_int(second) && fits_int(microsecond)) {
      // tzinfo and fold are copied from `dt`, because replace() keeps the fields it is not given
      // and both paths must agree.
      return make_datetime(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), hour, minute,
                           second, microsecond, datetime_tzinfo(dt), PyDateTime_DATE_GET_FOLD(dt));
    }
  }
  Ref us(PyLong_FromLongLong(microsecond));
  if (!us) return nullptr;
  if (!set_hms) return call_replace(module, dt, KW_US, {us.get()});
  Ref h(PyLong_FromLongLong(hour)), mi(PyLong_FromLongLong(minute)), s(PyLong_FromLongLong(second));
  if (!h || !mi || !s) return nullptr;
  return call_replace(module, dt, KW_HMS_US, {h.get(), mi.get(), s.get(), us.get()});
}

PyObject* convert_ms_int_to_datetime(PyObject* module, PyObject* arg) {
  int64_t v;
  bool native = exact_int64(arg, v);
  Ref index;
  // numpy unsigned values would split with numpy's own (version-dependent)
  // mixed-type rules; integer-like values are read as the integer they hold.
  if (!native && !PyLong_Check(arg) && !PyFloat_Check(arg) && PyIndex_Check(arg)) {
    // `index` is declared at function level because `arg` borrows from it below, and the generic
    // path may still read `arg` after this block.
    index.reset(PyNumber_Index(arg));
    if (!index) return nullptr;
    native = exact_int64(index.get(), v);
    arg = index.get();
  }
  if (native) {
    // 20240315093005123 gives 20240315093005 and 123, and the remainder becomes 123000
    // microseconds.
    dates::DivMod qr = dates::floor_divmod(v, 1000);
    Ref q(PyLong_FromLongLong(qr.quot));
    if (!q) return nullptr;
    // The milliseconds are split off before this call, so all ticks within one second look up the
    // same cached datetime; replace_time then makes a new object and leaves the cached one as it
    // was.
    Ref dt(call_module_attr1(module, N_convert_int_to_datetime, q.get()));
    if (!dt) return nullptr;
    return replace_time(module, dt.get(), 0, 0, 0, qr.rem * 1000, false);
  }
  Ref q, ms;
  // Ints outside int64, int subclasses and floats arrive here and keep their own arithmetic; a
  // part that replace() does not accept raises there.
  if (!py_divmod(arg, 1000, q, ms)) return nullptr;
  Ref dt(call_module_attr1(module, N_convert_int_to_datetime, q.get()));
  if (!dt) return nullptr;
  Ref us(py_mul(ms.get(), 1000));
  if (!us) return nullptr;
  return call_replace(module, dt.get(), KW_US, {us.get()});
}

PyObject* convert_date_time_ms_int_to_datetime(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const char* const names[] = {"date_int", "time_int"};
  PyObject* a[2];
  if (!tv::bind_args("convert_date_time_ms_int_to_datetime", names, 2, 2, args, nargs, kwnames, a)) return nullptr;
  // Both arguments are converted before the date is looked up, so a bad time_int fails first.
  // Unlike convert_int_to_date, nothing cuts a time off date_int, so it must be a plain YYYYMMDD.
  Ref date_value(to_int(a[0]));
  if (!date_value) return nullptr;
  Ref time_value(to_int(a[1]));
  if (!time_value) return nullptr;
  Ref date(call_module_attr1(module, N__convert_int_to_date, date_value.get()));
  if (!date) return nullptr;
  int64_t t;
  if (exact_int64(time_value.get(), t)) {
    dates::TimeOfDay tod = dates::split_time_ms(t);
    // set_hms is true, so the time of day comes wholly from time_int, whatever time the date
    // lookup returned.
    return replace_time(module, date.get(), tod.hour, tod.minute, tod.second, tod.millisecond * 1000, true);
  }
  Ref hours, r1, minutes, r2, seconds, ms;
  // A morning time has eight digits, as its leading zero is lost: 93005123 gives 9 and 3005123,
  // then 30 and 5123, then 5 and 123.
  if (!py_divmod(time_value.get(), 10000000L, hours, r1) || !py_divmod(r1.get(), 100000L, minutes, r2) ||
      !py_divmod(r2.get(), 1000L, seconds, ms))
    return nullptr;
  Ref us(py_mul(ms.get(), 1000));
  if (!us) return nullptr;
  return call_replace(module, date.get(), KW_HMS_US, {hours.get(), minutes.get(), seconds.get(), us.get()});
}

// ------------------------------------------------------------ month bounds

PyObject* now_or(PyObject* module, PyObject* time) {
  // An omitted argument (null) and an explicit None both mean now. The result is a new reference
  // either way, so callers can hold it in a Ref.
  if (time && time != Py_None) return Py_NewRef(time);
  PyObject* dtmod = module_attr(module, N_datetime);
  if (!dtmod) return nullptr;
  // The same name is used twice: first for the module's `datetime` attribute, then for the class
  // inside it. Both are read at each call, so a replaced clock takes effect.
  Ref cls(PyObject_GetAttr(dtmod, name(module, N_datetime)));
  if (!cls) return nullptr;
  return PyObject_CallMethodNoArgs(cls.get(), name(module, N_now));
}

PyObject* get_month_begin_time(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"time"};
  PyObject* a[1];
  if (!tv::bind_args("get_month_begin_time", names, 1, 0, args, nargs, kwnames, a)) return nullptr;
  Ref time(now_or(module, a[0]));
  if (!time) return nullptr;
  Ref one(PyLong_FromLong(1)), zero(PyLong_FromLong(0));
  if (!one || !zero) return nullptr;
  // 2024-03-15 09:30 becomes 2024-03-01 00:00. tzinfo is not among the replaced fields, so an
  // aware time stays aware. The same zero may be passed four times because call_replace only
  // borrows its values.
  return call_replace(module, time.get(), KW_BEGIN, {one.get(), zero.get(), zero.get(), zero.get(), zero.get()});
}

PyObject* get_month_end_time(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"time"};
  PyObject* a[1];
  if (!tv::bind_args("get_month_end_time", names, 1, 0, args, nargs, kwnames, a)) return nullptr;
  Ref time(now_or(module, a[0]));
  if (!time) return nullptr;
  Ref one(PyLong_FromLong(1)), h23(PyLong_FromLong(23)), m59(PyLong_FromLong(59)), us999(PyLong_FromLong(999));
  // One day as a timedelta; subtracting it from the first of the next month gives the last day of
  // this one without a table of month lengths or a leap-year rule.
  Ref day(PyDelta_FromDSU(1, 0, 0));
  if (!one || !h23 || !m59 || !us999 || !day) return nullptr;
  // First instant-ish of next month, minus a day; December rolls the year.
  {
    Ref month(PyObject_GetAttr(time.get(), name(module, N_month)));
    if (!month) return nullptr;
    Ref next(PyNumber_Add(month.get(), one.get()));
    if (!next) return nullptr;
    // The day is set to 1 in the same call as the month; otherwise January 31 would ask for
    // February 31 and fail. 2024-02-10 becomes 2024-03-01 and, less a day, 2024-02-29.
    Ref r(call_replace(module, time.get(), KW_END_MONTH,
                       {next.get(), one.get(), h23.get(), m59.get(), m59.get(), us999.get()}));
    // In December the month is 13 and replace() raises ValueError, which leads to the year path
    // below. A ValueError from the subtraction does the same; any other error goes to the caller.
    if (r) {
      PyObject* res = PyNumber_Subtract(r.get(), day.get());
      if (res || !PyErr_ExceptionMatches(PyExc_ValueError)) return res;
    } else if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      return nullptr;
    }
    // The ValueError has to be cleared before the calls below, which must not run with an
    // exception pending.
    PyErr_Clear();
  }
  Ref year(PyObject_GetAttr(time.get(), name(module, N_year)));
  if (!year) return nullptr;
  Ref next_year(PyNumber_Add(year.get(), one.get()));
  if (!next_year) return nullptr;
  // 2024-12-10 becomes 2025-01-01 and, less a day, 2024-12-31. There is no further fallback: in
  // December 9999 the year 10000 raises ValueError to the caller.
  Ref r(call_replace(module, time.get(), KW_END_YEAR,
                     {next_year.get(), one.get(), one.get(), h23.get(), m59.get(), m59.get(), us999.get()}));
  if (!r) return nullptr;
  return PyNumber_Subtract(r.get(), day.get());
}

// ------------------------------------------------- previous calendar entry

PyObject* get_last_date(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"trading_calendar", "dt"};
  PyObject* a[2];
  if (!tv::bind_args("get_last_date", names, 2, 2, args, nargs, kwnames, a)) return nullptr;
  PyObject* calendar = a[0];
  PyObject* dt = a[1];
  // With a left-side search, numpy's default, the position is the number of entries before dt. If
  // dt is the third entry the position is 2, and index 1 is the entry before it. The calendar must
  // be ascending for this to hold.
  Ref pos(PyObject_CallMethodOneArg(calendar, name(module, N_searchsorted), dt));
  if (!pos) return nullptr;
  // Position 0 means no entry lies before dt; index -1 would silently wrap
  // to the last entry, so refuse instead.
  if (PyIndex_Check(pos.get())) {
    Ref idx(PyNumber_Index(pos.get()));
    if (!idx) return nullptr;
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (p == -1 && PyErr_Occurred()) return nullptr;
    // A position too large for long long is left for the item lookup below to reject.
    if (!overflow && p <= 0) {
      PyErr_Format(PyExc_IndexError, "no calendar entry before %R", dt);
      return nullptr;
    }
  }
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  // Subtracts from the position as the calendar returned it, not from the converted idx, so the
  // calendar is indexed with a value of its own kind where that type supports it.
  Ref prev(PyNumber_Subtract(pos.get(), one.get()));
  if (!prev) return nullptr;
  return PyObject_GetItem(calendar, prev.get());
}

// ------------------------------------------------------------ method table

#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// These definitions must outlive the function objects, which keep pointers to them, hence their
// static storage. The part of each text before the "--" line becomes the function's signature for
// introspection.
PyMethodDef kConvertDateToDateInt = {
    "convert_date_to_date_int", convert_date_to_date_int, METH_O,
    "convert_date_to_date_int(dt, /)\n--\n\nThe date of dt (anything with year, month, day) as YYYYMMDD."};
PyMethodDef kConvertDateToInt = {
    "convert_date_to_int", convert_date_to_int, METH_O,
    "convert_date_to_int(dt, /)\n--\n\nThe date of dt (anything with year, month, day) as YYYYMMDD000000."};
PyMethodDef kConvertDtToInt = {
    "convert_dt_to_int", convert_dt_to_int, METH_O,
    "convert_dt_to_int(dt, /)\n--\n\nA date-time as YYYYMMDDHHMMSS; microseconds are ignored."};
PyMethodDef kConvertIntToDate = {"convert_int_to_date", convert_int_to_date, METH_O,
                                 "convert_int_to_date(dt_int, /)\n--\n\n"
                                 "Midnight of the day of a YYYYMMDD or YYYYMMDDHHMMSS value (anything int() accepts)."};
PyMethodDef kConvertIntToDateRaw = {"_convert_int_to_date", convert_int_to_date_raw, METH_O,
                                    "_convert_int_to_date(dt_int, /)\n--\n\nMidnight of a YYYYMMDD integer."};
// The raw function carries the public name because init_module wraps it in the cache and publishes
// the wrapper under that name.
PyMethodDef kConvertIntToDatetime = {"convert_int_to_datetime", convert_int_to_datetime_raw, METH_O,
                                     "convert_int_to_datetime(dt_int, /)\n--\n\n"
                                     "The date-time of a YYYYMMDDHHMMSS value (anything int() accepts)."};
PyMethodDef kConvertMsIntToDatetime = {
    "convert_ms_int_to_datetime", convert_ms_int_to_datetime, METH_O,
    "convert_ms_int_to_datetime(ms_dt_int, /)\n--\n\nThe date-time of a YYYYMMDDHHMMSSmmm integer."};
// The two flags must match the four-parameter signature of the function; TV_FASTCALL casts the
// type away, so the compiler cannot catch a mismatch.
PyMethodDef kConvertDateTimeMs = {"convert_date_time_ms_int_to_datetime",
                                  TV_FASTCALL(convert_date_time_ms_int_to_datetime), METH_FASTCALL | METH_KEYWORDS,
                                  "convert_date_time_ms_int_to_datetime(date_int, time_int)\n--\n\n"
                                  "The date-time of a YYYYMMDD date and an HHMMSSmmm time of day."};
PyMethodDef kGetMonthBeginTime = {
    "get_month_begin_time", TV_FASTCALL(get_month_begin_time), METH_FASTCALL | METH_KEYWORDS,
    "get_month_begin_time(time=None)\n--\n\nThe first instant of the month of time (default: now)."};
PyMethodDef kGetMonthEndTime = {"get_month_end_time", TV_FASTCALL(get_month_end_time), METH_FASTCALL | METH_KEYWORDS,
                                "get_month_end_time(time=None)\n--\n\n"
                                "The last day of the month of time (default: now) at 23:59:59 and 999 microseconds."};
PyMethodDef kGetLastDate = {
    "get_last_date", TV_FASTCALL(get_last_date), METH_FASTCALL | METH_KEYWORDS,
    "get_last_date(trading_calendar, dt)\n--\n\n"
    "The last entry of an ascending calendar strictly before dt; IndexError when there is none."};

// Shows the collector each reference the state owns; an array added to State must be added here
// and in state_clear.
int state_traverse(PyObject* module, visitproc visit, void* arg) {
  State* st = state(module);
  if (!st) return 0;
  for (PyObject* o : st->names) Py_VISIT(o);
  for (PyObject* o : st->kwnames) Py_VISIT(o);
  return 0;
}

int state_clear(PyObject* module) {
  State* st = state(module);
  if (!st) return 0;
  // Iterates by reference so that each slot itself becomes null, which makes a second run, from
  // state_free after the collector's clear, do nothing.
  for (PyObject*& o : st->names) Py_CLEAR(o);
  for (PyObject*& o : st->kwnames) Py_CLEAR(o);
  return 0;
}

void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

// The method table is empty because init_module adds the functions one by one, two of them wrapped
// in a cache. There are no slots either, as PyModule_Create requires.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "Conversions between datetime objects and the integer date encodings\n"
    "YYYYMMDD, YYYYMMDDHHMMSS, YYYYMMDDHHMMSSmmm and HHMMSSmmm.",
    sizeof(State),
    nullptr,
    nullptr,
    state_traverse,
    state_clear,
    state_free,
};

PyObject* kwnames_tuple(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!t) return nullptr;
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (!s) {
      // The tuple may be partly filled here; its remaining slots are null, which its deallocation
      // accepts.
      Py_DECREF(t);
      return nullptr;
    }
    // Takes over the reference to `s`, so there is no decref after it.
    PyTuple_SET_ITEM(t, i++, s);
  }
  return t;
}

// On failure the slots filled so far stay in place and are released with the module by the caller.
bool fill_state(State* st) {
  for (int i = 0; i < N_COUNT; ++i) {
    st->names[i] = PyUnicode_InternFromString(kNames[i]);
    if (!st->names[i]) return false;
  }
  // The order of names in these tuples is a contract with the call_replace callers, which pass
  // their values in the same order; swapping two names here would silently swap two fields.
  st->kwnames[KW_US] = kwnames_tuple({"microsecond"});
  st->kwnames[KW_HMS_US] = kwnames_tuple({"hour", "minute", "second", "microsecond"});
  st->kwnames[KW_BEGIN] = kwnames_tuple({"day", "hour", "minute", "second", "microsecond"});
  st->kwnames[KW_END_MONTH] = kwnames_tuple({"month", "day", "hour", "minute", "second", "microsecond"});
  st->kwnames[KW_END_YEAR] = kwnames_tuple({"year", "month", "day", "hour", "minute", "second", "microsecond"});
  for (PyObject* o : st->kwnames)
    if (!o) return false;
  return true;
}

using tv::capi::add_object;
using tv::capi::import_attr;

PyObject* function(PyObject* m, PyMethodDef* def) {
  Ref modname(PyUnicode_FromString(kModuleName));
  if (!modname) return nullptr;
  // Binding the module as self is what gives each function its `module` argument, and through it
  // the state and the module dict.
  return PyCFunction_NewEx(def, m, modname.get());
}

// lru_cache(size)(function): registers the cached function with the package registry.
PyObject* memoised(PyObject* m, PyMethodDef* def, PyObject* size) {
  Ref raw(function(m, def));
  if (!raw) return nullptr;
  // Read from the module dict, so init_module has to add lru_cache before the first call of this
  // function.
  PyObject* factory = tv::capi::global(PyModule_GetDict(m), "lru_cache");
  if (!factory) return nullptr;
  Ref deco(PyObject_CallOneArg(factory, size));
  if (!deco) return nullptr;
  return PyObject_CallOneArg(deco.get(), raw.get());
}

bool init_module(PyObject* m) {
  // Comes first because the functions published below read their names and keyword tuples from the
  // state.
  if (!fill_state(state(m))) return false;
  if (!add_object(m, "datetime", PyImport_ImportModule("datetime"))) return false;
  if (!add_object(m, "namedtuple", import_attr("collections", "namedtuple"))) return false;
  if (!add_object(m, "lru_cache", import_attr("talvery.utils.vintari", "lru_cache"))) return false;

  {
    PyObject* namedtuple = PyDict_GetItemString(PyModule_GetDict(m), "namedtuple");
    Ref args(Py_BuildValue("(s[ss])", "TimeRange", "start", "end"));
    // Without the module keyword, namedtuple would derive `__module__` from the calling Python
    // frame, which is not this module; pickling finds the class by that name.
    Ref kwargs(Py_BuildValue("{s:s}", "module", kModuleName));
    if (!args || !kwargs) return false;
    if (!add_object(m, "TimeRange", PyObject_Call(namedtuple, args.get(), kwargs.get()))) return false;
  }

  if (!add_object(m, "convert_date_to_date_int", function(m, &kConvertDateToDateInt))) return false;
  // module_attr finds this function and the two memoised ones by the names in kNames, so the names
  // used here must stay equal to those.
  if (!add_object(m, "convert_date_to_int", function(m, &kConvertDateToInt))) return false;
  if (!add_object(m, "convert_dt_to_int", function(m, &kConvertDtToInt))) return false;
  if (!add_object(m, "convert_int_to_date", function(m, &kConvertIntToDate))) return false;
  // Registered with the package's cache registry in this order.
  if (!add_object(m, "_convert_int_to_date", memoised(m, &kConvertIntToDateRaw, Py_None))) return false;
  {
    Ref size(PyLong_FromLong(20480));
    if (!size) return false;
    if (!add_object(m, "convert_int_to_datetime", memoised(m, &kConvertIntToDatetime, size.get()))) return false;
  }
  if (!add_object(m, "convert_ms_int_to_datetime", function(m, &kConvertMsIntToDatetime))) return false;
  if (!add_object(m, "convert_date_time_ms_int_to_datetime", function(m, &kConvertDateTimeMs))) return false;
  if (!add_object(m, "get_month_begin_time", function(m, &kGetMonthBeginTime))) return false;
  if (!add_object(m, "get_month_end_time", function(m, &kGetMonthEndTime))) return false;
  if (!add_object(m, "get_last_date", function(m, &kGetLastDate))) return false;
  return true;
}

}  // namespace

// A plain C-API module: its per-module state holds the interned names.
PyMODINIT_FUNC PyInit_nuvaret(void) {
  // Fills the PyDateTimeAPI pointer of this source file, which the datetime macros and
  // make_datetime dereference, so it must run before any of them.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) return nullptr;
  PyObject* m = PyModule_Create(&kModuleDef);
  if (!m) return nullptr;
  State* st = state(m);
  // The slots are set to null before anything that can fail, since a failed init releases the
  // module and state_free then walks both arrays in full.
  for (PyObject*& o : st->names) o = nullptr;
  for (PyObject*& o : st->kwnames) o = nullptr;
  if (!init_module(m)) {
    // Dropping the only reference frees the module along with whatever the state already holds;
    // the error from init_module stays set for the importer.
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
