// talvery.model.instrument: the instrument record and the sector and industry
// code tables. An Instrument's attribute dictionary is the record dictionary
// itself, so attribute reads are plain instance-dictionary hits.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include "toolkit/boundary.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/pyclass.hpp"
#include "toolkit/rawfunc.hpp"
#include "toolkit/unpack.hpp"

namespace py = pybind11;

namespace {

// Builds the instrument class and two tables of named code items on the CPython API, with pybind11
// assembling the classes at import. Construction turns date texts into datetimes once, so later
// reads compare and subtract real dates. The listing test and the day counts set those dates
// against the current environment, which is fetched again on each call. The module object travels
// as the first argument of the method functions, and through it they reach names that module init
// must have stored beforehand. Table items are created during import, and pickling finds them
// again by name.
constexpr const char* kModule = "talvery.model.instrument";

// Module-level name, read at each call so a replaced attribute takes effect.
PyObject* global(PyObject* module, const char* name) {
  // The lookup lends its reference, so one is added here and callers must release what they get.
  // Null passes through untouched and callers return it as a failure.
  PyObject* v = tv::capi::global(PyModule_GetDict(module), name);
  Py_XINCREF(v);
  return v;
}

// Asks for the environment instance on every call and returns a new reference, so a replaced
// environment is picked up by the next listing or day-count read.
PyObject* environment(PyObject* module) {
  PyObject* cls = global(module, "Environment");
  if (!cls) return nullptr;
  PyObject* env = PyObject_CallMethod(cls, "get_instance", nullptr);
  Py_DECREF(cls);
  return env;
}

// env.<attr>.date()
PyObject* env_date(PyObject* module, const char* attr) {
  // Each intermediate object is released as soon as the next one is held, so the early returns
  // have nothing left to free.
  PyObject* env = environment(module);
  if (!env) return nullptr;
  PyObject* dt = PyObject_GetAttrString(env, attr);
  Py_DECREF(env);
  if (!dt) return nullptr;
  PyObject* d = PyObject_CallMethod(dt, "date", nullptr);
  Py_DECREF(dt);
  return d;
}

// Same truncation as env_date, for an attribute of the given object. Dropping the time of day on
// both operands makes the later subtraction count calendar days: 2024-01-05 15:00 less 2024-01-04
// 23:00 is only 16 hours, yet the two dates differ by 1.
PyObject* attr_date(PyObject* obj, const char* attr) {
  PyObject* dt = PyObject_GetAttrString(obj, attr);
  if (!dt) return nullptr;
  PyObject* d = PyObject_CallMethod(dt, "date", nullptr);
  Py_DECREF(dt);
  return d;
}

// (a - b).days
PyObject* days_between(PyObject* a, PyObject* b) {
  // The sign is kept, so the result is negative when a is earlier than b; the callers pass it on
  // to non_negative_or_minus_one.
  PyObject* delta = PyNumber_Subtract(a, b);
  if (!delta) return nullptr;
  PyObject* days = PyObject_GetAttrString(delta, "days");
  Py_DECREF(delta);
  return days;
}

// ---------------------------------------------------------------- dates

PyObject* fix_date(PyObject* ds, PyObject* dflt) {
  // The all-zero text marks a missing date. It has to be tested before any parsing, because
  // datetime rejects year, month and day 0.
  PyObject* none_text = PyUnicode_FromString("0000-00-00");
  if (!none_text) return nullptr;
  int eq = PyObject_RichCompareBool(ds, none_text, Py_EQ);
  Py_DECREF(none_text);
  if (eq < 0) return nullptr;
  if (eq) {
    // dflt is borrowed from the caller, so a reference is added to match the new reference that
    // the parsing path returns.
    Py_INCREF(dflt);
    return dflt;
  }
  PyObject* parts = PyObject_CallMethod(ds, "split", "s", "-");
  if (!parts) return nullptr;
  // y, m, d = ds.split("-")
  PyObject* parts_of[3];
  // On success the three parts are owned here and released in the last loop; on failure nothing is
  // left to release except the split list, which is already gone.
  bool unpacked = tv::unpack(parts, parts_of, 3);
  Py_DECREF(parts);
  if (!unpacked) return nullptr;
  PyObject* ymd[3] = {nullptr, nullptr, nullptr};
  PyObject* result = nullptr;
  for (int i = 0; i < 3; ++i) {
    // Parses as Python's int() does, so "2015-06-30" becomes 2015, 6, 30 with the leading zero
    // accepted. A trailing time of day, as in "30 00:00:00", raises ValueError.
    ymd[i] = PyNumber_Long(parts_of[i]);
    if (!ymd[i]) break;
  }
  // The loop stops at the first part that fails, so a filled last slot proves that all three were
  // converted. An impossible date such as month 13 still fails in the constructor and leaves
  // result null.
  if (ymd[2])
    result = PyObject_CallFunctionObjArgs((PyObject*)PyDateTimeAPI->DateTimeType, ymd[0], ymd[1], ymd[2], nullptr);
  for (int i = 0; i < 3; ++i) {
    Py_XDECREF(ymd[i]);
    Py_DECREF(parts_of[i]);
  }
  return result;
}

// Python entry point for the parser, taking its arguments by position or keyword. Both are
// borrowed from the call, so nothing is released here.
PyObject* instrument_fix_date(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"ds", "dflt", nullptr};
  PyObject *ds, *dflt;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_fix_date", const_cast<char**>(kwlist), &ds, &dflt))
    return nullptr;
  return fix_date(ds, dflt);
}

