// talvery.utils.sorvel: JSON over simplejson in which date-times, dates and
// the package's enumeration members come back as what they were.
//
// Each such value is written as a two-member object, its marker
// ("__datetime__", "__date__" or "__enum__") set to true, then "as_str":
//   date-time  YYYYMMDDTHH:MM:SS.ffffff   (wall-clock fields, no zone)
//   date       YYYYMMDD
//   member     CLASS.MEMBER               (str() of the member, not its value)
// The year always has four digits, so years below 1000 read back as written
// (the platform's strftime writes them unpadded on some systems).
//
// A subclass that brings its own strftime or timetuple (pandas' NaT, which
// refuses to be written) is written by its own strftime, as it asks.
//
// Reading takes the texts this module writes straight from their digits;
// any other text goes to datetime.strptime, which decides what it means and
// raises its own errors.
//
// `json`, `datetime`, `const`, `custom_encode` and `custom_decode` are read
// from this module's dict at each call, as the module's globals; the digit
// paths serve only while `datetime` holds the interpreter's own classes.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <cstdio>
#include <memory>

#include "toolkit/boundary.hpp"
#include "toolkit/modglobals.hpp"
#include "toolkit/pyfunc.hpp"
#include "toolkit/pyops.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDateTimeFormat = "%Y%m%dT%H:%M:%S.%f";
constexpr const char* kDateFormat = "%Y%m%d";

struct Names {
  py::str json = tv::interned("json");
  py::str datetime = tv::interned("datetime");
  py::str const_ = tv::interned("const");
  py::str CustomEnum = tv::interned("CustomEnum");
  py::str custom_encode = tv::interned("custom_encode");
  py::str custom_decode = tv::interned("custom_decode");
  py::str dumps = tv::interned("dumps");
  py::str loads = tv::interned("loads");
  py::str default_ = tv::interned("default");
  py::str object_hook = tv::interned("object_hook");
  py::str strptime = tv::interned("strptime");
  py::str strftime = tv::interned("strftime");
  py::str timetuple = tv::interned("timetuple");
  py::str date = tv::interned("date");
  py::str split = tv::interned("split");
  py::str dot = tv::interned(".");
  py::str as_str = tv::interned("as_str");
  py::str datetime_marker = tv::interned("__datetime__");
  py::str date_marker = tv::interned("__date__");
  py::str enum_marker = tv::interned("__enum__");
};

using Module = tv::NamedGlobals<Names>;

using ModulePtr = std::shared_ptr<const Module>;

py::dict tagged(const py::str& marker, py::object text, const Module& mod) {
  py::dict d;
  d[marker] = py::bool_(true);
  d[mod.n.as_str] = std::move(text);
  return d;
}

// ---- writing ---------------------------------------------------------------------

PyObject* datetime_type() { return reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType); }
PyObject* date_type() { return reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType); }

// `isinstance(obj, cls)`
bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// Whether obj's strftime gives what the base class's own would, so its text can
// be made from its fields: a plain value, or a subclass that replaces neither
// strftime nor the timetuple it formats.
bool formats_as(const Module& mod, PyObject* o, PyObject* base) {
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(base))) return false;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  if (type == base) return true;
  for (const py::str* name : {&mod.n.strftime, &mod.n.timetuple}) {
    py::object mine = py::getattr(type, *name), own = py::getattr(base, *name);
    if (!mine.is(own)) return false;
  }
  return true;
}

py::object datetime_text(const Module& mod, py::handle obj) {
  PyObject* o = obj.ptr();
  if (!formats_as(mod, o, datetime_type())) return tv::call_method(obj, mod.n.strftime, py::str(kDateTimeFormat));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d.%06d", PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                PyDateTime_GET_DAY(o), PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o),
                PyDateTime_DATE_GET_SECOND(o), PyDateTime_DATE_GET_MICROSECOND(o));
  return py::str(buf);
}

py::object date_text(const Module& mod, py::handle obj) {
  PyObject* o = obj.ptr();
  PyObject* base = PyDateTime_Check(o) ? datetime_type() : date_type();
  if (!formats_as(mod, o, base)) return tv::call_method(obj, mod.n.strftime, py::str(kDateFormat));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o),
                PyDateTime_GET_DAY(o));
  return py::str(buf);
}

py::object custom_encode(const Module& mod, py::handle obj) {
  PyObject* o = obj.ptr();
  py::object datetime = mod.global(mod.n.datetime);
  if (is_instance(obj, py::getattr(datetime, mod.n.datetime))) {
    return tagged(mod.n.datetime_marker, datetime_text(mod, obj), mod);
  }
  if (is_instance(obj, py::getattr(datetime, mod.n.date))) {
    return tagged(mod.n.date_marker, date_text(mod, obj), mod);
  }
  py::object custom_enum = py::getattr(mod.global(mod.n.const_), mod.n.CustomEnum);
  if (is_instance(obj, custom_enum)) return tagged(mod.n.enum_marker, py::str(obj), mod);
  py::str text = tv::format_field(obj);
  py::str type_text = tv::format_field(reinterpret_cast<PyObject*>(Py_TYPE(o)));
  PyErr_Format(PyExc_TypeError, "Unserializable object %U of type %U", text.ptr(), type_text.ptr());
  throw py::error_already_set();
}

// ---- reading ---------------------------------------------------------------------

