// Conversions between datetime objects and the decimal integer encodings of
// the bundle tables and market-data records (YYYYMMDD, YYYYMMDDHHMMSS,
// YYYYMMDDHHMMSSmmm, HHMMSSmmm), month bounds and the previous calendar entry.
//
// The functions are plain CPython builtins (METH_O / METH_FASTCALL) rather than
// pybind11 functions: bar and tick getters call them per field read, so the
// dispatch cost matters. Arithmetic is done by the kernels of lib/dates.hpp
// on int64; values outside that range, and argument types other than exact
// ints and exact datetimes, take a generic path with the interpreter's own
// operations so results and errors stay those of the equivalent Python code.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <climits>
#include <cstdint>
#include <string>

#include "lib/dates.hpp"
#include "lib/fastargs.hpp"
#include "lib/pycompat.hpp"

namespace py = pybind11;
namespace dates = tv::dates;

namespace {

const char* const kModuleName = "talvery.utils.nuvaret";


// ---------------------------------------------------------------- helpers

struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* get() const { return p; }
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
  void reset(PyObject* o) {
    Py_XDECREF(p);
    p = o;
  }
  explicit operator bool() const { return p != nullptr; }
};

// Reads an exact int (or bool) that fits in int64.
inline bool exact_int64(PyObject* o, int64_t& out) {
  if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow) return false;
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = v;
  return true;
}

inline bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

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
PyObject* make_datetime(int64_t y, int64_t mo, int64_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0,
                        int64_t us = 0, PyObject* tz = Py_None, int fold = 0) {
  if (fits_int(y) && fits_int(mo) && fits_int(d) && fits_int(h) && fits_int(mi) && fits_int(s) && fits_int(us)) {
    return PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(static_cast<int>(y), static_cast<int>(mo),
                                                          static_cast<int>(d), static_cast<int>(h),
                                                          static_cast<int>(mi), static_cast<int>(s),
                                                          static_cast<int>(us), tz, fold,
                                                          PyDateTimeAPI->DateTimeType);
  }
  Ref args(Py_BuildValue("(LLLLLLLO)", (long long)y, (long long)mo, (long long)d, (long long)h, (long long)mi,
                         (long long)s, (long long)us, tz));
  if (!args) return nullptr;
  Ref kwargs(Py_BuildValue("{s:i}", "fold", fold));
  if (!kwargs) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), args.get(), kwargs.get());
}

// `obj.replace(**kwargs)` built from name/value pairs.
PyObject* call_replace(PyObject* obj, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  Ref meth(PyObject_GetAttrString(obj, "replace"));
  if (!meth) return nullptr;
  Ref kwargs(PyDict_New());
  if (!kwargs) return nullptr;
  for (const auto& f : fields) {
    if (PyDict_SetItemString(kwargs.get(), f.first, f.second) < 0) return nullptr;
  }
  Ref args(PyTuple_New(0));
  if (!args) return nullptr;
  return PyObject_Call(meth.get(), args.get(), kwargs.get());
}

