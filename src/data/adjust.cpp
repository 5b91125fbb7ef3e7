// Forward ("pre") and backward ("post") adjustment of day-bar windows by the
// instrument's ex-cum factors.
//
// Every history window passes through adjust_bars, so it is a plain CPython
// builtin: the factor search and the scaling run in kernels/adjust_kernel over the
// raw column buffers, with the float operations numpy would do, in numpy's
// order and result types. Column types the kernel does not handle (half or
// long double floats, sub-arrays, swapped byte order) are scaled by numpy
// itself through the C API, so the answer never depends on the path taken.
#include <Python.h>
#include <numpy/arrayobject.h>

#include <cstring>
#include <optional>
#include <vector>

#include "kernels/adjust_kernel.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/fastargs.hpp"
#include "toolkit/npy_column.hpp"
#include "toolkit/npy_window.hpp"
#include "toolkit/pycompat.hpp"
#include "toolkit/pyref.hpp"

namespace ak = tv::adjust;

namespace {

// Given to both function objects in exec_module as their `__module__`, so they report the full
// dotted path although the module definition itself says only "adjust".
const char* const kModuleName = "talvery.data.adjust";

// Each value indexes both kNames and State::names, so a new entry must go at the same position in
// the enum and in kNames, before N_COUNT, which sizes both arrays.
enum Name { N_start_date, N_ex_cum_factor, N_datetime, N_volume, N_pre, N_convert_date_to_int, N_COUNT };
const char* const kNames[N_COUNT] = {"start_date", "ex_cum_factor", "datetime", "volume", "pre", "convert_date_to_int"};

// Per-module interned strings, held as owned references: exec_module fills them, traverse shows
// them to the garbage collector and clear releases them.
struct State {
  PyObject* names[N_COUNT];
};

inline State* state(PyObject* m) { return static_cast<State*>(PyModule_GetState(m)); }
// A borrowed reference, good for as long as the module lives; callers must not release it.
inline PyObject* name(PyObject* m, Name n) { return state(m)->names[n]; }

using tv::Ref;

// ------------------------------------------------------------ dtypes

using tv::npycol::column;
using tv::npycol::field_column;
using tv::npycol::mut_field_column;

// Empty for a dtype the kernel does not read. That is not an error and sets no exception: the
// caller decides whether to turn to numpy or to raise.
inline std::optional<ak::Num> num_of(PyArray_Descr* d) { return tv::npycol::type_of(d); }

// Anything but F32 maps to double, so this is meant for float results and factor types, not for
// integer columns.
int typenum_of(ak::Num t) { return t == ak::Num::F32 ? NPY_FLOAT : NPY_DOUBLE; }

// obj as a one-dimensional numeric array in native byte order. `what` names
// the column in the error.
Ref as_vector(PyObject* obj, const char* what) {
  // Accepts any array-like: an existing array comes back as itself with a new reference, a list or
  // other sequence is converted. A null result means a Python error is set.
  Ref arr(PyArray_FROM_O(obj));
  if (!arr) return arr;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr.get());
  if (PyArray_NDIM(a) != 1) {
    PyErr_Format(PyExc_ValueError, "%s must be one-dimensional, not of %d dimensions", what, PyArray_NDIM(a));
    return Ref();
  }
  // The kernel and the memcpy in numpy_ratios read items as raw native bytes, so a swapped array
  // is replaced by a converted copy.
  if (!PyArray_ISNOTSWAPPED(a)) {
    PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(a), NPY_NATIVE);
    if (!native) return Ref();
    // PyArray_FromArray takes over the reference to `native`, hence no release here. If the
    // conversion fails, `arr` becomes null and is returned so, with numpy's error set.
    arr = Ref(PyArray_FromArray(a, native, NPY_ARRAY_ALIGNED));
  }
  return arr;
}