// ---------------------------------------------------------------- Instrument

// The record dictionary becomes the instance dictionary, then its date texts
// become datetimes in place.
int instrument_init(PyObject* self, PyObject* dic) {
  // Must come first, because the loop below reads and writes through self. Those writes land in
  // dic, so the caller's own dictionary changes; building a second Instrument from the same
  // dictionary fails if it holds a date key, as a datetime has no split method.
  if (PyObject_SetAttrString(self, "__dict__", dic) < 0) return -1;
  static const char* const keys[3][2] = {
      {"listed_date", "DEFAULT_LISTED_DATE"},
      {"de_listed_date", "DEFAULT_DE_LISTED_DATE"},
      {"maturity_date", "DEFAULT_DE_LISTED_DATE"},
  };
  for (const auto& kv : keys) {
    PyObject* key = PyUnicode_InternFromString(kv[0]);
    if (!key) return -1;
    // A key the record lacks is skipped without storing a default, so reading that attribute later
    // raises AttributeError unless a subclass supplies it.
    int has = PySequence_Contains(dic, key);
    if (has <= 0) {
      Py_DECREF(key);
      if (has < 0) return -1;
      continue;
    }
    PyObject* ds = PyObject_GetAttr(self, key);
    // The default is read through self, which lets a subclass replace it. Each step runs only if
    // the one before gave a value, so any failure ends with r at -1 and one block releases
    // whatever was obtained.
    PyObject* dflt = ds ? PyObject_GetAttrString(self, kv[1]) : nullptr;
    PyObject* fixed = dflt ? fix_date(ds, dflt) : nullptr;
    int r = fixed ? PyObject_SetAttr(self, key, fixed) : -1;
    Py_XDECREF(ds);
    Py_XDECREF(dflt);
    Py_XDECREF(fixed);
    Py_DECREF(key);
    if (r < 0) return -1;
  }
  return 0;
}