// divmod(obj, divisor) into two new references.
bool py_divmod(PyObject* obj, long divisor, Ref& quot, Ref& rem) {
  Ref div(PyLong_FromLong(divisor));
  if (!div) return false;
  Ref pair(PyNumber_Divmod(obj, div.get()));
  if (!pair) return false;
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "divmod() did not return a pair");
    return false;
  }
  quot.reset(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
  rem.reset(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
  return true;
}

PyObject* py_mul(PyObject* a, long b) {
  Ref bb(PyLong_FromLong(b));
  if (!bb) return nullptr;
  return PyNumber_Multiply(a, bb.get());
}

// Late binding: a function of this module named through the module dict at
// each call, so replacing the attribute takes effect.
PyObject* module_attr(PyObject* module, const char* name) {
  PyObject* dict = PyModule_GetDict(module);
  PyObject* f = PyDict_GetItemString(dict, name);
  if (!f) {
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", kModuleName, name);
    return nullptr;
  }
  return Py_NewRef(f);
}

PyObject* call_module_attr1(PyObject* module, const char* name, PyObject* arg) {
  Ref f(module_attr(module, name));
  if (!f) return nullptr;
  return PyObject_CallOneArg(f.get(), arg);
}

// ------------------------------------------------------- field accumulation

// Evaluates `start + obj.<n0> * m0 + obj.<n1> * m1 + ...` left to right, as
// Python would, on int64 while every value read is a small exact int, and on
// interpreter objects from the first value that is not.
class FieldSum {
 public:
  FieldSum() = default;
  void start_with(int64_t v) {
    c_ = v;
    has_start_ = true;
  }
  // Starts from an arbitrary object (the result of another encoder).
  bool start_with(PyObject* o) {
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
    if (!obj_ && exact_int64(value, v) && !__builtin_mul_overflow(v, (int64_t)mult, &prod)) {
      if (!has_start_) {
        c_ = prod;
        has_start_ = true;
        return true;
      }
      if (!__builtin_add_overflow(c_, prod, &sum)) {
        c_ = sum;
        return true;
      }
    }
    Ref term(mult == 1 ? Py_NewRef(value) : py_mul(value, mult));
    if (!term) return false;
    if (!has_start_) {
      obj_.reset(term.release());
      has_start_ = true;
      return true;
    }
    if (!obj_) {
      obj_.reset(PyLong_FromLongLong(c_));
      if (!obj_) return false;
    }
    Ref s(PyNumber_Add(obj_.get(), term.get()));
    if (!s) return false;
    obj_.reset(s.release());
    return true;
  }
  bool add_attr(PyObject* o, const char* name, long mult) {
    Ref v(PyObject_GetAttrString(o, name));
    if (!v) return false;
    return add(v.get(), mult);
  }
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
  PyObject* result() { return obj_ ? obj_.release() : PyLong_FromLongLong(c_); }

 private:
  int64_t c_ = 0;
  bool has_start_ = false;
  Ref obj_;
};

// year*10000 + month*100 + day of `dt`, or -1 with an error set.
// Returns false (and no error) when dt is not an exact date/datetime.
inline bool fast_ymd(PyObject* dt, int64_t& out) {
  if (PyDateTime_CheckExact(dt) || PyDate_CheckExact(dt)) {
    out = dates::encode_date(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
    return true;
  }
  return false;
}

bool generic_ymd(PyObject* dt, FieldSum& sum) {
  return sum.add_attr(dt, "year", 10000) && sum.add_attr(dt, "month", 100) && sum.add_attr(dt, "day", 1);
}

// ---------------------------------------------------------------- encoders

PyObject* convert_date_to_date_int(PyObject*, PyObject* dt) {
  int64_t v;
  if (fast_ymd(dt, v)) return PyLong_FromLongLong(v);
  FieldSum sum;
  if (!generic_ymd(dt, sum)) return nullptr;
  return sum.result();
}

PyObject* convert_date_to_int(PyObject*, PyObject* dt) {
  int64_t v;
  if (fast_ymd(dt, v)) return PyLong_FromLongLong(v * 1000000);
  FieldSum sum;
  if (!generic_ymd(dt, sum) || !sum.multiply(1000000)) return nullptr;
  return sum.result();
}

PyObject* convert_dt_to_int(PyObject* module, PyObject* dt) {
  Ref date_enc(module_attr(module, "convert_date_to_int"));
  if (!date_enc) return nullptr;
  FieldSum sum;
  int64_t v;
  if (PyCFunction_Check(date_enc.get()) && PyCFunction_GET_FUNCTION(date_enc.get()) == (PyCFunction)convert_date_to_int &&
      fast_ymd(dt, v)) {
    sum.start_with(v * 1000000);
  } else {
    Ref d(PyObject_CallOneArg(date_enc.get(), dt));
    if (!d) return nullptr;
    sum.start_with(d.get());
  }
  if (PyDateTime_CheckExact(dt)) {
    int64_t hms = PyDateTime_DATE_GET_HOUR(dt) * 10000 + PyDateTime_DATE_GET_MINUTE(dt) * 100 +
                  PyDateTime_DATE_GET_SECOND(dt);
    Ref h(PyLong_FromLongLong(hms));
    if (!h || !sum.add(h.get(), 1)) return nullptr;
    return sum.result();
  }
  if (!sum.add_attr(dt, "hour", 10000) || !sum.add_attr(dt, "minute", 100) || !sum.add_attr(dt, "second", 1))
    return nullptr;
  return sum.result();
}

// ---------------------------------------------------------------- decoders

// int(x), borrowing x itself when it already is an exact int.
inline PyObject* to_int(PyObject* x) {
  if (PyLong_CheckExact(x)) return Py_NewRef(x);
  return PyNumber_Long(x);
}

// _convert_int_to_date(dt_int): no conversion of its own; memoised by the module.
PyObject* convert_int_to_date_raw(PyObject*, PyObject* arg) {
  int64_t v;
  if (exact_int64(arg, v)) {
    dates::Date d = dates::split_date(v);
    return make_datetime(d.year, d.month, d.day);
  }
  Ref year, rest, month, day;
  if (!py_divmod(arg, 10000, year, rest) || !py_divmod(rest.get(), 100, month, day)) return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), year.get(),
                                      month.get(), day.get(), nullptr);
}