ak::Column column_of(PyObject* arr_obj, ak::Num t) { return column(reinterpret_cast<PyArrayObject*>(arr_obj), t); }

// A one-dimensional array as a column, when its type passes `ok`; nothing,
// with a TypeError of the format `msg` (given the dtype), otherwise.
std::optional<ak::Column> typed_column(PyObject* arr, bool (*ok)(ak::Num), const char* msg) {
  // `msg` must hold exactly one %R, as the dtype is the only argument passed to the format.
  PyArray_Descr* d = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(arr));
  auto t = num_of(d);
  if (!t || !ok(*t)) {
    PyErr_Format(PyExc_TypeError, msg, reinterpret_cast<PyObject*>(d));
    return std::nullopt;
  }
  return column_of(arr, *t);
}

// An exact, case-sensitive match against kPriceFields. A key that is not a text is simply no
// price, without an error.
bool is_price(PyObject* key) {
  if (!PyUnicode_Check(key)) return false;
  for (const char* f : ak::kPriceFields)
    if (PyUnicode_CompareWithASCIIString(key, f) == 0) return true;
  return false;
}

// ------------------------------------------------------------ ratios

// The per-bar ratios in the factor column's type, with their reciprocals
// made on demand, and as numpy arrays for the fallback path.
struct Ratios {
  // Either `numpy` is set and the vectors stay empty, or `numpy` is null and the one vector
  // matching `type` holds a ratio per bar. The inverse vectors stay empty until make_inverse runs.
  ak::Num type = ak::Num::F64;
  std::vector<float> r32, inv32;
  std::vector<double> r64, inv64;
  bool have_inv = false;
  // Factor columns of other float types (half, long double): the ratios as a
  // numpy array of that type, scaled by numpy alone.
  Ref numpy;

  bool native() const { return !numpy; }
  std::size_t size() const {
    if (numpy) return static_cast<std::size_t>(PyArray_DIM(reinterpret_cast<PyArrayObject*>(numpy.get()), 0));
    return type == ak::Num::F32 ? r32.size() : r64.size();
  }

  // Volume is multiplied by reciprocals rather than divided by ratios. They are computed at the
  // first volume field and kept, so a window without volume never pays for them. Only for native
  // ratios: with `numpy` set the vectors are empty and array() does the inversion.
  void make_inverse() {
    if (have_inv) return;
    if (type == ak::Num::F32) {
      inv32 = r32;
      ak::invert(inv32);
    } else {
      inv64 = r64;
      ak::invert(inv64);
    }
    have_inv = true;
  }

  // data(true) is meaningful only after make_inverse; before that it points into an empty vector.
  const void* data(bool inverse) const {
    if (type == ak::Num::F32) return inverse ? inv32.data() : r32.data();
    return inverse ? inv64.data() : r64.data();
  }

  // A new numpy array of the ratios (or of their reciprocals).
  PyObject* array(bool inverse) {
    // The reciprocal is not cached on this path; each call divides anew. Dividing the Python int
    // 1, not a float64 array, leaves the result in the factor's own type, so half factors give
    // half reciprocals.
    if (numpy) {
      if (!inverse) return Py_NewRef(numpy.get());
      Ref one(PyLong_FromLong(1));
      return one ? PyNumber_TrueDivide(one.get(), numpy.get()) : nullptr;
    }
    if (inverse) make_inverse();
    npy_intp n = static_cast<npy_intp>(size());
    PyObject* a = PyArray_SimpleNew(1, &n, typenum_of(type));
    if (!a) return nullptr;
    std::size_t bytes = size() * (type == ak::Num::F32 ? sizeof(float) : sizeof(double));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (bytes) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), data(inverse), bytes);
    return a;
  }
};

// ------------------------------------------------------------ adjust_bars

PyObject* unadjusted(PyObject* bars, PyObject* fields) {
  // The result can be `bars` itself, so a caller that writes into what adjust_bars returns may be
  // writing into its input.
  if (fields == Py_None) return Py_NewRef(bars);
  return PyObject_GetItem(bars, fields);
}