// Instrument(order_book_id='000001.XSHE', type='CS', ...), in record order.
PyObject* instrument_repr(PyObject*, PyObject* self) {
  // Collects one text per dictionary entry and joins them at the end. The exit label serves
  // success as well as failure; result stays null unless the final text was built.
  PyObject* name = tv::type_name(self);
  if (!name) return nullptr;
  PyObject* d = PyObject_GetAttrString(self, "__dict__");
  PyObject* items = d ? PyObject_CallMethod(d, "items", nullptr) : nullptr;
  Py_XDECREF(d);
  PyObject* it = items ? PyObject_GetIter(items) : nullptr;
  Py_XDECREF(items);
  PyObject* pieces = it ? PyList_New(0) : nullptr;
  PyObject* result = nullptr;
  if (!pieces) goto fail;
  for (PyObject* kv; (kv = PyIter_Next(it));) {
    PyObject *k = nullptr, *v = nullptr;
    PyObject* kv_fast = PySequence_Fast(kv, "dictionary items must be pairs");
    Py_DECREF(kv);
    if (!kv_fast) goto fail;
    // The size is checked before entries 0 and 1 are read, because the item macro does no bounds
    // check of its own.
    if (PySequence_Fast_GET_SIZE(kv_fast) != 2) {
      Py_DECREF(kv_fast);
      PyErr_SetString(PyExc_ValueError, "dictionary items must be pairs");
      goto fail;
    }
    // Keys are formatted and so print bare, while values use repr and keep their quotes. Both
    // calls yield str objects, which %U requires.
    k = PyObject_Format(PySequence_Fast_GET_ITEM(kv_fast, 0), nullptr);
    v = k ? PyObject_Repr(PySequence_Fast_GET_ITEM(kv_fast, 1)) : nullptr;
    Py_DECREF(kv_fast);
    PyObject* piece = v ? PyUnicode_FromFormat("%U=%U", k, v) : nullptr;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!piece) goto fail;
    int r = PyList_Append(pieces, piece);
    Py_DECREF(piece);
    if (r < 0) goto fail;
  }
  // PyIter_Next returns null at the end of the items and also on error; only a pending exception
  // tells the two apart.
  if (PyErr_Occurred()) goto fail;
  {
    // The enclosing braces end the scope of sep and body before the label, since C++ does not
    // allow a goto to jump past an initialised variable that is still in scope.
    PyObject* sep = PyUnicode_FromString(", ");
    PyObject* body = sep ? PyUnicode_Join(sep, pieces) : nullptr;
    Py_XDECREF(sep);
    if (body) result = PyUnicode_FromFormat("%U(%U)", name, body);
    Py_XDECREF(body);
  }
fail:
  Py_XDECREF(pieces);
  Py_XDECREF(it);
  Py_DECREF(name);
  return result;
}

// listed_date <= calendar_dt <= de_listed_date, chained as Python chains it.
PyObject* instrument_listing(PyObject* module, PyObject* self) {
  // The clock is read once and used for both comparisons, so they cannot see different times.
  PyObject* env = environment(module);
  if (!env) return nullptr;
  PyObject* now = PyObject_GetAttrString(env, "calendar_dt");
  Py_DECREF(env);
  if (!now) return nullptr;
  PyObject* listed = PyObject_GetAttrString(self, "listed_date");
  PyObject* first = listed ? PyObject_RichCompare(listed, now, Py_LE) : nullptr;
  Py_XDECREF(listed);
  if (!first) {
    Py_DECREF(now);
    return nullptr;
  }
  int t = PyObject_IsTrue(first);
  // A false first comparison is handed back as it is, and de_listed_date is then never read. This
  // also means the property returns whatever object the comparison produced, not a converted bool.
  if (t <= 0) {
    Py_DECREF(now);
    if (t < 0) {
      Py_DECREF(first);
      return nullptr;
    }
    return first;
  }
  Py_DECREF(first);
  PyObject* delisted = PyObject_GetAttrString(self, "de_listed_date");
  // Both bounds are inclusive but compare full datetimes. A parsed date sits at midnight, so with
  // a de_listed_date of 2020-06-30 a calendar_dt of 2020-06-30 00:00 passes and 09:31 on that day
  // does not.
  PyObject* second = delisted ? PyObject_RichCompare(now, delisted, Py_LE) : nullptr;
  Py_XDECREF(delisted);
  Py_DECREF(now);
  return second;
}

// Passes the type text to the module's conversion function on each read, without storing the
// result on the instance. An error from the function reaches the caller unchanged.
PyObject* instrument_enum_type(PyObject* module, PyObject* self) {
  PyObject* fn = global(module, "instrument_type_str2enum");
  if (!fn) return nullptr;
  PyObject* type = PyObject_GetAttrString(self, "type");
  PyObject* r = type ? PyObject_CallOneArg(fn, type) : nullptr;
  Py_XDECREF(type);
  Py_DECREF(fn);
  return r;
}

// Stands for "no count applies" in both day-count methods, which is why real counts must stay at
// zero or above.
PyObject* minus_one() { return PyLong_FromLong(-1); }

// -1 when negative, else the value itself.
PyObject* non_negative_or_minus_one(PyObject* days) {
  // Takes over the caller's reference to days: it is either returned or released here, so callers
  // must not release it afterwards.
  PyObject* zero = PyLong_FromLong(0);
  int neg = zero ? PyObject_RichCompareBool(days, zero, Py_LT) : -1;
  Py_XDECREF(zero);
  if (neg < 0) {
    Py_DECREF(days);
    return nullptr;
  }
  if (neg) {
    Py_DECREF(days);
    return minus_one();
  }
  return days;
}