PyObject* convert_int_to_date(PyObject* module, PyObject* arg) {
  Ref value(to_int(arg));
  if (!value) return nullptr;
  int64_t v;
  if (exact_int64(value.get(), v)) {
    if (v > dates::kDateIntBound) {
      value.reset(PyLong_FromLongLong(dates::floor_div(v, 1000000)));
      if (!value) return nullptr;
    }
  } else {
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
  return call_module_attr1(module, "_convert_int_to_date", value.get());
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
  if (!py_divmod(value.get(), 10000000000L, year, r1) || !py_divmod(r1.get(), 100000000L, month, r2) ||
      !py_divmod(r2.get(), 1000000L, day, r3) || !py_divmod(r3.get(), 10000L, hour, r4) ||
      !py_divmod(r4.get(), 100L, minute, second))
    return nullptr;
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), year.get(),
                                      month.get(), day.get(), hour.get(), minute.get(), second.get(), nullptr);
}

// `dt` with the time fields replaced: built directly for an exact datetime,
// through dt.replace() otherwise.
PyObject* replace_time(PyObject* dt, int64_t hour, int64_t minute, int64_t second, int64_t microsecond,
                       bool set_hms) {
  if (PyDateTime_CheckExact(dt)) {
    if (!set_hms) {
      hour = PyDateTime_DATE_GET_HOUR(dt);
      minute = PyDateTime_DATE_GET_MINUTE(dt);
      second = PyDateTime_DATE_GET_SECOND(dt);
    }
    if (fits_int(hour) && fits_int(minute) && fits_int(second) && fits_int(microsecond)) {
      return make_datetime(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), hour, minute,
                           second, microsecond, datetime_tzinfo(dt), PyDateTime_DATE_GET_FOLD(dt));
    }
  }
  Ref us(PyLong_FromLongLong(microsecond));
  if (!us) return nullptr;
  if (!set_hms) return call_replace(dt, {{"microsecond", us.get()}});
  Ref h(PyLong_FromLongLong(hour)), mi(PyLong_FromLongLong(minute)), s(PyLong_FromLongLong(second));
  if (!h || !mi || !s) return nullptr;
  return call_replace(dt, {{"hour", h.get()}, {"minute", mi.get()}, {"second", s.get()}, {"microsecond", us.get()}});
}