// `bars[field] * ratio` (or times 1 / ratio) as a new array.
PyObject* scaled_field(PyArrayObject* bars, PyObject* key, Ratios& ratios, bool inverse) {
  // `c` is empty for three reasons: the ratios are numpy's, the kernel cannot read the field, or
  // the lookup raised. Only the last stops here; the others fall through to numpy, as does a type
  // pair that `promoted` or `scale_into` turns down. Lengths need no check, since the ratios were
  // built from the datetime field of these same bars.
  if (auto c = ratios.native() ? field_column(bars, key) : std::nullopt) {
    ak::Num r;
    // `r` receives the product's type, which may differ from the field's. A single field is
    // returned as its own array, so it can change type, unlike a field inside a record.
    if (ak::promoted(c->type, ratios.type, r)) {
      if (inverse) ratios.make_inverse();
      npy_intp n = PyArray_DIM(bars, 0);
      Ref out(PyArray_SimpleNew(1, &n, typenum_of(r)));
      if (!out) return nullptr;
      void* dst = PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get()));
      bool done = ratios.type == ak::Num::F32
                      ? ak::scale_into(*c, static_cast<const float*>(ratios.data(inverse)), dst, r)
                      : ak::scale_into(*c, static_cast<const double*>(ratios.data(inverse)), dst, r);
      if (done) return out.release();
    }
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  // Anything else: numpy's own multiplication (and its errors).
  Ref col(PyObject_GetItem(reinterpret_cast<PyObject*>(bars), key));
  if (!col) return nullptr;
  Ref by(ratios.array(inverse));
  if (!by) return nullptr;
  return PyNumber_Multiply(col.get(), by.get());
}

// result[key] *= ratio (or 1 / ratio), in the field's own type.
bool scale_field_in_place(PyArrayObject* result, PyObject* key, Ratios& ratios, bool inverse) {
  // `result` comes from bars[fields], and `fields` may be an index such as a slice, which changes
  // the number of rows. The kernel would then pair rows with the wrong ratios or run past them, so
  // numpy's broadcasting rules decide instead.
  bool same_length = static_cast<std::size_t>(PyArray_DIM(result, 0)) == ratios.size();
  std::optional<ak::MutColumn> c;
  if (same_length && ratios.native()) c = mut_field_column(result, key);
  if (c) {
    // An integer field skips the kernel without an error and reaches numpy's in-place multiply,
    // which refuses to cast a float product back to an integer type.
    if (ak::is_float(c->type)) {
      if (inverse) ratios.make_inverse();
      bool done = ratios.type == ak::Num::F32
                      ? ak::scale_in_place(*c, static_cast<const float*>(ratios.data(inverse)))
                      : ak::scale_in_place(*c, static_cast<const double*>(ratios.data(inverse)));
      if (done) return true;
    }
  } else if (PyErr_Occurred()) {
    return false;
  }
  PyObject* res = reinterpret_cast<PyObject*>(result);
  // The same steps as Python's `result[key] *= by`: fetch the field, multiply in place, store it
  // back. The field keeps its dtype.
  Ref view(PyObject_GetItem(res, key));
  if (!view) return false;
  Ref by(ratios.array(inverse));
  if (!by) return false;
  Ref scaled(PyNumber_InPlaceMultiply(view.get(), by.get()));
  if (!scaled) return false;
  return PyObject_SetItem(res, key, scaled.get()) == 0;
}

// The factor in force on day `d` as numpy holds it (the item of the factor
// column), or the int 1 before the first date; for factor types the kernel
// does not read.
PyObject* factor_object(const ak::Column& dates, PyObject* factors, ak::Key d) {
  // count_le gives how many start dates are on or before `d`, so p - 1 is the row in force. With
  // dates 20200102 and 20200601, day 20200315 gives p = 1 and row 0; 20200601 itself gives p = 2
  // and row 1. The dates must be in ascending order.
  std::size_t p = ak::count_le(dates, d);
  if (p == 0) return PyLong_FromLong(1);
  return PySequence_GetItem(factors, static_cast<Py_ssize_t>(p) - 1);
}