// Counts calendar days since listing. The answer is -1 when the listing date is the default, when
// the instrument was delisted before the trading date, or when it is not yet listed. The default
// test comes first, so such an instrument needs no environment at all.
PyObject* instrument_days_from_listed(PyObject* module, PyObject* self) {
  PyObject* listed = PyObject_GetAttrString(self, "listed_date");
  if (!listed) return nullptr;
  PyObject* dflt = PyObject_GetAttrString(self, "DEFAULT_LISTED_DATE");
  int is_default = dflt ? PyObject_RichCompareBool(listed, dflt, Py_EQ) : -1;
  Py_XDECREF(dflt);
  Py_DECREF(listed);
  if (is_default < 0) return nullptr;
  if (is_default) return minus_one();

  PyObject* date = env_date(module, "trading_dt");
  if (!date) return nullptr;
  PyObject* delisted = attr_date(self, "de_listed_date");
  // The test is strict, so the delisting day itself still gets a count. Both failure and a
  // delisted instrument leave through the branch below, told apart by the sign of gone.
  int gone = delisted ? PyObject_RichCompareBool(delisted, date, Py_LT) : -1;
  Py_XDECREF(delisted);
  if (gone != 0) {
    Py_DECREF(date);
    return gone < 0 ? nullptr : minus_one();
  }
  PyObject* listed_day = attr_date(self, "listed_date");
  // Listed on 2020-01-10 with a trading date of 2020-01-15 gives 5, the listing day gives 0, and
  // 2020-01-09 gives -1 before and after the clamp.
  PyObject* days = listed_day ? days_between(date, listed_day) : nullptr;
  Py_XDECREF(listed_day);
  Py_DECREF(date);
  return days ? non_negative_or_minus_one(days) : nullptr;
}

// Text equality `a == "lit"`, as Python tests it.
int equals_text(PyObject* a, const char* lit) {
  // Answers 1, 0 or -1 for an error, so callers must test for a negative value before treating the
  // result as a truth value.
  PyObject* s = PyUnicode_FromString(lit);
  if (!s) return -1;
  int r = PyObject_RichCompareBool(a, s, Py_EQ);
  Py_DECREF(s);
  return r;
}

// Counts calendar days from the trading date to maturity, for futures only. Other types return -1
// before maturity_date is touched, so their records need not hold that key.
PyObject* instrument_days_to_expire(PyObject* module, PyObject* self) {
  PyObject* type = PyObject_GetAttrString(self, "type");
  if (!type) return nullptr;
  int future = equals_text(type, "Future");
  Py_DECREF(type);
  if (future < 0) return nullptr;
  if (!future) return minus_one();

  PyObject* oid = PyObject_GetAttrString(self, "order_book_id");
  if (!oid) return nullptr;
  // Builds the equivalent of order_book_id[-2:]. An id shorter than two characters gives its whole
  // text rather than an error.
  PyObject* start = PyLong_FromLong(-2);
  PyObject* slice = start ? PySlice_New(start, Py_None, Py_None) : nullptr;
  Py_XDECREF(start);
  PyObject* tail = slice ? PyObject_GetItem(oid, slice) : nullptr;
  Py_XDECREF(slice);
  Py_DECREF(oid);
  if (!tail) return nullptr;
  int cont = equals_text(tail, "88");
  // The second suffix is tried only after a clean "no" for the first, so a match or an error from
  // the first test is not overwritten. An id ending in either suffix gets -1.
  if (cont == 0) cont = equals_text(tail, "99");
  Py_DECREF(tail);
  if (cont < 0) return nullptr;
  if (cont) return minus_one();

  PyObject* date = env_date(module, "trading_dt");
  if (!date) return nullptr;
  PyObject* maturity = attr_date(self, "maturity_date");
  // The operands are reversed compared with days_from_listed: maturity 2024-03-15 on trading date
  // 2024-03-12 gives 3, the maturity day gives 0, and any later day gives -1.
  PyObject* days = maturity ? days_between(maturity, date) : nullptr;
  Py_XDECREF(maturity);
  Py_DECREF(date);
  return days ? non_negative_or_minus_one(days) : nullptr;
}

// ---------------------------------------------------------------- code items