PyObject* convert_ms_int_to_datetime(PyObject* module, PyObject* arg) {
  int64_t v;
  bool native = exact_int64(arg, v);
  Ref index;
  // numpy unsigned values would split with numpy's own (version-dependent)
  // mixed-type rules; integer-like values are read as the integer they hold.
  if (!native && !PyLong_Check(arg) && !PyFloat_Check(arg) && PyIndex_Check(arg)) {
    index.reset(PyNumber_Index(arg));
    if (!index) return nullptr;
    native = exact_int64(index.get(), v);
    arg = index.get();
  }
  if (native) {
    dates::DivMod qr = dates::floor_divmod(v, 1000);
    Ref q(PyLong_FromLongLong(qr.quot));
    if (!q) return nullptr;
    Ref dt(call_module_attr1(module, "convert_int_to_datetime", q.get()));
    if (!dt) return nullptr;
    return replace_time(dt.get(), 0, 0, 0, qr.rem * 1000, false);
  }
  Ref q, ms;
  if (!py_divmod(arg, 1000, q, ms)) return nullptr;
  Ref dt(call_module_attr1(module, "convert_int_to_datetime", q.get()));
  if (!dt) return nullptr;
  Ref us(py_mul(ms.get(), 1000));
  if (!us) return nullptr;
  return call_replace(dt.get(), {{"microsecond", us.get()}});
}

PyObject* convert_date_time_ms_int_to_datetime(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const char* const names[] = {"date_int", "time_int"};
  PyObject* a[2];
  if (!tv::bind_args("convert_date_time_ms_int_to_datetime", names, 2, 2, args, nargs, kwnames, a)) return nullptr;
  Ref date_value(to_int(a[0]));
  if (!date_value) return nullptr;
  Ref time_value(to_int(a[1]));
  if (!time_value) return nullptr;
  Ref date(call_module_attr1(module, "_convert_int_to_date", date_value.get()));
  if (!date) return nullptr;
  int64_t t;
  if (exact_int64(time_value.get(), t)) {
    dates::TimeOfDay tod = dates::split_time_ms(t);
    return replace_time(date.get(), tod.hour, tod.minute, tod.second, tod.millisecond * 1000, true);
  }
  Ref hours, r1, minutes, r2, seconds, ms;
  if (!py_divmod(time_value.get(), 10000000L, hours, r1) || !py_divmod(r1.get(), 100000L, minutes, r2) ||
      !py_divmod(r2.get(), 1000L, seconds, ms))
    return nullptr;
  Ref us(py_mul(ms.get(), 1000));
  if (!us) return nullptr;
  return call_replace(date.get(), {{"hour", hours.get()},
                                   {"minute", minutes.get()},
                                   {"second", seconds.get()},
                                   {"microsecond", us.get()}});
}

// ------------------------------------------------------------ month bounds

PyObject* now_or(PyObject* module, PyObject* time) {
  if (time && time != Py_None) return Py_NewRef(time);
  Ref dtmod(module_attr(module, "datetime"));
  if (!dtmod) return nullptr;
  Ref cls(PyObject_GetAttrString(dtmod.get(), "datetime"));
  if (!cls) return nullptr;
  return PyObject_CallMethod(cls.get(), "now", nullptr);
}

PyObject* get_month_begin_time(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"time"};
  PyObject* a[1];
  if (!tv::bind_args("get_month_begin_time", names, 1, 0, args, nargs, kwnames, a)) return nullptr;
  Ref time(now_or(module, a[0]));
  if (!time) return nullptr;
  Ref one(PyLong_FromLong(1)), zero(PyLong_FromLong(0));
  if (!one || !zero) return nullptr;
  return call_replace(time.get(), {{"day", one.get()},
                                   {"hour", zero.get()},
                                   {"minute", zero.get()},
                                   {"second", zero.get()},
                                   {"microsecond", zero.get()}});
}