// Per-bar factors in the factor column's own type (1 before the first date),
// divided in place by `base`: numpy's arithmetic for the factor types the
// kernel does not handle.
PyObject* numpy_ratios(const ak::Column& dates, PyArrayObject* factors, const ak::Column& bar_dates, PyObject* base) {
  PyArray_Descr* d = PyArray_DESCR(factors);
  // PyArray_NewFromDescr takes over one reference to the dtype, while `d` is only borrowed from
  // `factors`; without the extra reference the factor array would lose its own.
  Py_INCREF(d);
  npy_intp n = static_cast<npy_intp>(bar_dates.size);
  Ref out(PyArray_NewFromDescr(&PyArray_Type, d, 1, &n, nullptr, nullptr, 0, nullptr));
  if (!out) return nullptr;
  PyArrayObject* o = reinterpret_cast<PyArrayObject*>(out.get());
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  const npy_intp size = PyDataType_ELSIZE(d);
  for (npy_intp i = 0; i < n; ++i) {
    std::size_t p = ak::count_le(dates, ak::key_at(bar_dates, static_cast<std::size_t>(i)));
    // `out` is freshly made and contiguous, so items lie `size` bytes apart. The factor column may
    // be a field inside wider records, so it is read through its stride.
    char* dst = PyArray_BYTES(o) + i * size;
    if (p == 0) {
      // numpy converts the int 1 to the column's type, which a raw byte copy could not do.
      if (PyArray_SETITEM(o, dst, one.get()) < 0) return nullptr;
    } else {
      std::memcpy(dst, PyArray_BYTES(factors) + static_cast<npy_intp>(p - 1) * PyArray_STRIDE(factors, 0),
                  static_cast<std::size_t>(size));
    }
  }
  Ref divided(PyNumber_InPlaceTrueDivide(out.get(), base));
  if (!divided) return nullptr;
  return divided.release();
}

const char* const kAdjustParams[] = {"bars", "ex_factors", "fields", "adjust_type", "adjust_orig"};