// An item of the module's tables pickles as a reference to its table entry,
// so a restored context gets back the very same item; any other item by value.
PyObject* reduce_item(PyObject* module, PyObject* self, const char* table, const char* key_attr) {
  // The table class is looked up by its module-level name, since this function runs long after
  // import and holds no reference to the table.
  PyObject* cls = global(module, table);
  if (!cls) return nullptr;
  PyObject* key = PyObject_GetAttrString(self, key_attr);
  if (!key) {
    Py_DECREF(cls);
    return nullptr;
  }
  // Attribute lookup accepts only str names, so an item built with another kind of key goes
  // straight to pickling by value.
  if (PyUnicode_Check(key)) {
    PyObject* entry = PyObject_GetAttr(cls, key);
    if (!entry) {
      // A key with no table entry is normal for an item made by hand, so only AttributeError is
      // cleared; other errors are passed on.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        Py_DECREF(key);
        Py_DECREF(cls);
        return nullptr;
      }
      PyErr_Clear();
    } else {
      Py_DECREF(entry);
      // Identity decides, not an equal key: a second item built with the name "Energy" is pickled
      // by value. The entry has been released by now, but only its address is compared.
      if (entry == self) {
        // A string returned from __reduce__ is read by pickle as a global name, for example
        // "SectorCode.Energy", so both the table and its attribute must keep these names for
        // stored pickles to load.
        PyObject* r = PyUnicode_FromFormat("%s.%U", table, key);
        Py_DECREF(key);
        Py_DECREF(cls);
        return r;
      }
    }
  }
  Py_DECREF(key);
  Py_DECREF(cls);
  PyObject* copyreg = PyImport_ImportModule("copyreg");
  PyObject* newobj = copyreg ? PyObject_GetAttrString(copyreg, "__newobj__") : nullptr;
  Py_XDECREF(copyreg);
  PyObject* state = newobj ? PyObject_GetAttrString(self, "__dict__") : nullptr;
  // Rebuilds through copyreg.__newobj__ and then restores the instance dictionary, so __init__
  // does not run on loading.
  PyObject* r = state ? Py_BuildValue("(O(O)O)", newobj, (PyObject*)Py_TYPE(self), state) : nullptr;
  Py_XDECREF(state);
  Py_XDECREF(newobj);
  return r;
}

// The attribute names follow Python's private-name mangling of __cn, __en and __name inside
// SectorCodeItem. The getters, the repr and the pickling key spell out the same strings, so a
// rename has to reach all of them.
int sector_init(PyObject* self, PyObject* cn, PyObject* en, PyObject* name) {
  if (PyObject_SetAttrString(self, "_SectorCodeItem__cn", cn) < 0 ||
      PyObject_SetAttrString(self, "_SectorCodeItem__en", en) < 0 ||
      PyObject_SetAttrString(self, "_SectorCodeItem__name", name) < 0)
    return -1;
  return 0;
}