PyObject* get_month_end_time(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"time"};
  PyObject* a[1];
  if (!tv::bind_args("get_month_end_time", names, 1, 0, args, nargs, kwnames, a)) return nullptr;
  Ref time(now_or(module, a[0]));
  if (!time) return nullptr;
  Ref one(PyLong_FromLong(1)), h23(PyLong_FromLong(23)), m59(PyLong_FromLong(59)), us999(PyLong_FromLong(999));
  Ref day(PyDelta_FromDSU(1, 0, 0));
  if (!one || !h23 || !m59 || !us999 || !day) return nullptr;
  // First instant-ish of next month, minus a day; December rolls the year.
  {
    Ref month(PyObject_GetAttrString(time.get(), "month"));
    if (!month) return nullptr;
    Ref next(PyNumber_Add(month.get(), one.get()));
    if (!next) return nullptr;
    Ref r(call_replace(time.get(), {{"month", next.get()},
                                    {"day", one.get()},
                                    {"hour", h23.get()},
                                    {"minute", m59.get()},
                                    {"second", m59.get()},
                                    {"microsecond", us999.get()}}));
    if (r) {
      PyObject* res = PyNumber_Subtract(r.get(), day.get());
      if (res || !PyErr_ExceptionMatches(PyExc_ValueError)) return res;
    } else if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      return nullptr;
    }
    PyErr_Clear();
  }
  Ref year(PyObject_GetAttrString(time.get(), "year"));
  if (!year) return nullptr;
  Ref next_year(PyNumber_Add(year.get(), one.get()));
  if (!next_year) return nullptr;
  Ref r(call_replace(time.get(), {{"year", next_year.get()},
                                  {"month", one.get()},
                                  {"day", one.get()},
                                  {"hour", h23.get()},
                                  {"minute", m59.get()},
                                  {"second", m59.get()},
                                  {"microsecond", us999.get()}}));
  if (!r) return nullptr;
  return PyNumber_Subtract(r.get(), day.get());
}

// ------------------------------------------------- previous calendar entry

PyObject* get_last_date(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"trading_calendar", "dt"};
  PyObject* a[2];
  if (!tv::bind_args("get_last_date", names, 2, 2, args, nargs, kwnames, a)) return nullptr;
  PyObject* calendar = a[0];
  PyObject* dt = a[1];
  Ref pos(PyObject_CallMethod(calendar, "searchsorted", "O", dt));
  if (!pos) return nullptr;
  // Position 0 means no entry lies before dt; index -1 would silently wrap
  // to the last entry, so refuse instead.
  if (PyIndex_Check(pos.get())) {
    Ref idx(PyNumber_Index(pos.get()));
    if (!idx) return nullptr;
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (p == -1 && PyErr_Occurred()) return nullptr;
    if (!overflow && p <= 0) {
      PyErr_Format(PyExc_IndexError, "no calendar entry before %R", dt);
      return nullptr;
    }
  }
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  Ref prev(PyNumber_Subtract(pos.get(), one.get()));
  if (!prev) return nullptr;
  return PyObject_GetItem(calendar, prev.get());
}

// ------------------------------------------------------------ method table

#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

PyMethodDef kConvertDateToDateInt = {
    "convert_date_to_date_int", convert_date_to_date_int, METH_O,
    "convert_date_to_date_int(dt, /)\n--\n\nThe date of dt (anything with year, month, day) as YYYYMMDD."};
PyMethodDef kConvertDateToInt = {
    "convert_date_to_int", convert_date_to_int, METH_O,
    "convert_date_to_int(dt, /)\n--\n\nThe date of dt (anything with year, month, day) as YYYYMMDD000000."};
PyMethodDef kConvertDtToInt = {
    "convert_dt_to_int", convert_dt_to_int, METH_O,
    "convert_dt_to_int(dt, /)\n--\n\nA date-time as YYYYMMDDHHMMSS; microseconds are ignored."};
PyMethodDef kConvertIntToDate = {
    "convert_int_to_date", convert_int_to_date, METH_O,
    "convert_int_to_date(dt_int, /)\n--\n\n"
    "Midnight of the day of a YYYYMMDD or YYYYMMDDHHMMSS value (anything int() accepts)."};