// Each bar's ratio is its factor divided by a base. Take factors 1.0 from 20200102 and 2.0 from
// 20200601. For "pre" with origin 20200701 the base is 2.0: a bar of 20200315 gets 1.0 / 2.0 =
// 0.5, so a price of 10 becomes 5 and a volume of 100 becomes 200, while a bar of 20200602 gets
// 1.0. For any other adjust type the base is 1, and those bars get 1.0 and 2.0.
PyObject* adjust_bars(PyObject* m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!tv::bind_args("adjust_bars", kAdjustParams, 5, 5, args, nargs, kwnames, a)) return nullptr;
  PyObject *bars = a[0], *ex_factors = a[1], *fields = a[2], *adjust_type = a[3], *adjust_orig = a[4];

  // Nothing to adjust: no factors (None, or a block without rows) or no bars.
  if (ex_factors == Py_None) return unadjusted(bars, fields);
  // These returns come before any type check, so bars of any kind with a length pass through when
  // there is nothing to adjust. Past this point there is at least one bar, which the reads of the
  // first and last bar below depend on.
  Py_ssize_t nbars = PyObject_Length(bars);
  if (nbars < 0) return nullptr;
  if (nbars == 0) return unadjusted(bars, fields);
  Py_ssize_t nfactors = PyObject_Length(ex_factors);
  if (nfactors < 0) return nullptr;
  if (nfactors == 0) return unadjusted(bars, fields);

  Ref dates_obj(PyObject_GetItem(ex_factors, name(m, N_start_date)));
  if (!dates_obj) return nullptr;
  Ref factors_obj(PyObject_GetItem(ex_factors, name(m, N_ex_cum_factor)));
  if (!factors_obj) return nullptr;
  Ref dates_arr = as_vector(dates_obj.get(), "start_date");
  if (!dates_arr) return nullptr;
  Ref factors_arr = as_vector(factors_obj.get(), "ex_cum_factor");
  if (!factors_arr) return nullptr;
  auto dates_col =
      typed_column(dates_arr.get(), ak::is_integer, "start_date of the ex-cum factors must hold integers, not %R");
  if (!dates_col) return nullptr;
  PyArrayObject* factors_a = reinterpret_cast<PyArrayObject*>(factors_arr.get());
  // Kind 'f' covers every float width, including those the kernel does not read; integers and
  // records are refused.
  if (PyArray_DESCR(factors_a)->kind != 'f') {
    PyErr_Format(PyExc_TypeError, "ex_cum_factor must be a column of floats, not %R",
                 reinterpret_cast<PyObject*>(PyArray_DESCR(factors_a)));
    return nullptr;
  }
  // float32 and float64 factors go through the kernel; others through numpy
  auto factors_type = num_of(PyArray_DESCR(factors_a));
  const ak::Column& dates = *dates_col;
  // The default column is a placeholder: when `factors_type` is empty, the code below goes through
  // `factors_arr` and `factors_a` instead.
  ak::Column factors = factors_type ? column_of(factors_arr.get(), *factors_type) : ak::Column{};
  std::size_t nfactor_rows = static_cast<std::size_t>(PyArray_DIM(factors_a, 0));
  if (dates.size != nfactor_rows) {
    PyErr_Format(PyExc_ValueError, "ex-cum factors hold %zd start dates but %zd factors",
                 static_cast<Py_ssize_t>(dates.size), static_cast<Py_ssize_t>(nfactor_rows));
    return nullptr;
  }
  // The length tested earlier was that of the container. For a dict of two empty columns it is 2,
  // so the empty case has to be caught again here.
  if (dates.size == 0) return unadjusted(bars, fields);

  // Base factor: the one in force on the origin's day for "pre", else 1.
  double base = 1.0;
  Ref base_obj;  // the same, as numpy holds it, for factors numpy scales
  // An exact str is compared directly; any other object, a str subclass included, goes through its
  // own ==, which may raise and then gives -1.
  int pre = PyUnicode_CheckExact(adjust_type) ? PyUnicode_Compare(adjust_type, name(m, N_pre)) == 0
                                              : PyObject_RichCompareBool(adjust_type, name(m, N_pre), Py_EQ);
  if (pre < 0) return nullptr;
  if (pre) {
    PyObject* conv = tv::capi::global(PyModule_GetDict(m), name(m, N_convert_date_to_int));
    if (!conv) return nullptr;
    Ref orig(PyObject_CallOneArg(conv, adjust_orig));
    if (!orig) return nullptr;
    // Takes any integer-like result, numpy integers included, but no float. A negative number
    // fails in the unsigned conversion just below.
    Ref orig_int(PyNumber_Index(orig.get()));
    if (!orig_int) return nullptr;
    unsigned long long orig_dt = PyLong_AsUnsignedLongLong(orig_int.get());
    if (orig_dt == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (factors_type)
      base = ak::factor_for(dates, factors, static_cast<ak::Key>(orig_dt));
    else if (!(base_obj = Ref(factor_object(dates, factors_arr.get(), static_cast<ak::Key>(orig_dt)))))
      return nullptr;
  }
  // Reached with no base object only when the type is not "pre"; the numpy path then divides by
  // 1.0.
  if (!factors_type && !base_obj && !(base_obj = Ref(PyFloat_FromDouble(1.0)))) return nullptr;

  if (!PyArray_Check(bars) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(bars)) != 1 ||
      !PyDataType_HASFIELDS(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(bars)))) {
    PyErr_SetString(PyExc_TypeError, "bars must be a one-dimensional structured array");
    return nullptr;
  }
  PyArrayObject* barr = reinterpret_cast<PyArrayObject*>(bars);
  // Empty without an error set means the field exists in a form the kernel cannot read directly,
  // or is missing; the lookup by name below tells the two apart.
  auto bar_dates = field_column(barr, name(m, N_datetime));
  Ref dt_owner;
  if (!bar_dates) {
    if (PyErr_Occurred()) return nullptr;
    // Missing: numpy's own error. Swapped or odd types: a native copy.
    Ref view(PyObject_GetItem(bars, name(m, N_datetime)));
    if (!view) return nullptr;
    // `dt_owner` is declared outside this block because `bar_dates` goes on reading the converted
    // array until the ratios are made.
    dt_owner = as_vector(view.get(), "datetime");
    if (!dt_owner) return nullptr;
    auto t = num_of(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(dt_owner.get())));
    if (!t) t = ak::Num::Bool;  // rejected just below
    bar_dates = column_of(dt_owner.get(), *t);
  }
  if (!ak::is_integer(bar_dates->type)) {
    PyErr_SetString(PyExc_TypeError, "the datetime field of bars must hold integers");
    return nullptr;
  }

  // Shortcut: the window's two ends already stand at the base.
  Ratios ratios;
  if (factors_type) {
    double first = ak::factor_for(dates, factors, ak::key_at(*bar_dates, 0));
    // Compared before any ratio is computed, so a window already at the base costs two lookups and
    // no allocation. The last bar is looked up only if the first one matches.
    if (first == base) {
      double last = ak::factor_for(dates, factors, ak::key_at(*bar_dates, bar_dates->size - 1));
      if (last == base) return unadjusted(bars, fields);
    }
    ratios.type = factors.type;
    if (factors.type == ak::Num::F32)
      ak::ratios_f32(dates, factors, *bar_dates, base, ratios.r32);
    else
      ak::ratios_f64(dates, factors, *bar_dates, base, ratios.r64);
  } else {
    int same = 1;
    // Stops at the first end that differs (0) or whose comparison raises (-1), and the two tests
    // after the loop tell these apart. Only a 1 from both ends leaves the window unadjusted.
    for (std::size_t i : {std::size_t{0}, bar_dates->size - 1}) {
      Ref f(factor_object(dates, factors_arr.get(), ak::key_at(*bar_dates, i)));
      if (!f) return nullptr;
      same = PyObject_RichCompareBool(f.get(), base_obj.get(), Py_EQ);
      if (same <= 0) break;
    }
    if (same < 0) return nullptr;
    if (same) return unadjusted(bars, fields);
    ratios.numpy = Ref(numpy_ratios(dates, factors_a, *bar_dates, base_obj.get()));
    if (!ratios.numpy) return nullptr;
  }

  // A single name gives a plain array rather than records. A field that is neither price nor
  // volume comes back as numpy's own bars[field], a view into the input.
  if (PyUnicode_Check(fields)) {
    if (is_price(fields)) return scaled_field(barr, fields, ratios, false);
    int vol = PyUnicode_Compare(fields, name(m, N_volume)) == 0;
    if (vol) return scaled_field(barr, fields, ratios, true);
    return PyObject_GetItem(bars, fields);
  }

  Ref source;
  if (fields == Py_None) {
    source = Ref(Py_NewRef(bars));
  } else {
    source = Ref(PyObject_GetItem(bars, fields));
    if (!source) return nullptr;
    if (!PyArray_Check(source.get())) {
      PyErr_SetString(PyExc_TypeError, "bars indexed by a list of fields must give an array");
      return nullptr;
    }
  }
  // The scaling below writes in place, and `source` is either `bars` itself or a selection that
  // numpy may return as a view of it. Without the copy the caller's window would be scaled too,
  // and again on the next call.
  Ref result(tv::npywin::copy_records(reinterpret_cast<PyArrayObject*>(source.get())));
  if (!result) return nullptr;
  PyArrayObject* rarr = reinterpret_cast<PyArrayObject*>(result.get());
  PyObject* names = PyDataType_NAMES(PyArray_DESCR(rarr));
  // An array without named fields has nothing to pick out for scaling, so it is returned as it is.
  if (!names || !PyTuple_Check(names)) return result.release();
  if (PyArray_NDIM(rarr) != 1) {
    PyErr_SetString(PyExc_TypeError, "bars must be a one-dimensional structured array");
    return nullptr;
  }
  Ref names_ref(Py_NewRef(names));  // the tuple outlives any dtype change below
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* key = PyTuple_GET_ITEM(names, i);
    // Price and volume exclude each other, so `vol` can serve directly as the `inverse` flag.
    // Other fields, such as datetime, keep their copied values.
    bool price = is_price(key);
    bool vol = !price && PyUnicode_Check(key) && PyUnicode_Compare(key, name(m, N_volume)) == 0;
    if ((price || vol) && !scale_field_in_place(rarr, key, ratios, vol)) return nullptr;
  }
  return result.release();
}