// These getters read the stored object on each access and raise AttributeError if __init__ has not
// run.
PyObject* sector_cn(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_SectorCodeItem__cn"); }
PyObject* sector_en(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_SectorCodeItem__en"); }
PyObject* sector_name(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_SectorCodeItem__name"); }

// "{}: {}, {}".format(name, en, cn)
PyObject* sector_repr(PyObject*, PyObject* self) {
  // The order here sets the printed order, which differs from the constructor's: the sector Energy
  // prints as "Energy: energy, 能源".
  const char* attrs[3] = {"_SectorCodeItem__name", "_SectorCodeItem__en", "_SectorCodeItem__cn"};
  PyObject* txt[3] = {nullptr, nullptr, nullptr};
  PyObject* r = nullptr;
  for (int i = 0; i < 3; ++i) {
    PyObject* v = PyObject_GetAttrString(self, attrs[i]);
    if (!v) goto done;
    txt[i] = PyObject_Format(v, nullptr);
    Py_DECREF(v);
    if (!txt[i]) goto done;
  }
  r = PyUnicode_FromFormat("%U: %U, %U", txt[0], txt[1], txt[2]);
done:
  for (PyObject* p : txt) Py_XDECREF(p);
  return r;
}

// The name is the key because the SectorCode table files each item under it.
PyObject* sector_reduce(PyObject* module, PyObject* self) {
  return reduce_item(module, self, "SectorCode", "_SectorCodeItem__name");
}

// Uses the same mangling scheme as the sector items, with the class name IndustryCodeItem in the
// prefix.
int industry_init(PyObject* self, PyObject* code, PyObject* name) {
  if (PyObject_SetAttrString(self, "_IndustryCodeItem__code", code) < 0 ||
      PyObject_SetAttrString(self, "_IndustryCodeItem__name", name) < 0)
    return -1;
  return 0;
}

PyObject* industry_code(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_IndustryCodeItem__code"); }
PyObject* industry_name(PyObject*, PyObject* self) { return PyObject_GetAttrString(self, "_IndustryCodeItem__name"); }

// "{0}:{1}".format(code, name)
PyObject* industry_repr(PyObject*, PyObject* self) {
  // The code is formatted completely before the name is read, so the early return has nothing to
  // free. The first industry prints as "A01:农业".
  PyObject* code = PyObject_GetAttrString(self, "_IndustryCodeItem__code");
  PyObject* c = code ? PyObject_Format(code, nullptr) : nullptr;
  Py_XDECREF(code);
  if (!c) return nullptr;
  PyObject* name = PyObject_GetAttrString(self, "_IndustryCodeItem__name");
  PyObject* n = name ? PyObject_Format(name, nullptr) : nullptr;
  Py_XDECREF(name);
  PyObject* r = n ? PyUnicode_FromFormat("%U:%U", c, n) : nullptr;
  Py_DECREF(c);
  Py_XDECREF(n);
  return r;
}

// Industry items are filed under their code, so the code and not the name is the lookup key.
PyObject* industry_reduce(PyObject* module, PyObject* self) {
  return reduce_item(module, self, "IndustryCode", "_IndustryCodeItem__code");
}

// ---------------------------------------------------------------- tables

struct Sector {
  // Serves both as the attribute name on SectorCode and as the item's name property, so it must be
  // a valid Python identifier to be reachable with a dot.
  const char* name;
  const char* en;
  const char* cn;
};

// Each row becomes one shared item at import. Renaming a row breaks pickles that refer to it by
// name.
const Sector kSectors[] = {
    {"Energy", "energy", "能源"},
    {"Materials", "materials", "原材料"},
    {"ConsumerDiscretionary", "consumer discretionary", "非必需消费品"},
    {"ConsumerStaples", "consumer staples", "必需消费品"},
    {"HealthCare", "health care", "医疗保健"},
    {"Financials", "financials", "金融"},
    {"InformationTechnology", "information technology", "信息技术"},
    {"TelecommunicationServices", "telecommunication services", "电信服务"},
    {"Utilities", "utilities", "公共服务"},
    {"Industrials", "industrials", "工业"},
};

struct Industry {
  // Doubles as the attribute name on IndustryCode and the pickling key, so codes must be unique; a
  // repeated code would name two items with one attribute.
  const char* code;
  const char* name;
};

// CSRC 2012 industry classification: divisions 01-90.
const Industry kIndustries[] = {
    {"A01", "农业"},
    {"A02", "林业"},
    {"A03", "畜牧业"},
    {"A04", "渔业"},
    {"A05", "农、林、牧、渔服务业"},
    {"B06", "煤炭开采和洗选业"},
    {"B07", "石油和天然气开采业"},
    {"B08", "黑色金属矿采选业"},
    {"B09", "有色金属矿采选业"},
    {"B10", "非金属矿采选业"},
    {"B11", "开采辅助活动"},
    {"B12", "其他采矿业"},
    {"C13", "农副食品加工业"},
    {"C14", "食品制造业"},
    {"C15", "酒、饮料和精制茶制造业"},
    {"C16", "烟草制品业"},
    {"C17", "纺织业"},
    {"C18", "纺织服装、服饰业"},
    {"C19", "皮革、毛皮、羽毛及其制品和制鞋业"},
    {"C20", "木材加工及木、竹、藤、棕、草制品业"},
    {"C21", "家具制造业"},
    {"C22", "造纸及纸制品业"},
    {"C23", "印刷和记录媒介复制业"},
    {"C24", "文教、工美、体育和娱乐用品制造业"},
    {"C25", "石油加工、炼焦及核燃料加工业"},
    {"C26", "化学原料及化学制品制造业"},
    {"C27", "医药制造业"},
    {"C28", "化学纤维制造业"},
    {"C29", "橡胶和塑料制品业"},
    {"C30", "非金属矿物制品业"},
    {"C31", "黑色金属冶炼及压延加工业"},
    {"C32", "有色金属冶炼和压延加工业"},
    {"C33", "金属制品业"},
    {"C34", "通用设备制造业"},
    {"C35", "专用设备制造业"},
    {"C36", "汽车制造业"},
    {"C37", "铁路、船舶、航空航天和其它运输设备制造业"},
    {"C38", "电气机械及器材制造业"},
    {"C39", "计算机、通信和其他电子设备制造业"},
    {"C40", "仪器仪表制造业"},
    {"C41", "其他制造业"},
    {"C42", "废弃资源综合利用业"},
    {"C43", "金属制品、机械和设备修理业"},
    {"D44", "电力、热力生产和供应业"},
    {"D45", "燃气生产和供应业"},
    {"D46", "水的生产和供应业"},
    {"E47", "房屋建筑业"},
    {"E48", "土木工程建筑业"},
    {"E49", "建筑安装业"},
    {"E50", "建筑装饰和其他建筑业"},
    {"F51", "批发业"},
    {"F52", "零售业"},
    {"G53", "铁路运输业"},
    {"G54", "道路运输业"},
    {"G55", "水上运输业"},
    {"G56", "航空运输业"},
    {"G57", "管道运输业"},
    {"G58", "装卸搬运和运输代理业"},
    {"G59", "仓储业"},
    {"G60", "邮政业"},
    {"H61", "住宿业"},
    {"H62", "餐饮业"},
    {"I63", "电信、广播电视和卫星传输服务"},
    {"I64", "互联网和相关服务"},
    {"I65", "软件和信息技术服务业"},
    {"J66", "货币金融服务"},
    {"J67", "资本市场服务"},
    {"J68", "保险业"},
    {"J69", "其他金融业"},
    {"K70", "房地产业"},
    {"L71", "租赁业"},
    {"L72", "商务服务业"},
    {"M73", "研究和试验发展"},
    {"M74", "专业技术服务业"},
    {"M75", "科技推广和应用服务业"},
    {"N76", "水利管理业"},
    {"N77", "生态保护和环境治理业"},
    {"N78", "公共设施管理业"},
    {"O79", "居民服务业"},
    {"O80", "机动车、电子产品和日用产品修理业"},
    {"O81", "其他服务业"},
    {"P82", "教育"},
    {"Q83", "卫生"},
    {"Q84", "社会工作"},
    {"R85", "新闻和出版业"},
    {"R86", "广播、电视、电影和影视录音制作业"},
    {"R87", "文化艺术业"},
    {"R88", "体育"},
    {"R89", "娱乐业"},
    {"S90", "综合"},
};

// ---------------------------------------------------------------- method tables

PyMethodDef kFixDate = {"_fix_date", (PyCFunction)(void (*)(void))instrument_fix_date, METH_VARARGS | METH_KEYWORDS,
                        "_fix_date($module, /, ds, dflt)\n--\n\n"};
// Method definitions need static storage, because a Python function object keeps a pointer to its
// definition rather than a copy. With METH_O, the instance arrives as the single argument and the
// module fills the first parameter.
PyMethodDef kInstrumentRepr = {"__repr__", instrument_repr, METH_O, nullptr};
PyMethodDef kListing = {"listing", instrument_listing, METH_O, nullptr};
PyMethodDef kDaysFromListed = {"days_from_listed", instrument_days_from_listed, METH_O,
                               "days_from_listed($module, self, /)\n--\n\n"};
PyMethodDef kEnumType = {"enum_type", instrument_enum_type, METH_O, nullptr};
PyMethodDef kDaysToExpire = {"days_to_expire", instrument_days_to_expire, METH_O,
                             "days_to_expire($module, self, /)\n--\n\n"};

PyMethodDef kSectorCn = {"cn", sector_cn, METH_O, nullptr};
PyMethodDef kSectorEn = {"en", sector_en, METH_O, nullptr};
PyMethodDef kSectorName = {"name", sector_name, METH_O, nullptr};
PyMethodDef kSectorRepr = {"__repr__", sector_repr, METH_O, nullptr};
PyMethodDef kSectorReduce = {"__reduce__", sector_reduce, METH_O, nullptr};

PyMethodDef kIndustryCode = {"code", industry_code, METH_O, nullptr};
PyMethodDef kIndustryName = {"name", industry_name, METH_O, nullptr};
PyMethodDef kIndustryRepr = {"__repr__", industry_repr, METH_O, nullptr};
PyMethodDef kIndustryReduce = {"__reduce__", industry_reduce, METH_O, nullptr};

// Turns the C convention of a negative result into a C++ exception that carries the pending Python
// error, so it may be called only when that error is set.
void check(int rc) {
  if (rc < 0) throw py::error_already_set();
}

using tv::steal;

// Binds a function to the module object, which is how the function later finds Environment and the
// tables.
py::object method(PyMethodDef* def, PyObject* m) { return steal(tv::raw_instance_method(def, m, kModule)); }
py::object prop(PyMethodDef* def, PyObject* m) { return steal(tv::raw_property(def, m, kModule, nullptr)); }

}  // namespace

PYBIND11_MODULE(instrument, m) {
  // Fills this translation unit's own PyDateTimeAPI pointer. It must run before the default dates
  // are built and before fix_date is ever called, as both go through that pointer.
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
  PyObject* mp = m.ptr();

  m.attr("datetime") = py::module_::import("datetime");
  // The methods look this name up in the module at call time, so it must stay a module attribute
  // under exactly this spelling.
  m.attr("Environment") = py::module_::import("talvery.environment").attr("Environment");
  m.attr("instrument_type_str2enum") = py::module_::import("talvery.utils").attr("instrument_type_str2enum");

  // The type is borrowed from the datetime API, so the wrapper takes a reference of its own.
  py::object dt_type = py::reinterpret_borrow<py::object>((PyObject*)PyDateTimeAPI->DateTimeType);
  tv::ClassBuilder inst(kModule, "Instrument", py::tuple());
  inst.attr("DEFAULT_LISTED_DATE", dt_type(1990, 1, 1))
      .attr("DEFAULT_DE_LISTED_DATE", dt_type(2999, 12, 31))
      .attr("_fix_date", steal(tv::raw_static_method(&kFixDate, mp, kModule)))
      .method("__init__", {"self", "dic"}, [](tv::Call& c) { check(instrument_init(c[0].ptr(), c[1].ptr())); })
      .attr("__repr__", method(&kInstrumentRepr, mp))
      .attr("listing", prop(&kListing, mp))
      .attr("days_from_listed", method(&kDaysFromListed, mp))
      .attr("enum_type", prop(&kEnumType, mp))
      .attr("days_to_expire", method(&kDaysToExpire, mp));
  m.attr("Instrument") = inst.build();

  tv::ClassBuilder sitem(kModule, "SectorCodeItem", py::tuple());
  sitem
      .method("__init__", {"self", "cn", "en", "name"},
              [](tv::Call& c) { check(sector_init(c[0].ptr(), c[1].ptr(), c[2].ptr(), c[3].ptr())); })
      .attr("cn", prop(&kSectorCn, mp))
      .attr("en", prop(&kSectorEn, mp))
      .attr("name", prop(&kSectorName, mp))
      .attr("__repr__", method(&kSectorRepr, mp))
      .attr("__reduce__", method(&kSectorReduce, mp));
  // The item class has to exist before its table, since the table's attributes are instances of
  // it.
  py::object sector_item = sitem.build();
  m.attr("SectorCodeItem") = sector_item;

  tv::ClassBuilder sector(kModule, "SectorCode", py::tuple());
  // The constructor takes cn, en, name, the reverse of the struct's field order, so the arguments
  // are swapped here on purpose.
  for (const Sector& s : kSectors) sector.attr(s.name, sector_item(s.cn, s.en, s.name));
  m.attr("SectorCode") = sector.build();

  tv::ClassBuilder iitem(kModule, "IndustryCodeItem", py::tuple());
  iitem
      .method("__init__", {"self", "code", "name"},
              [](tv::Call& c) { check(industry_init(c[0].ptr(), c[1].ptr(), c[2].ptr())); })
      .attr("code", prop(&kIndustryCode, mp))
      .attr("name", prop(&kIndustryName, mp))
      .attr("__repr__", method(&kIndustryRepr, mp))
      .attr("__reduce__", method(&kIndustryReduce, mp));
  py::object industry_item = iitem.build();
  m.attr("IndustryCodeItem") = industry_item;

  tv::ClassBuilder industry(kModule, "IndustryCode", py::tuple());
  // The code is passed twice, once as the attribute name and once into the item; industry_reduce
  // depends on the two being equal.
  for (const Industry& i : kIndustries) industry.attr(i.code, industry_item(i.code, i.name));
  m.attr("IndustryCode") = industry.build();
}