// Digits text[pos, pos + n) of an ASCII text as a number; -1 for any other character.
int digits(const char* text, int pos, int n) {
  int v = 0;
  for (int i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_day(int y, int m, int d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  return d <= kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// The ASCII bytes of `text` when it is a text of exactly `length` characters.
const char* ascii_of_length(py::handle text, Py_ssize_t length) {
  PyObject* t = text.ptr();
  if (!PyUnicode_Check(t) || !PyUnicode_IS_ASCII(t) || PyUnicode_GET_LENGTH(t) != length) return nullptr;
  return reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(t));
}

// datetime.datetime.strptime(text, format), the reference for every text.
py::object strptime(const Module& mod, py::handle cls, py::handle text, const char* format) {
  return tv::call_method(cls, mod.n.strptime, text, py::str(format));
}

py::object read_datetime(const Module& mod, py::handle text) {
  py::object cls = py::getattr(mod.global(mod.n.datetime), mod.n.datetime);
  // YYYYMMDDTHH:MM:SS.ffffff, as written
  const char* s = cls.ptr() == datetime_type() ? ascii_of_length(text, 24) : nullptr;
  if (s) {
    const int y = digits(s, 0, 4), mo = digits(s, 4, 2), d = digits(s, 6, 2);
    const int h = digits(s, 9, 2), mi = digits(s, 12, 2), se = digits(s, 15, 2), us = digits(s, 18, 6);
    if (s[8] == 'T' && s[11] == ':' && s[14] == ':' && s[17] == '.' && valid_day(y, mo, d) && h >= 0 && h < 24 &&
        mi >= 0 && mi < 60 && se >= 0 && se < 60 && us >= 0) {
      return tv::steal(PyDateTime_FromDateAndTime(y, mo, d, h, mi, se, us));
    }
  }
  return strptime(mod, cls, text, kDateTimeFormat);
}

py::object read_date(const Module& mod, py::handle text) {
  py::object cls = py::getattr(mod.global(mod.n.datetime), mod.n.datetime);
  const char* s = cls.ptr() == datetime_type() ? ascii_of_length(text, 8) : nullptr;
  if (s) {
    const int y = digits(s, 0, 4), mo = digits(s, 4, 2), d = digits(s, 6, 2);
    if (valid_day(y, mo, d)) {
      return tv::steal(PyDate_FromDate(y, mo, d));
    }
  }
  return tv::call_method(strptime(mod, cls, text, kDateFormat), mod.n.date);
}

py::object read_member(const Module& mod, py::handle text) {
  py::object parts = tv::call_method(text, mod.n.split, mod.n.dot);
  const Py_ssize_t n = PyObject_Length(parts.ptr());
  if (n < 0) throw py::error_already_set();
  if (n != 2) {
    PyObject* r = PyObject_Repr(text.ptr());
    if (!r) throw py::error_already_set();
    if (n < 2) {
      PyErr_Format(PyExc_ValueError,
                   "enumeration text %U is not <class>.<member>: not enough values to unpack (expected 2, got %zd)", r,
                   n);
    } else {
      PyErr_Format(PyExc_ValueError,
                   "enumeration text %U is not <class>.<member>: too many values to unpack (expected 2)", r);
    }
    Py_DECREF(r);
    throw py::error_already_set();
  }
  py::object cls_name = parts[py::int_(0)], member_name = parts[py::int_(1)];
  py::object cls = py::getattr(mod.global(mod.n.const_), cls_name);
  return py::getattr(cls, member_name);
}

py::object as_str(const Module& mod, py::handle obj) {
  return tv::steal(PyObject_GetItem(obj.ptr(), mod.n.as_str.ptr()));
}

// Only the presence of a marker counts, never its value; the first one of
// date-time, date, member that is there decides.
py::object custom_decode(const Module& mod, py::handle obj) {
  if (tv::contains(obj, mod.n.datetime_marker)) return read_datetime(mod, as_str(mod, obj));
  if (tv::contains(obj, mod.n.date_marker)) return read_date(mod, as_str(mod, obj));
  if (tv::contains(obj, mod.n.enum_marker)) return read_member(mod, as_str(mod, obj));
  return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

PYBIND11_MODULE(sorvel, m) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  m.doc() = "JSON in which date-times, dates and enumeration members read back as themselves.";
  m.attr("json") = py::module_::import("simplejson");
  m.attr("datetime") = py::module_::import("datetime");
  m.attr("const") = py::module_::import("talvery.const");
  ModulePtr mod = std::make_shared<const Module>(m);

  tv::def(
      m, "custom_encode", {"obj"}, [mod](tv::Call& c) { return custom_encode(*mod, c[0]); },
      "The tagged object of a date-time, date or enumeration member; TypeError for anything else.");
  tv::def(
      m, "custom_decode", {"obj"}, [mod](tv::Call& c) { return custom_decode(*mod, c[0]); },
      "The value a tagged object stands for, or the object itself.");
  tv::def(
      m, "convert_dict_to_json", {"dict_obj"},
      [mod](tv::Call& c) {
        py::dict kwargs;
        kwargs[mod->n.default_] = mod->global(mod->n.custom_encode);
        return py::getattr(mod->global(mod->n.json), mod->n.dumps)(c[0], **kwargs);
      },
      "The JSON text of dict_obj, with date-times, dates and enumeration members tagged.");
  tv::def(
      m, "convert_json_to_dict", {"json_str"},
      [mod](tv::Call& c) {
        py::dict kwargs;
        kwargs[mod->n.object_hook] = mod->global(mod->n.custom_decode);
        return py::getattr(mod->global(mod->n.json), mod->n.loads)(c[0], **kwargs);
      },
      "The value of a JSON text, tagged objects read back at any depth.");
}