// ------------------------------------------------------------ _factor_for_date

bool key_of(PyObject* d, ak::Key& out) {
  // Values that fit a signed 64-bit integer are taken as they are, negatives included. Larger ones
  // are read as unsigned and cast to Key, so 2^63 is accepted while 2^64 raises OverflowError. A
  // value below -2^63 also ends in the unsigned conversion and raises there.
  Ref i(PyNumber_Index(d));
  if (!i) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    out = v;
    return true;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(i.get());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<ak::Key>(u);
  return true;
}

const char* const kFactorParams[] = {"dates", "factors", "d"};

// The answer is an item of the caller's own `factors`, never a converted number. With dates [10,
// 20, 30] and factors [1.5, 2.0, 3.0], day 5 gives the int 1, day 20 gives count 2 and so item 1,
// 2.0, and day 35 gives the last item, 3.0.
PyObject* factor_for_date(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!tv::bind_args("_factor_for_date", kFactorParams, 3, 3, args, nargs, kwnames, a)) return nullptr;
  PyObject *dates_obj = a[0], *factors_obj = a[1];
  Ref dates_arr = as_vector(dates_obj, "dates");
  if (!dates_arr) return nullptr;
  // no dates: the sequence's own error for dates[0], whatever its type
  if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(dates_arr.get()), 0) == 0) return PySequence_GetItem(dates_obj, 0);
  auto dates_col = typed_column(dates_arr.get(), ak::is_integer, "dates must hold integers, not %R");
  if (!dates_col) return nullptr;
  const ak::Column& dates = *dates_col;
  ak::Key d;
  if (!key_of(a[2], d)) return nullptr;
  if (d < ak::key_at(dates, 0)) return PyLong_FromLong(1);
  // Past the last date the last factor is taken by position from the end, so the lengths of the
  // two sequences are not compared.
  if (d > ak::key_at(dates, dates.size - 1)) return PySequence_GetItem(factors_obj, -1);
  return PySequence_GetItem(factors_obj, static_cast<Py_ssize_t>(ak::count_le(dates, d)) - 1);
}