PyMethodDef kConvertIntToDateRaw = {"_convert_int_to_date", convert_int_to_date_raw, METH_O,
                                    "_convert_int_to_date(dt_int, /)\n--\n\nMidnight of a YYYYMMDD integer."};
PyMethodDef kConvertIntToDatetime = {
    "convert_int_to_datetime", convert_int_to_datetime_raw, METH_O,
    "convert_int_to_datetime(dt_int, /)\n--\n\n"
    "The date-time of a YYYYMMDDHHMMSS value (anything int() accepts)."};
PyMethodDef kConvertMsIntToDatetime = {
    "convert_ms_int_to_datetime", convert_ms_int_to_datetime, METH_O,
    "convert_ms_int_to_datetime(ms_dt_int, /)\n--\n\nThe date-time of a YYYYMMDDHHMMSSmmm integer."};
PyMethodDef kConvertDateTimeMs = {
    "convert_date_time_ms_int_to_datetime", TV_FASTCALL(convert_date_time_ms_int_to_datetime),
    METH_FASTCALL | METH_KEYWORDS,
    "convert_date_time_ms_int_to_datetime(date_int, time_int)\n--\n\n"
    "The date-time of a YYYYMMDD date and an HHMMSSmmm time of day."};
PyMethodDef kGetMonthBeginTime = {
    "get_month_begin_time", TV_FASTCALL(get_month_begin_time), METH_FASTCALL | METH_KEYWORDS,
    "get_month_begin_time(time=None)\n--\n\nThe first instant of the month of time (default: now)."};
PyMethodDef kGetMonthEndTime = {
    "get_month_end_time", TV_FASTCALL(get_month_end_time), METH_FASTCALL | METH_KEYWORDS,
    "get_month_end_time(time=None)\n--\n\n"
    "The last day of the month of time (default: now) at 23:59:59 and 999 microseconds."};
PyMethodDef kGetLastDate = {
    "get_last_date", TV_FASTCALL(get_last_date), METH_FASTCALL | METH_KEYWORDS,
    "get_last_date(trading_calendar, dt)\n--\n\n"
    "The last entry of an ascending calendar strictly before dt; IndexError when there is none."};

py::object make_function(py::module_& m, PyMethodDef* def) {
  py::str modname(kModuleName);
  PyObject* f = PyCFunction_NewEx(def, m.ptr(), modname.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

}  // namespace

PYBIND11_MODULE(nuvaret, m) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();

  m.attr("datetime") = py::module_::import("datetime");
  m.attr("namedtuple") = py::module_::import("collections").attr("namedtuple");
  m.attr("lru_cache") = py::module_::import("talvery.utils.vintari").attr("lru_cache");

  py::list fields;
  fields.append("start");
  fields.append("end");
  m.attr("TimeRange") = m.attr("namedtuple")("TimeRange", fields, py::arg("module") = kModuleName);

  m.attr("convert_date_to_date_int") = make_function(m, &kConvertDateToDateInt);
  m.attr("convert_date_to_int") = make_function(m, &kConvertDateToInt);
  m.attr("convert_dt_to_int") = make_function(m, &kConvertDtToInt);
  m.attr("convert_int_to_date") = make_function(m, &kConvertIntToDate);
  // Registered with the package's cache registry in this order.
  m.attr("_convert_int_to_date") = m.attr("lru_cache")(py::none())(make_function(m, &kConvertIntToDateRaw));
  m.attr("convert_int_to_datetime") = m.attr("lru_cache")(20480)(make_function(m, &kConvertIntToDatetime));
  m.attr("convert_ms_int_to_datetime") = make_function(m, &kConvertMsIntToDatetime);
  m.attr("convert_date_time_ms_int_to_datetime") = make_function(m, &kConvertDateTimeMs);
  m.attr("get_month_begin_time") = make_function(m, &kGetMonthBeginTime);
  m.attr("get_month_end_time") = make_function(m, &kGetMonthEndTime);
  m.attr("get_last_date") = make_function(m, &kGetLastDate);
}