// ------------------------------------------------------------ module

#define TV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// The function object keeps a pointer to this definition, so it must have static storage. The
// first docstring line, closed by "--" and a blank line, is what Python parses as the signature
// for inspect and help.
PyMethodDef kAdjustBars = {"adjust_bars", TV_FASTCALL(adjust_bars), METH_FASTCALL | METH_KEYWORDS,
                           "adjust_bars(bars, ex_factors, fields, adjust_type, adjust_orig)\n--\n\n"
                           "The window `bars` with prices times the ex-cum factor ratio and volume divided by it;\n"
                           "unadjusted (the same object, or bars[fields]) when no factor changes it."};
PyMethodDef kFactorForDate = {
    "_factor_for_date", TV_FASTCALL(factor_for_date), METH_FASTCALL | METH_KEYWORDS,
    "_factor_for_date(dates, factors, d)\n--\n\nThe factor in force on day d; 1 before the first date."};

using tv::capi::add_object;
using tv::capi::import_attr;

// The names come first, because the field sets below and every later call read them from the
// state. A failure returns -1 with the error set and leaves the module half filled; PyInit_adjust
// then drops it.
int exec_module(PyObject* m) {
  State* st = state(m);
  for (int i = 0; i < N_COUNT; ++i) {
    st->names[i] = PyUnicode_InternFromString(kNames[i]);
    if (!st->names[i]) return -1;
  }
  if (!add_object(m, "bisect_right", import_attr("bisect", "bisect_right"))) return -1;
  if (!add_object(m, "np", PyImport_ImportModule("numpy"))) return -1;
  // adjust_bars looks this up in the module's dict on each "pre" call, so replacing the module
  // attribute changes the conversion it uses.
  if (!add_object(m, "convert_date_to_int", import_attr("talvery.utils.nuvaret", "convert_date_to_int"))) return -1;

  // Built from the same kPriceFields that is_price reads. The sets are for Python callers:
  // changing them at run time does not change which fields get scaled.
  Ref prices(PySet_New(nullptr));
  if (!prices) return -1;
  for (const char* f : ak::kPriceFields) {
    Ref s(PyUnicode_InternFromString(f));
    if (!s || PySet_Add(prices.get(), s.get()) < 0) return -1;
  }
  Ref all(PySet_New(prices.get()));
  if (!all || PySet_Add(all.get(), st->names[N_volume]) < 0) return -1;
  if (!add_object(m, "PRICE_FIELDS", prices.release())) return -1;
  if (!add_object(m, "FIELDS_REQUIRE_ADJUSTMENT", all.release())) return -1;

  Ref modname(PyUnicode_FromString(kModuleName));
  if (!modname) return -1;
  // Passing `m` as the bound object is what hands adjust_bars its module as first argument, and
  // through it the state; _factor_for_date receives it too but ignores it.
  if (!add_object(m, "_factor_for_date", PyCFunction_NewEx(&kFactorForDate, m, modname.get()))) return -1;
  if (!add_object(m, "adjust_bars", PyCFunction_NewEx(&kAdjustBars, m, modname.get()))) return -1;
  return 0;
}

int traverse(PyObject* m, visitproc visit, void* arg) {
  State* st = state(m);
  if (st)
    for (PyObject* o : st->names) Py_VISIT(o);
  return 0;
}

int clear(PyObject* m) {
  State* st = state(m);
  // Py_CLEAR sets each slot to null before releasing it, so free_module can run this again after
  // the garbage collector has done so without releasing a name twice.
  if (st)
    for (PyObject*& o : st->names) Py_CLEAR(o);
  return 0;
}

void free_module(void* m) { clear(static_cast<PyObject*>(m)); }

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "adjust",
    "Price adjustment of day-bar windows by ex-cum factors.",
    sizeof(State),
    nullptr,
    nullptr,
    traverse,
    clear,
    free_module,
};

}  // namespace

PyMODINIT_FUNC PyInit_adjust(void) {
  // Loads numpy's C function table, without which any PyArray call would crash. On failure the
  // macro itself returns null from this function.
  import_array();
  PyObject* m = PyModule_Create(&kModuleDef);
  if (!m) return nullptr;
  State* st = state(m);
  // If exec_module stops partway, releasing the module runs clear over all the slots; those not
  // yet filled must be null for it to skip them.
  for (PyObject*& o : st->names) o = nullptr;
  if (exec_module(m) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
