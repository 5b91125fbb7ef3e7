// talvery.utils.risk: the return and risk metrics of a run.
//
// `Risk` is a heap type whose only base is `object`. Its fields are ordinary
// instance attributes in its __dict__, in the order the constructor sets them,
// and its twenty metrics are `property` objects without setters that cache in
// those fields: a field that is not None is returned as it is.
//
// The arithmetic is in src/kernels/risk_metrics.*: the series are converted once to
// contiguous float64 arrays; the constructor's pass over them also yields the
// first moments, one more pass gives every second moment and alpha takes a
// third, and the drawdown's sequential scan rides along with those passes.
// The pass results are kept beside the fields as long as the fields still
// hold the series they came from: a field replaced by another series is
// converted anew, and a series released by all() makes a metric that still
// needs it raise TypeError naming the released series.
//
// Metric values are numpy float64 scalars where numpy computes them and Python
// floats where the formulas store a constant (0.0 or np.nan).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "toolkit/pycompat.hpp"
#include "kernels/risk_metrics.hpp"
#include "toolkit/capi_module.hpp"
#include "toolkit/npy_fpe.hpp"
#include "toolkit/pycompat.hpp"

namespace {

namespace rk = tv::risk;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// numpy's own elementwise loops (toolkit/npy_fpe), so that log1p, exp and
// expm1 give numpy's bits and status flags.

namespace fpe = tv::npyfpe;

struct NumpyMath {
  fpe::UnaryLoop log1p, exp, expm1;
};
NumpyMath g_loops;
rk::VecMath g_math = rk::default_math();

template <fpe::UnaryLoop NumpyMath::* L>
void call_loop(const double* in, double* out, std::size_t n, void*) {
  (g_loops.*L).run(in, out, n);
}

// Uses numpy's loops when all three are found and agree with libm on a probe
// (a guard against a layout this code does not know); <cmath> otherwise.
void init_math(PyObject* numpy) {
  NumpyMath m;
  if (!m.log1p.find(numpy, "log1p") || !m.exp.find(numpy, "exp") || !m.expm1.find(numpy, "expm1")) return;
  g_loops = m;
  rk::VecMath candidate{call_loop<&NumpyMath::log1p>, call_loop<&NumpyMath::exp>, call_loop<&NumpyMath::expm1>,
                        nullptr};
  const double probe[4] = {0.0125, -0.5, 3.0, 1e-9};
  struct Check {
    rk::VecFn f;
    double (*ref)(double);
  };
  const Check checks[3] = {{candidate.log1p, [](double x) { return std::log1p(x); }},
                           {candidate.exp, [](double x) { return std::exp(x); }},
                           {candidate.expm1, [](double x) { return std::expm1(x); }}};
  for (const Check& c : checks) {
    double out[4];
    c.f(probe, out, 4, nullptr);
    for (int i = 0; i < 4; ++i) {
      const double want = c.ref(probe[i]);
      if (!(std::fabs(out[i] - want) <= 1e-14 * std::fabs(want))) return;
    }
  }
  for (fpe::UnaryLoop* l : {&g_loops.log1p, &g_loops.exp, &g_loops.expm1}) l->take();
  g_math = candidate;
}

// Each call into a Risk object from Python has its own number; a series copy
// compared with its field during a call needs no new look in that call. A
// report may run Python code (a warning hook could change a series), so it
// starts a new number as well.
std::uint64_t g_call = 1;

bool give_fpe(const char* name, int flags) {
  if (flags == 0) return true;
  ++g_call;
  return fpe::report(name, flags);
}

// The flags a numpy loop raised since they were last taken.
int take_fpe(fpe::UnaryLoop NumpyMath::* loop) { return (g_loops.*loop).take(); }
bool give_loop_fpe(fpe::UnaryLoop NumpyMath::* loop, const char* name) { return give_fpe(name, take_fpe(loop)); }

enum class ScalarOp { kDivide, kMultiply, kPower };

bool scalar_op(ScalarOp op, double a, double b, double* out) {
  int raised = 0;
  bool ok;
  switch (op) {
    case ScalarOp::kDivide: ok = fpe::divide(a, b, out, &raised); break;
    case ScalarOp::kMultiply: ok = fpe::multiply(a, b, out, &raised); break;
    default: ok = fpe::power(a, b, out, &raised); break;
  }
  if (raised) ++g_call;  // the report may have run Python code
  return ok;
}
bool sdiv(double a, double b, double* out) { return scalar_op(ScalarOp::kDivide, a, b, out); }
bool smul(double a, double b, double* out) { return scalar_op(ScalarOp::kMultiply, a, b, out); }

// ---------------------------------------------------------------------------
// Fields and properties.

enum Field {
  F_PORTFOLIO,
  F_BENCHMARK,
  F_RISK_FREE_RATE,
  F_ANNUAL_FACTOR,
  F_DAILY_RISK_FREE_RATE,
  F_ALPHA,
  F_BETA,
  F_SHARPE,
  F_RETURN,
  F_ANNUAL_RETURN,
  F_BENCHMARK_RETURN,
  F_BENCHMARK_ANNUAL_RETURN,
  F_MAX_DRAWDOWN,
  F_VOLATILITY,
  F_ANNUAL_VOLATILITY,
  F_BENCHMARK_VOLATILITY,
  F_BENCHMARK_ANNUAL_VOLATILITY,
  F_INFORMATION_RATIO,
  F_SORTINO,
  F_TRACKING_ERROR,
  F_ANNUAL_TRACKING_ERROR,
  F_DOWNSIDE_RISK,
  F_ANNUAL_DOWNSIDE_RISK,
  F_CALMAR,
  F_AVG_EXCESS_RETURN,
  F_AVG_TRACKING_RETURN,  // not created by the constructor
  F_COUNT
};

// clang-format off
const char* const kFieldNames[F_COUNT] = {
    "_portfolio",        "_benchmark",         "_risk_free_rate",
    "_annual_factor",    "_daily_risk_free_rate", "_alpha",
    "_beta",             "_sharpe",            "_return",
    "_annual_return",    "_benchmark_return",  "_benchmark_annual_return",
    "_max_drawdown",     "_volatility",        "_annual_volatility",
    "_benchmark_volatility", "_benchmark_annual_volatility", "_information_ratio",
    "_sortino",          "_tracking_error",    "_annual_tracking_error",
    "_downside_risk",    "_annual_downside_risk", "_calmar",
    "_avg_excess_return", "_avg_tracking_return",
};
// clang-format on

enum Prop {
  P_RETURN_RATE,
  P_ANNUAL_RETURN,
  P_BENCHMARK_RETURN,
  P_BENCHMARK_ANNUAL_RETURN,
  P_ALPHA,
  P_BETA,
  P_AVG_EXCESS_RETURN,
  P_VOLATILITY,
  P_ANNUAL_VOLATILITY,
  P_BENCHMARK_VOLATILITY,
  P_BENCHMARK_ANNUAL_VOLATILITY,
  P_MAX_DRAWDOWN,
  P_TRACKING_ERROR,
  P_ANNUAL_TRACKING_ERROR,
  P_INFORMATION_RATIO,
  P_SHARPE,
  P_DOWNSIDE_RISK,
  P_ANNUAL_DOWNSIDE_RISK,
  P_SORTINO,
  P_CALMAR,
  P_COUNT
};

// clang-format off
const char* const kPropNames[P_COUNT] = {
    "return_rate",          "annual_return",        "benchmark_return",      "benchmark_annual_return",
    "alpha",                "beta",                 "avg_excess_return",     "volatility",
    "annual_volatility",    "benchmark_volatility", "benchmark_annual_volatility", "max_drawdown",
    "tracking_error",       "annual_tracking_error", "information_ratio",    "sharpe",
    "downside_risk",        "annual_downside_risk", "sortino",               "calmar",
};
// clang-format on

// The fifteen keys of all(), in order, with the property each reads.
struct AllEntry {
  const char* key;
  Prop prop;
};
const AllEntry kAll[15] = {
    {"return", P_RETURN_RATE},
    {"annual_return", P_ANNUAL_RETURN},
    {"benchmark_return", P_BENCHMARK_RETURN},
    {"benchmark_annual_return", P_BENCHMARK_ANNUAL_RETURN},
    {"alpha", P_ALPHA},
    {"beta", P_BETA},
    {"sharpe", P_SHARPE},
    {"max_drawdown", P_MAX_DRAWDOWN},
    {"volatility", P_VOLATILITY},
    {"annual_volatility", P_ANNUAL_VOLATILITY},
    {"information_ratio", P_INFORMATION_RATIO},
    {"downside_risk", P_DOWNSIDE_RISK},
    {"sortino", P_SORTINO},
    {"tracking_error", P_TRACKING_ERROR},
    {"calmar", P_CALMAR},
};

enum Calc { C_VOLATILITY, C_BENCHMARK_VOLATILITY, C_TRACKING_ERROR, C_DOWNSIDE_RISK, C_COUNT };
const char* const kCalcNames[C_COUNT] = {"_calc_volatility", "_calc_benchmark_volatility", "_calc_tracking_error",
                                         "_calc_downside_risk"};

// The module's Python objects live in its state, released with it.
struct ModState {
  PyObject* field[F_COUNT];  // interned names
  PyObject* prop[P_COUNT];
  PyObject* all_key[15];
  PyObject* calc[C_COUNT];
  PyObject* module_dict;  // read for ANNUALIZATION_FACTORS
  PyObject* str_daily;    // DAILY, the default period
  PyObject* int_365;
  PyObject* str_table;  // "ANNUALIZATION_FACTORS"
  PyObject* risk_type;
  PyObject* dict_template;  // the constructor's fields, all None, in order
  PyObject* all_template;   // the fifteen keys of all(), in order
};
ModState* g_ms = nullptr;  // the state of the loaded module; null once it is freed

PyTypeObject* risk_type() { return reinterpret_cast<PyTypeObject*>(g_ms->risk_type); }

// Entry points check this first: after the module is freed nothing can run.
bool module_alive() {
  if (g_ms && g_ms->risk_type) return true;
  PyErr_SetString(PyExc_RuntimeError, "talvery.utils.risk has been unloaded");
  return false;
}

// ---------------------------------------------------------------------------
// The object.

// Buffers of doubles for the series copies and the log1p values, kept for
// reuse after a state is freed: Risk objects over series of one length are
// built again and again, and fresh pages for every copy cost more than the
// copying itself. A few buffers are kept (under the GIL), none larger than
// kMaxKept doubles.
namespace buffers {

struct Kept {
  double* data = nullptr;
  std::size_t size = 0;
};
constexpr std::size_t kKept = 6;
constexpr std::size_t kMaxKept = std::size_t(1) << 21;  // doubles: 16 MiB
Kept g_kept[kKept];

void give_back(double* d, std::size_t n) {
  if (n <= kMaxKept) {
    Kept* smallest = &g_kept[0];
    for (Kept& k : g_kept) {
      if (!k.data) {
        k = {d, n};
        return;
      }
      if (k.size < smallest->size) smallest = &k;
    }
    if (smallest->size < n) {  // all kept: the smallest makes room
      delete[] smallest->data;
      *smallest = {d, n};
      return;
    }
  }
  delete[] d;
}

struct Free {
  std::size_t size = 0;
  void operator()(double* d) const { give_back(d, size); }
};
using Ptr = std::unique_ptr<double[], Free>;

// Room for n doubles (at least one), a kept buffer when one fits.
Ptr take(std::size_t n) {
  if (n == 0) n = 1;
  for (Kept& k : g_kept) {
    if (k.data && k.size >= n && k.size <= 2 * n) {
      Ptr out(k.data, Free{k.size});
      k = Kept{};
      return out;
    }
  }
  return Ptr(new double[n], Free{n});
}

}  // namespace buffers

// Pass results over copies of one pair of series. The kernels read only the
// copies, so no caller action on a series (an in-place change, a resize that
// frees its buffer) can reach memory under the object. A copy is compared
// with its series at the first use in each call (a memcmp for a float64
// array, a conversion for anything else): a series changed in place since
// makes a fresh state, so that a metric reads the series as it is when it is
// first computed, as Python would.
struct SeriesState {
  PyObject* src_p = nullptr;  // the field objects the copies came from (strong),
  PyObject* src_b = nullptr;  // or null where the other series stood in for one
  buffers::Ptr own_p, own_b;
  const double* p = nullptr;  // own_p or own_b
  const double* b = nullptr;
  std::size_t n = 0;
  std::uint64_t checked_p = 0, checked_b = 0;  // the call in which each copy was last compared (g_call)
  double rf = 0;                               // per-period risk-free rate of the first pass
  bool rf_ok = false;                          // whether first.sum_excess used a real rate
  rk::FirstPass first;
  buffers::Ptr lp;                           // log1p(p) of the first pass, for the drawdown
  std::unique_ptr<rk::DrawdownChain> chain;  // carried along by the passes
  bool have_second = false;
  rk::SecondPass second;
  double second_rf = 0, second_avg = 0;  // what second.ss_excess was taken with

  SeriesState() = default;
  SeriesState(const SeriesState&) = delete;
  SeriesState& operator=(const SeriesState&) = delete;
  ~SeriesState() {
    Py_XDECREF(src_p);
    Py_XDECREF(src_b);
  }
  void run_first(double rate, bool ok) {
    rf = ok ? rate : kNaN;
    rf_ok = ok;
    if (!lp && n) lp = buffers::take(n);
    chain.reset(new rk::DrawdownChain(lp.get(), n));
    first = rk::first_pass(p, b, n, rf, g_math, lp.get(), chain.get(), rk::kChainShareFirst);
    have_second = false;
  }
  void ensure_second() {
    if (have_second) return;
    const double dn = static_cast<double>(n);
    const double avg = first.sum_excess / dn;
    const rk::Centers c{first.sum_p / dn, first.sum_b / dn, first.sum_active / dn, rf, avg};
    second = rk::second_pass(p, b, n, c, chain.get(), rk::kChainShareSecond);
    second_rf = rf;
    second_avg = avg;
    have_second = true;
  }
  // The signed drawdown; the chain has been carried by the passes so far.
  double drawdown() {
    const double d = chain->result(g_math);
    lp.reset();
    return d;
  }
};

using StatePtr = std::shared_ptr<SeriesState>;

// The fields read during one call into a Risk object, each looked up once:
// strong references, released when the call returns. Only the exact type uses
// it: its metric code calls no Python code of the object's, so a field can only
// change through its own stores, which update the cache. (A series' own
// __len__ or __array__, or a warning filter, changing a field meanwhile would
// leave the call with the field's earlier value, never a dangling one.)
struct FieldCache {
  PyObject* v[F_COUNT] = {};
};

struct RiskObject {
  PyObject_HEAD
  PyObject* dict;
  PyObject* weakrefs;
  StatePtr st;        // constructed by risk_new; a metric holds its own reference while it uses it
  FieldCache* cache;  // during a call, or null
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

PyObject* new_f64(double v) {
  PyObject* o = PyArrayScalar_New(Double);
  if (o) PyArrayScalar_ASSIGN(o, Double, v);
  return o;
}

// The instance dict. A new one is a copy of a template that holds the
// constructor's fields in their order (all None), so that filling it in never
// grows it.

PyObject* instance_dict(RiskObject* self) {
  if (!self->dict) self->dict = g_ms->dict_template ? PyDict_Copy(g_ms->dict_template) : PyDict_New();
  return self->dict;
}

// Borrowed field value; AttributeError when the field does not exist.
PyObject* field(RiskObject* self, Field f) {
  FieldCache* cache = self->cache;
  if (cache && cache->v[f]) return cache->v[f];
  PyObject* d = self->dict;
  PyObject* v = d ? PyDict_GetItemWithError(d, g_ms->field[f]) : nullptr;
  if (!v) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                   kFieldNames[f]);
    return nullptr;
  }
  if (cache) {
    Py_INCREF(v);
    cache->v[f] = v;
  }
  return v;
}

// Notes a value just stored in the dict.
void cache_stored(RiskObject* self, Field f, PyObject* v) {
  if (FieldCache* cache = self->cache) {
    Py_INCREF(v);
    Py_XSETREF(cache->v[f], v);
  }
}

// Scope of a call on the exact type: the field cache lives as long as it.
class CacheScope {
 public:
  explicit CacheScope(RiskObject* self) : self_(self) {
    if (self->cache == nullptr && Py_TYPE(self) == risk_type()) self->cache = &cache_;
  }
  ~CacheScope() {
    if (self_->cache != &cache_) return;
    self_->cache = nullptr;
    for (PyObject*& v : cache_.v) Py_CLEAR(v);
  }

 private:
  RiskObject* self_;
  FieldCache cache_;
};

// Stores `v` (a new reference, consumed; null passes an error on).
bool set_field(RiskObject* self, Field f, PyObject* v) {
  if (!v) return false;
  PyObject* d = instance_dict(self);
  const int rc = d ? PyDict_SetItem(d, g_ms->field[f], v) : -1;
  if (rc == 0) cache_stored(self, f, v);
  Py_DECREF(v);
  return rc == 0;
}
bool set_f64(RiskObject* self, Field f, double v) { return set_field(self, f, new_f64(v)); }

PyObject* field_new_ref(RiskObject* self, Field f) {
  PyObject* v = field(self, f);
  Py_XINCREF(v);
  return v;
}

// float(o), with integers too large for a double going to +-inf instead of
// raising OverflowError.
bool as_double(PyObject* o, double* out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyLong_Check(o) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      const int sign = PyObject_RichCompareBool(o, Py_False, Py_LT);
      if (sign < 0) return false;
      *out = sign ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  *out = v;
  return true;
}

bool field_double(RiskObject* self, Field f, double* out) {
  PyObject* v = field(self, f);
  return v && as_double(v, out);
}

// len() of a series field, as the length guards take it; a series compared
// with its copy in this call has the copy's length.
Py_ssize_t field_len(RiskObject* self, Field f) {
  PyObject* v = field(self, f);
  if (!v) return -1;
  if (const SeriesState* st = self->st.get()) {
    const bool p = f == F_PORTFOLIO;
    if (v == (p ? st->src_p : st->src_b) && (p ? st->checked_p : st->checked_b) == g_call)
      return static_cast<Py_ssize_t>(st->n);
  }
  return PyObject_Length(v);
}

// ---------------------------------------------------------------------------
// Conversion of a series to a contiguous float64 array.

const char* series_name(Field f) { return f == F_PORTFOLIO ? "daily_returns" : "benchmark_daily_returns"; }

// Whether obj is a numpy.ma.MaskedArray (numpy.ma is not imported for it).
int is_masked_array(PyObject* obj) {
  PyObject* ma_name = PyUnicode_FromString("numpy.ma");
  if (!ma_name) return -1;
  PyObject* ma = PyImport_GetModule(ma_name);
  Py_DECREF(ma_name);
  if (!ma) return PyErr_Occurred() ? -1 : 0;
  PyObject* cls = PyObject_GetAttrString(ma, "MaskedArray");
  Py_DECREF(ma);
  if (!cls) {
    PyErr_Clear();
    return 0;
  }
  const int r = PyObject_IsInstance(obj, cls);
  Py_DECREF(cls);
  return r;
}

PyObject* to_float64(PyObject* obj, Field f) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError,
                 "Risk: %s is None (the series are released by all()); a metric not computed before cannot be "
                 "computed now",
                 series_name(f));
    return nullptr;
  }
  // A masked array's hidden values are no returns: its masked periods read NaN.
  PyObject* filled = nullptr;
  if (PyArray_Check(obj) && !PyArray_CheckExact(obj)) {
    const int masked = is_masked_array(obj);
    if (masked < 0) return nullptr;
    const char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj))->kind;
    if (masked && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f')) {
      PyObject* as_float = PyObject_CallMethod(obj, "astype", "s", "float64");
      if (!as_float) return nullptr;
      filled = PyObject_CallMethod(as_float, "filled", "d", kNaN);
      Py_DECREF(as_float);
      if (!filled) return nullptr;
      obj = filled;
    }
  }
  // The usual case: a one-dimensional, aligned, native float64 array.
  if (PyArray_Check(obj)) {
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a)) {
      if (filled) return filled;
      Py_INCREF(obj);
      return obj;
    }
  }
  PyObject* arr = PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr);  // np.asarray(obj)
  Py_XDECREF(filled);                                               // arr holds it, or its data
  if (!arr) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  const char kind = PyArray_DESCR(a)->kind;
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    PyObject* dt = PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a)));
    PyErr_Format(PyExc_TypeError, "Risk: %s must be a series of real numbers, got %.200s of dtype %S", series_name(f),
                 Py_TYPE(obj)->tp_name, dt ? dt : Py_None);
    Py_XDECREF(dt);
    Py_DECREF(arr);
    return nullptr;
  }
  if (PyArray_NDIM(a) != 1) {
    if (PyArray_NDIM(a) == 0)
      PyErr_Format(PyExc_TypeError, "Risk: %s must be a series of returns, not a scalar", series_name(f));
    else
      PyErr_Format(PyExc_ValueError, "Risk: %s must be one-dimensional, got %d dimensions", series_name(f),
                   PyArray_NDIM(a));
    Py_DECREF(arr);
    return nullptr;
  }
  PyObject* out =
      PyArray_FromAny(arr, PyArray_DescrFromType(NPY_DOUBLE), 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr);
  Py_DECREF(arr);
  return out;
}

// The values of a contiguous float64 array, copied.
buffers::Ptr copy_of(PyObject* arr) {
  auto* a = reinterpret_cast<PyArrayObject*>(arr);
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(a, 0));
  buffers::Ptr out = buffers::take(n);
  if (n) std::memcpy(out.get(), PyArray_DATA(a), n * sizeof(double));
  return out;
}

// A series state over the current fields. Both series are converted; one that
// is not needed and cannot be used is replaced by the other, which fills in for
// the sums nobody reads.
StatePtr build_state(PyObject* P, PyObject* B, bool need_p, bool need_b, bool rf_ok, double rf) {
  PyObject* ap = nullptr;
  PyObject* ab = nullptr;
  if (need_p) {
    if (!(ap = to_float64(P, F_PORTFOLIO))) return nullptr;
  } else if (!(ap = to_float64(P, F_PORTFOLIO))) {
    PyErr_Clear();
  }
  if (need_b) {
    if (!(ab = to_float64(B, F_BENCHMARK))) {
      Py_XDECREF(ap);
      return nullptr;
    }
  } else if (!(ab = to_float64(B, F_BENCHMARK))) {
    PyErr_Clear();
  }
  if (ap && ab && PyArray_DIM((PyArrayObject*)ap, 0) != PyArray_DIM((PyArrayObject*)ab, 0)) {
    if (need_p && need_b) {
      // numpy's own operations on the pair (np.vstack, p - b) refuse it with ValueError
      PyErr_Format(PyExc_ValueError, "Risk: the series have different lengths (%zd and %zd)",
                   (Py_ssize_t)PyArray_DIM((PyArrayObject*)ap, 0), (Py_ssize_t)PyArray_DIM((PyArrayObject*)ab, 0));
      Py_DECREF(ap);
      Py_DECREF(ab);
      return nullptr;
    }
    if (need_p)
      Py_CLEAR(ab);
    else
      Py_CLEAR(ap);
  }
  auto st = std::make_shared<SeriesState>();
  if (ap) {
    st->src_p = Py_NewRef(P);
    st->own_p = copy_of(ap);
    st->n = static_cast<std::size_t>(PyArray_DIM((PyArrayObject*)ap, 0));
  }
  if (ab) {
    st->src_b = Py_NewRef(B);
    st->own_b = copy_of(ab);
    st->n = static_cast<std::size_t>(PyArray_DIM((PyArrayObject*)ab, 0));
  }
  Py_XDECREF(ap);
  Py_XDECREF(ab);
  st->p = st->own_p ? st->own_p.get() : st->own_b.get();
  st->b = st->own_b ? st->own_b.get() : st->own_p.get();
  if (!st->p) {  // neither series could be read, and neither is needed
    static const double none[1] = {0.0};
    st->p = st->b = none;
    st->n = 0;
  }
  st->checked_p = st->checked_b = g_call;
  st->run_first(rf, rf_ok);
  return st;
}

// Whether the series `src` still holds the copy's values: 1 yes, 0 no (it
// was changed in place, or resized), -1 with an exception set.
int holds_copy(PyObject* src, Field f, const double* copy, std::size_t n) {
  PyObject* now = to_float64(src, f);
  if (!now) return -1;
  auto* a = reinterpret_cast<PyArrayObject*>(now);
  const int same = static_cast<std::size_t>(PyArray_DIM(a, 0)) == n &&
                   (n == 0 || std::memcmp(PyArray_DATA(a), copy, n * sizeof(double)) == 0);
  Py_DECREF(now);
  return same;
}

// 1 when the needed series still hold the state's copies (each compared once
// per call), 0 when one changed, -1 with an exception set.
int copies_current(SeriesState* st, bool need_p, bool need_b) {
  if (need_p && st->checked_p != g_call) {
    const int same = holds_copy(st->src_p, F_PORTFOLIO, st->own_p.get(), st->n);
    if (same <= 0) return same;
    st->checked_p = g_call;
  }
  if (need_b && st->checked_b != g_call) {
    const int same = holds_copy(st->src_b, F_BENCHMARK, st->own_b.get(), st->n);
    if (same <= 0) return same;
    st->checked_b = g_call;
  }
  return 1;
}

// The series state for a metric that reads the strategy series (need_p), the
// benchmark (need_b) and the per-period risk-free rate (need_rf, given in rf).
// The caller keeps the returned reference while it reads the state: a call
// made meanwhile (a series' __array__, a warning hook) may replace self->st.
StatePtr acquire(RiskObject* self, bool need_p, bool need_b, bool need_rf, double rf = 0) {
  StatePtr st = self->st;
  PyObject* P = nullptr;
  PyObject* B = nullptr;
  if (need_p && !(P = field(self, F_PORTFOLIO))) return nullptr;
  if (need_b && !(B = field(self, F_BENCHMARK))) return nullptr;
  if (st && (!need_p || (st->src_p && st->src_p == P)) && (!need_b || (st->src_b && st->src_b == B))) {
    const int current = copies_current(st.get(), need_p, need_b);
    if (current < 0) return nullptr;
    if (current) {
      if (need_rf && !(st->rf_ok && same_bits(st->rf, rf))) st->run_first(rf, true);
      return st;
    }
  }
  // The fields hold other series than the state's, or changed ones: convert
  // them anew. A series not needed may be anything, even missing.
  if (!P && !(P = field(self, F_PORTFOLIO))) {
    PyErr_Clear();
    P = Py_None;
  }
  if (!B && !(B = field(self, F_BENCHMARK))) {
    PyErr_Clear();
    B = Py_None;
  }
  bool rf_ok = need_rf;
  if (!need_rf) {
    rf_ok = field_double(self, F_DAILY_RISK_FREE_RATE, &rf);
    if (!rf_ok) PyErr_Clear();
  }
  StatePtr fresh = build_state(P, B, need_p, need_b, rf_ok, rf);
  if (!fresh) return nullptr;
  self->st = fresh;
  return fresh;
}

// F ** 0.5 for the annualisations, remembered for the last F (under the GIL).
double half_power(double factor) {
  static double last_factor = 0.0, last_root = 0.0;
  if (!same_bits(factor, last_factor)) {
    last_root = rk::pow_half(factor);
    last_factor = factor;
  }
  return last_root;
}

// ---------------------------------------------------------------------------
// Metrics. Each returns a new reference, or null with an exception set.

PyObject* read_prop(RiskObject* self, Prop p);
bool run_calc(RiskObject* self, Calc c);

// A property's value as a double, read through the property.
bool prop_double(RiskObject* self, Prop p, double* out) {
  PyObject* v = read_prop(self, p);
  if (!v) return false;
  const bool ok = as_double(v, out);
  Py_DECREF(v);
  return ok;
}

// Stores v (a new reference) in the field and returns it (still a new
// reference); null passes an error on.
PyObject* store(RiskObject* self, Field f, PyObject* v) {
  if (!v) return nullptr;
  PyObject* d = instance_dict(self);
  if (!d || PyDict_SetItem(d, g_ms->field[f], v) < 0) {
    Py_DECREF(v);
    return nullptr;
  }
  cache_stored(self, f, v);
  return v;
}
PyObject* store_float(RiskObject* self, Field f, double v) { return store(self, f, PyFloat_FromDouble(v)); }
PyObject* store_f64(RiskObject* self, Field f, double v) { return store(self, f, new_f64(v)); }

// The caching scheme: a field that is not None is the answer.
#define RETURN_IF_COMPUTED(FIELD)         \
  do {                                    \
    PyObject* known = field(self, FIELD); \
    if (!known) return nullptr;           \
    if (known != Py_None) {               \
      Py_INCREF(known);                   \
      return known;                       \
    }                                     \
  } while (0)

PyObject* m_beta(RiskObject* self) {
  RETURN_IF_COMPUTED(F_BETA);
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return nullptr;
  if (n <= 1) return store_float(self, F_BETA, kNaN);
  StatePtr st = acquire(self, true, true, false);
  if (!st) return nullptr;
  st->ensure_second();
  // np.cov(np.vstack([p, b]), ddof=1): (X X^T) * (1 / (n - 1)); C[0][1] / C[1][1].
  const double c01 = rk::cov_entry(st->second.sp_pb, st->n);
  const double c11 = rk::cov_entry(st->second.ss_b, st->n);
  double beta;
  if (!sdiv(c01, c11, &beta)) return nullptr;
  return store_f64(self, F_BETA, beta);
}

PyObject* m_alpha(RiskObject* self) {
  RETURN_IF_COMPUTED(F_ALPHA);
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return nullptr;
  if (n <= 1) {
    PyObject* alpha = store_float(self, F_ALPHA, kNaN);
    PyObject* beta = alpha ? store_float(self, F_BETA, kNaN) : nullptr;
    if (!beta) Py_CLEAR(alpha);
    Py_XDECREF(beta);
    return alpha;
  }
  double rf, factor, beta;
  if (!field_double(self, F_DAILY_RISK_FREE_RATE, &rf) || !prop_double(self, P_BETA, &beta) ||
      !field_double(self, F_ANNUAL_FACTOR, &factor))
    return nullptr;
  StatePtr st = acquire(self, true, true, true, rf);
  if (!st) return nullptr;
  // np.mean((p - rf) - beta * (b - rf)) * F
  const double s = rk::alpha_sum(st->p, st->b, st->n, rf, beta, st->lp ? st->chain.get() : nullptr);
  double alpha;
  if (!smul(s / static_cast<double>(st->n), factor, &alpha)) return nullptr;
  return store_f64(self, F_ALPHA, alpha);
}

PyObject* m_avg_excess_return(RiskObject* self) {
  RETURN_IF_COMPUTED(F_AVG_EXCESS_RETURN);
  double rf;
  if (!field_double(self, F_DAILY_RISK_FREE_RATE, &rf)) return nullptr;
  StatePtr st = acquire(self, true, false, true, rf);
  if (!st) return nullptr;
  // No periods: numpy's own mean of an empty series, with its warnings.
  if (st->n == 0) {
    npy_intp zero = 0;
    PyObject* empty = PyArray_SimpleNew(1, &zero, NPY_DOUBLE);
    if (!empty) return nullptr;
    PyObject* mean = PyObject_CallMethod(empty, "mean", nullptr);
    Py_DECREF(empty);
    return store(self, F_AVG_EXCESS_RETURN, mean);
  }
  // np.mean(p - rf)
  return store_f64(self, F_AVG_EXCESS_RETURN, st->first.sum_excess / static_cast<double>(st->n));
}

// Drops the reference that store() returns; false when it failed.
bool put(PyObject* v) {
  Py_XDECREF(v);
  return v != nullptr;
}

// _calc_volatility / _calc_benchmark_volatility: the sample standard deviation
// of one series and its annualised value; 0.0 for at most one period.
bool calc_volatility(RiskObject* self, bool benchmark) {
  const Field series = benchmark ? F_BENCHMARK : F_PORTFOLIO;
  const Field fv = benchmark ? F_BENCHMARK_VOLATILITY : F_VOLATILITY;
  const Field fa = benchmark ? F_BENCHMARK_ANNUAL_VOLATILITY : F_ANNUAL_VOLATILITY;
  const Py_ssize_t n = field_len(self, series);
  if (n < 0) return false;
  if (n <= 1) return put(store_float(self, fv, 0.0)) && put(store_float(self, fa, 0.0));
  StatePtr st = acquire(self, !benchmark, benchmark, false);
  if (!st) return false;
  st->ensure_second();
  const double vol = rk::sample_std(benchmark ? st->second.ss_b : st->second.ss_p, st->n);
  double factor, annual;
  return put(store_f64(self, fv, vol)) && field_double(self, F_ANNUAL_FACTOR, &factor) &&
         smul(vol, half_power(factor), &annual) && put(store_f64(self, fa, annual));
}

bool calc_tracking_error(RiskObject* self) {
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return false;
  if (n <= 1)
    return put(store_float(self, F_TRACKING_ERROR, 0.0)) && put(store_float(self, F_ANNUAL_TRACKING_ERROR, 0.0));
  StatePtr st = acquire(self, true, true, false);
  if (!st) return false;
  st->ensure_second();
  const double te = rk::sample_std(st->second.ss_active, st->n);
  double factor, annual;
  return put(store_f64(self, F_AVG_TRACKING_RETURN, st->first.sum_active / static_cast<double>(st->n))) &&
         put(store_f64(self, F_TRACKING_ERROR, te)) && field_double(self, F_ANNUAL_FACTOR, &factor) &&
         smul(te, half_power(factor), &annual) && put(store_f64(self, F_ANNUAL_TRACKING_ERROR, annual));
}

bool calc_downside_risk(RiskObject* self) {
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return false;
  if (n <= 1)
    return put(store_float(self, F_ANNUAL_DOWNSIDE_RISK, 0.0)) && put(store_float(self, F_DOWNSIDE_RISK, 0.0));
  StatePtr st = acquire(self, true, true, false);
  if (!st) return false;
  // (sum_mean_squares / (n - 1)) ** 0.5
  double q, dr, factor, annual;
  if (!sdiv(st->first.sum_downside, static_cast<double>(st->n - 1), &q) || !scalar_op(ScalarOp::kPower, q, 0.5, &dr))
    return false;
  return put(store_f64(self, F_DOWNSIDE_RISK, dr)) && field_double(self, F_ANNUAL_FACTOR, &factor) &&
         smul(dr, half_power(factor), &annual) && put(store_f64(self, F_ANNUAL_DOWNSIDE_RISK, annual));
}

// A property of a pair: computes the pair through its method when its own
// field is None, then returns the field.
PyObject* pair_metric(RiskObject* self, Field f, Calc c) {
  RETURN_IF_COMPUTED(f);
  if (!run_calc(self, c)) return nullptr;
  return field_new_ref(self, f);
}

// max_drawdown keeps the signed value and reports its magnitude.
PyObject* m_max_drawdown(RiskObject* self) {
  PyObject* v = field(self, F_MAX_DRAWDOWN);
  if (!v) return nullptr;
  if (v != Py_None) return PyNumber_Absolute(v);
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return nullptr;
  PyObject* stored;
  if (n < 1) {
    stored = store_float(self, F_MAX_DRAWDOWN, kNaN);
  } else {
    StatePtr st = acquire(self, true, false, false);
    if (!st) return nullptr;
    take_fpe(&NumpyMath::exp);
    const double dd = st->drawdown();
    // A wealth overflowing to inf is also the peak: inf - inf in (W - P) / P.
    const int fe = take_fpe(&NumpyMath::exp);
    if (!give_fpe("exp", fe) || ((fe & fpe::kOverflow) && !give_fpe("subtract", fpe::kInvalid))) return nullptr;
    stored = store_f64(self, F_MAX_DRAWDOWN, dd);
  }
  if (!stored) return nullptr;
  PyObject* magnitude = PyNumber_Absolute(stored);
  Py_DECREF(stored);
  return magnitude;
}

PyObject* m_information_ratio(RiskObject* self) {
  RETURN_IF_COMPUTED(F_INFORMATION_RATIO);
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return nullptr;
  if (n <= 1) return store_float(self, F_INFORMATION_RATIO, kNaN);
  double te, avg, factor;
  if (!prop_double(self, P_TRACKING_ERROR, &te)) return nullptr;
  if (te == 0) return store_float(self, F_INFORMATION_RATIO, kNaN);
  if (!field_double(self, F_ANNUAL_FACTOR, &factor) || !field_double(self, F_AVG_TRACKING_RETURN, &avg)) return nullptr;
  // np.sqrt(F) * _avg_tracking_return / tracking_error
  double scaled, ir;
  if (!smul(rk::sqrt_of(factor), avg, &scaled) || !sdiv(scaled, te, &ir)) return nullptr;
  return store_f64(self, F_INFORMATION_RATIO, ir);
}

PyObject* m_sharpe(RiskObject* self) {
  RETURN_IF_COMPUTED(F_SHARPE);
  double vol;
  if (!prop_double(self, P_VOLATILITY, &vol)) return nullptr;
  if (vol == 0) return store_float(self, F_SHARPE, kNaN);
  double avg, rf, factor;
  if (!prop_double(self, P_AVG_EXCESS_RETURN, &avg) || !field_double(self, F_DAILY_RISK_FREE_RATE, &rf)) return nullptr;
  const Py_ssize_t n = field_len(self, F_PORTFOLIO);
  if (n < 0) return nullptr;
  if (n == 1) {  // 1 / (len(p) - 1) with Python integers
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    return nullptr;
  }
  StatePtr st = acquire(self, true, false, true, rf);
  if (!st) return nullptr;
  if (st->n >= 2) st->ensure_second();
  // sum((p - rf - avg) ** 2): from the second pass when it used this rf and avg
  const double ss = (st->have_second && same_bits(st->second_rf, rf) && same_bits(st->second_avg, avg))
                        ? st->second.ss_excess
                        : rk::excess_square_sum(st->p, st->n, rf, avg);
  double var;
  if (!smul(1.0 / static_cast<double>(n - 1), ss, &var)) return nullptr;
  const double std_excess = std::sqrt(var);
  if (!field_double(self, F_ANNUAL_FACTOR, &factor)) return nullptr;
  // np.sqrt(F) * avg_excess_return / std_excess_return
  double scaled, sharpe;
  if (!smul(rk::sqrt_of(factor), avg, &scaled) || !sdiv(scaled, std_excess, &sharpe)) return nullptr;
  return store_f64(self, F_SHARPE, sharpe);
}

PyObject* m_sortino(RiskObject* self) {
  RETURN_IF_COMPUTED(F_SORTINO);
  double dr;
  if (!prop_double(self, P_DOWNSIDE_RISK, &dr)) return nullptr;
  if (dr == 0) return store_float(self, F_SORTINO, kNaN);
  double factor, avg, adr;
  if (!field_double(self, F_ANNUAL_FACTOR, &factor) || !prop_double(self, P_AVG_EXCESS_RETURN, &avg) ||
      !prop_double(self, P_ANNUAL_DOWNSIDE_RISK, &adr))
    return nullptr;
  // F * avg_excess_return / annual_downside_risk
  double scaled, sortino;
  if (!smul(factor, avg, &scaled) || !sdiv(scaled, adr, &sortino)) return nullptr;
  return store_f64(self, F_SORTINO, sortino);
}

PyObject* m_calmar(RiskObject* self) {
  RETURN_IF_COMPUTED(F_CALMAR);
  double d;
  if (!prop_double(self, P_MAX_DRAWDOWN, &d)) return nullptr;
  if (!(d > 0)) return store_float(self, F_CALMAR, kNaN);  // 0 or NaN
  double annual;
  if (!field_double(self, F_ANNUAL_RETURN, &annual)) return nullptr;
  double tmp;
  if (!sdiv(annual, d, &tmp)) return nullptr;
  return std::isinf(tmp) ? store_float(self, F_CALMAR, kNaN) : store_f64(self, F_CALMAR, tmp);
}

PyObject* compute_prop(RiskObject* self, Prop p) {
  switch (p) {
    case P_RETURN_RATE: return field_new_ref(self, F_RETURN);
    case P_ANNUAL_RETURN: return field_new_ref(self, F_ANNUAL_RETURN);
    case P_BENCHMARK_RETURN: return field_new_ref(self, F_BENCHMARK_RETURN);
    case P_BENCHMARK_ANNUAL_RETURN: return field_new_ref(self, F_BENCHMARK_ANNUAL_RETURN);
    case P_ALPHA: return m_alpha(self);
    case P_BETA: return m_beta(self);
    case P_AVG_EXCESS_RETURN: return m_avg_excess_return(self);
    case P_VOLATILITY: return pair_metric(self, F_VOLATILITY, C_VOLATILITY);
    case P_ANNUAL_VOLATILITY: return pair_metric(self, F_ANNUAL_VOLATILITY, C_VOLATILITY);
    case P_BENCHMARK_VOLATILITY: return pair_metric(self, F_BENCHMARK_VOLATILITY, C_BENCHMARK_VOLATILITY);
    case P_BENCHMARK_ANNUAL_VOLATILITY: return pair_metric(self, F_BENCHMARK_ANNUAL_VOLATILITY, C_BENCHMARK_VOLATILITY);
    case P_MAX_DRAWDOWN: return m_max_drawdown(self);
    case P_TRACKING_ERROR: return pair_metric(self, F_TRACKING_ERROR, C_TRACKING_ERROR);
    case P_ANNUAL_TRACKING_ERROR: return pair_metric(self, F_ANNUAL_TRACKING_ERROR, C_TRACKING_ERROR);
    case P_INFORMATION_RATIO: return m_information_ratio(self);
    case P_SHARPE: return m_sharpe(self);
    case P_DOWNSIDE_RISK: return pair_metric(self, F_DOWNSIDE_RISK, C_DOWNSIDE_RISK);
    case P_ANNUAL_DOWNSIDE_RISK: return pair_metric(self, F_ANNUAL_DOWNSIDE_RISK, C_DOWNSIDE_RISK);
    case P_SORTINO: return m_sortino(self);
    case P_CALMAR: return m_calmar(self);
    default: break;
  }
  PyErr_SetString(PyExc_SystemError, "Risk: unknown property");
  return nullptr;
}

// Reads a property as the reference formulas do, through the attribute, so that a
// subclass overriding one is honoured; Risk itself goes straight to the code.
PyObject* read_prop(RiskObject* self, Prop p) {
  if (Py_TYPE(self) == risk_type()) return compute_prop(self, p);
  return PyObject_GetAttr(reinterpret_cast<PyObject*>(self), g_ms->prop[p]);
}

bool compute_calc(RiskObject* self, Calc c) {
  switch (c) {
    case C_VOLATILITY: return calc_volatility(self, false);
    case C_BENCHMARK_VOLATILITY: return calc_volatility(self, true);
    case C_TRACKING_ERROR: return calc_tracking_error(self);
    case C_DOWNSIDE_RISK: return calc_downside_risk(self);
    default: break;
  }
  PyErr_SetString(PyExc_SystemError, "Risk: unknown method");
  return false;
}

bool run_calc(RiskObject* self, Calc c) {
  if (Py_TYPE(self) == risk_type()) return compute_calc(self, c);
  PyObject* r = PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(self), g_ms->calc[c]);
  Py_XDECREF(r);
  return r != nullptr;
}

// ---------------------------------------------------------------------------
// The type's slots and methods.

bool check_self(PyObject* o) {
  if (!module_alive()) return false;
  if (PyObject_TypeCheck(o, risk_type())) return true;
  PyErr_Format(PyExc_TypeError, "descriptor requires a 'Risk' object but received '%.100s'", Py_TYPE(o)->tp_name);
  return false;
}

template <Prop P>
PyObject* prop_getter(PyObject*, PyObject* self) {
  if (!check_self(self)) return nullptr;
  auto* r = reinterpret_cast<RiskObject*>(self);
  ++g_call;
  CacheScope scope(r);
  return compute_prop(r, P);
}

template <Calc C>
PyObject* calc_method(PyObject* self, PyObject*) {
  if (!module_alive()) return nullptr;
  auto* r = reinterpret_cast<RiskObject*>(self);
  ++g_call;
  CacheScope scope(r);
  if (!compute_calc(r, C)) return nullptr;
  Py_RETURN_NONE;
}

// _annual_factor(period): ANNUALIZATION_FACTORS[period], read at each call.
PyObject* annual_factor(PyObject* period) {
  PyObject* table = tv::capi::global(g_ms->module_dict, g_ms->str_table);
  if (!table) return nullptr;
  Py_INCREF(table);
  PyObject* v = PyObject_GetItem(table, period);
  if (v || !PyErr_ExceptionMatches(PyExc_KeyError)) {
    Py_DECREF(table);
    return v;
  }
  // ValueError raised while the KeyError is handled: the KeyError is its context.
  PyObject *et, *ev, *etb;
  PyErr_Fetch(&et, &ev, &etb);
  PyErr_NormalizeException(&et, &ev, &etb);
  if (etb) PyException_SetTraceback(ev, etb);
  PyObject* msg = nullptr;
  PyObject* sep = PyUnicode_FromString(", ");
  PyObject* keys = nullptr;
  PyObject* joined = nullptr;
  PyObject* tmpl = PyUnicode_FromString("period cannot be {}, possible values: {}");
  if (sep && tmpl && (keys = PySequence_List(table)) && (joined = PyUnicode_Join(sep, keys)))
    msg = PyObject_CallMethod(tmpl, "format", "OO", period, joined);
  Py_XDECREF(sep);
  Py_XDECREF(keys);
  Py_XDECREF(joined);
  Py_XDECREF(tmpl);
  Py_DECREF(table);
  if (msg) {
    PyErr_SetObject(PyExc_ValueError, msg);
    Py_DECREF(msg);
  }
  PyObject *nt, *nv, *ntb;
  PyErr_Fetch(&nt, &nv, &ntb);
  PyErr_NormalizeException(&nt, &nv, &ntb);
  PyException_SetContext(nv, ev);  // steals ev
  Py_XDECREF(et);
  Py_XDECREF(etb);
  PyErr_Restore(nt, nv, ntb);
  return nullptr;
}

PyObject* module_annual_factor(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"period", nullptr};
  PyObject* period;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_annual_factor", const_cast<char**>(kwlist), &period)) return nullptr;
  if (!module_alive()) return nullptr;
  return annual_factor(period);
}

int risk_init(PyObject* o, PyObject* args, PyObject* kwds) {
  if (!module_alive()) return -1;
  auto* self = reinterpret_cast<RiskObject*>(o);
  static const char* kwlist[] = {"daily_returns", "benchmark_daily_returns", "risk_free_rate", "days", "period",
                                 nullptr};
  PyObject *p, *b, *rf, *days, *period = g_ms->str_daily;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOO|O:Risk", const_cast<char**>(kwlist), &p, &b, &rf, &days, &period))
    return -1;
  CacheScope scope(self);
  // 1. assert len(daily_returns) == len(benchmark_daily_returns), always made.
  const Py_ssize_t np_ = PyObject_Length(p);
  if (np_ < 0) return -1;
  const Py_ssize_t nb = PyObject_Length(b);
  if (nb < 0) return -1;
  if (np_ != nb) {
    PyErr_SetNone(PyExc_AssertionError);
    return -1;
  }
  // A new dict is the template's copy, whose fields are None already.
  const bool fresh = self->dict == nullptr;
  if (!instance_dict(self)) return -1;
  self->st.reset();
  // 2.-4.
  Py_INCREF(p);
  Py_INCREF(b);
  Py_INCREF(rf);
  if (!set_field(self, F_PORTFOLIO, p) || !set_field(self, F_BENCHMARK, b) || !set_field(self, F_RISK_FREE_RATE, rf))
    return -1;
  PyObject* factor = annual_factor(period);
  if (!set_field(self, F_ANNUAL_FACTOR, factor)) return -1;
  PyObject* drf = PyNumber_TrueDivide(rf, field(self, F_ANNUAL_FACTOR));
  if (!drf && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    // An integer rate too large for a float: the quotient is infinite.
    PyErr_Clear();
    double v;
    if (!as_double(rf, &v)) return -1;
    drf = PyFloat_FromDouble(v);
  }
  if (!set_field(self, F_DAILY_RISK_FREE_RATE, drf)) return -1;
  // 5.
  if (!fresh) {
    for (Field f : {F_ALPHA, F_BETA, F_SHARPE}) {
      Py_INCREF(Py_None);
      if (!set_field(self, f, Py_None)) return -1;
    }
  }
  // 6.-8.: one pass over both series.
  double rate = 0;
  const bool rf_ok = field_double(self, F_DAILY_RISK_FREE_RATE, &rate);
  if (!rf_ok) PyErr_Clear();
  take_fpe(&NumpyMath::log1p);
  ++g_call;
  StatePtr st = build_state(field(self, F_PORTFOLIO), field(self, F_BENCHMARK), true, true, rf_ok, rate);
  if (!st) return -1;
  self->st = st;
  if (!give_loop_fpe(&NumpyMath::log1p, "log1p")) return -1;
  take_fpe(&NumpyMath::expm1);
  const double ret = rk::total_return(st->first.log_p, g_math);
  if (!give_loop_fpe(&NumpyMath::expm1, "expm1")) return -1;
  if (!set_f64(self, F_RETURN, ret)) return -1;
  PyObject* expo_obj = PyNumber_TrueDivide(g_ms->int_365, days);
  if (!expo_obj) return -1;
  double expo;
  const bool expo_ok = as_double(expo_obj, &expo);
  Py_DECREF(expo_obj);
  if (!expo_ok) return -1;
  // (1 + total) ** (365 / days) - 1
  double grown;
  if (!scalar_op(ScalarOp::kPower, 1.0 + ret, expo, &grown) || !set_f64(self, F_ANNUAL_RETURN, grown - 1.0)) return -1;
  const double bret = rk::total_return(st->first.log_b, g_math);
  if (!give_loop_fpe(&NumpyMath::expm1, "expm1")) return -1;
  if (!set_f64(self, F_BENCHMARK_RETURN, bret)) return -1;
  if (!scalar_op(ScalarOp::kPower, 1.0 + bret, expo, &grown) || !set_f64(self, F_BENCHMARK_ANNUAL_RETURN, grown - 1.0))
    return -1;
  // 9.
  if (fresh) return 0;
  for (Field f : {F_MAX_DRAWDOWN, F_VOLATILITY, F_ANNUAL_VOLATILITY, F_BENCHMARK_VOLATILITY,
                  F_BENCHMARK_ANNUAL_VOLATILITY, F_INFORMATION_RATIO, F_SORTINO, F_TRACKING_ERROR,
                  F_ANNUAL_TRACKING_ERROR, F_DOWNSIDE_RISK, F_ANNUAL_DOWNSIDE_RISK, F_CALMAR, F_AVG_EXCESS_RETURN}) {
    Py_INCREF(Py_None);
    if (!set_field(self, f, Py_None)) return -1;
  }
  return 0;
}

PyObject* risk_all(PyObject* o, PyObject*) {
  if (!module_alive()) return nullptr;
  auto* self = reinterpret_cast<RiskObject*>(o);
  ++g_call;
  CacheScope scope(self);
  PyObject* out = PyDict_Copy(g_ms->all_template);
  if (!out) return nullptr;
  for (int i = 0; i < 15; ++i) {
    PyObject* v = read_prop(self, kAll[i].prop);
    if (!v || PyDict_SetItem(out, g_ms->all_key[i], v) < 0) {
      Py_XDECREF(v);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(v);
  }
  Py_INCREF(Py_None);
  Py_INCREF(Py_None);
  if (!set_field(self, F_PORTFOLIO, Py_None) || !set_field(self, F_BENCHMARK, Py_None)) {
    Py_DECREF(out);
    return nullptr;
  }
  self->st.reset();  // drops the copies and the last references to the series
  return out;
}

// Pickling and copying: the class and the fields; the pass results are rebuilt
// from the fields when a metric needs them.
PyObject* risk_reduce(PyObject* o, PyObject*) {
  PyObject* copyreg = PyImport_ImportModule("copyreg");
  if (!copyreg) return nullptr;
  PyObject* newobj = PyObject_GetAttrString(copyreg, "__newobj__");
  Py_DECREF(copyreg);
  if (!newobj) return nullptr;
  auto* self = reinterpret_cast<RiskObject*>(o);
  PyObject* state = self->dict ? PyDict_Copy(self->dict) : PyDict_New();
  PyObject* r = state ? Py_BuildValue("N(O)N", newobj, (PyObject*)Py_TYPE(o), state) : nullptr;
  if (!state) Py_DECREF(newobj);
  return r;
}

int risk_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<RiskObject*>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(self->dict);
  if (SeriesState* st = self->st.get()) {
    Py_VISIT(st->src_p);
    Py_VISIT(st->src_b);
  }
  return 0;
}

int risk_clear(PyObject* o) {
  auto* self = reinterpret_cast<RiskObject*>(o);
  Py_CLEAR(self->dict);
  StatePtr st = std::move(self->st);  // emptied before the series are released
  st.reset();
  return 0;
}

// The state holder is a C++ object inside the Python one: built here, destroyed in dealloc.
PyObject* risk_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* o = PyType_GenericNew(type, args, kwds);
  if (o) new (&reinterpret_cast<RiskObject*>(o)->st) StatePtr();
  return o;
}

void risk_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  if (reinterpret_cast<RiskObject*>(o)->weakrefs) PyObject_ClearWeakRefs(o);
  risk_clear(o);
  reinterpret_cast<RiskObject*>(o)->st.~StatePtr();
  tp->tp_free(o);
  Py_DECREF(tp);
}

// clang-format off
PyMethodDef risk_methods[] = {
    {"_calc_volatility", calc_method<C_VOLATILITY>, METH_NOARGS,
     "_calc_volatility($self)\n--\n\nFills _volatility and _annual_volatility; returns None."},
    {"_calc_benchmark_volatility", calc_method<C_BENCHMARK_VOLATILITY>, METH_NOARGS,
     "_calc_benchmark_volatility($self)\n--\n\nFills _benchmark_volatility and _benchmark_annual_volatility; returns None."},
    {"_calc_tracking_error", calc_method<C_TRACKING_ERROR>, METH_NOARGS,
     "_calc_tracking_error($self)\n--\n\nFills _tracking_error, _annual_tracking_error and _avg_tracking_return; returns None."},
    {"_calc_downside_risk", calc_method<C_DOWNSIDE_RISK>, METH_NOARGS,
     "_calc_downside_risk($self)\n--\n\nFills _downside_risk and _annual_downside_risk; returns None."},
    {"all", risk_all, METH_NOARGS,
     "all($self)\n--\n\nThe fifteen metrics in a new dict; then releases the two return series."},
    {"__reduce__", risk_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// clang-format on

PyMemberDef risk_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(RiskObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(RiskObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef risk_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kRiskDoc[] =
    "Risk(daily_returns, benchmark_daily_returns, risk_free_rate, days, period='daily')\n"
    "--\n\n"
    "Return and risk metrics of a run from the strategy's and the benchmark's periodic simple returns\n"
    "(numpy arrays, lists or pandas Series of equal length), the annual risk-free rate, the number of\n"
    "calendar days of the run and the spacing of the returns ('daily', 'weekly' or 'monthly').";

PyType_Slot risk_slots[] = {
    {Py_tp_doc, const_cast<char*>(kRiskDoc)},
    {Py_tp_new, reinterpret_cast<void*>(risk_new)},
    {Py_tp_init, reinterpret_cast<void*>(risk_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(risk_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(risk_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(risk_clear)},
    {Py_tp_methods, risk_methods},
    {Py_tp_members, risk_members},
    {Py_tp_getset, risk_getset},
    {0, nullptr},
};

PyType_Spec risk_spec = {
    "talvery.utils.risk.Risk",
    sizeof(RiskObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    risk_slots,
};

// The property getters: METH_O builtins wrapped in `property`.
template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> make_getters(std::index_sequence<I...>) {
  return {prop_getter<static_cast<Prop>(I)>...};
}

PyMethodDef g_getter_defs[P_COUNT];

// _kernels(): which variants run, for the benchmark's report.
PyObject* module_kernels(PyObject*, PyObject*) {
  return Py_BuildValue("{s:s,s:s}", "isa", rk::kernel_isa(), "elementwise",
                       g_math.log1p == rk::default_math().log1p ? "libm" : "numpy");
}

PyMethodDef module_methods[] = {
    {"_kernels", module_kernels, METH_NOARGS,
     "_kernels()\n--\n\nThe kernel variants in use: the vector instruction set of the block kernels ('avx512', "
     "'avx2' or 'base') and the source of the elementwise log1p / exp / expm1 ('numpy' or 'libm')."},
    {"_annual_factor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_annual_factor)),
     METH_VARARGS | METH_KEYWORDS,
     "_annual_factor(period)\n--\n\nThe number of periods a year for 'daily', 'weekly' or 'monthly'."},
    {nullptr, nullptr, 0, nullptr},
};

template <class F>
void for_each_object(ModState* st, F&& f) {
  for (PyObject*& o : st->field) f(o);
  for (PyObject*& o : st->prop) f(o);
  for (PyObject*& o : st->all_key) f(o);
  for (PyObject*& o : st->calc) f(o);
  for (PyObject** o : {&st->module_dict, &st->str_daily, &st->int_365, &st->str_table, &st->risk_type,
                       &st->dict_template, &st->all_template})
    f(*o);
}

int module_traverse(PyObject* m, visitproc visit, void* arg) {
  auto* st = static_cast<ModState*>(PyModule_GetState(m));
  if (!st) return 0;
  int rc = 0;
  for_each_object(st, [&](PyObject*& o) {
    if (!rc && o) rc = visit(o, arg);
  });
  return rc;
}

int module_clear(PyObject* m) {
  auto* st = static_cast<ModState*>(PyModule_GetState(m));
  if (st) for_each_object(st, [](PyObject*& o) { Py_CLEAR(o); });
  return 0;
}

void module_free(void* m) {
  module_clear(static_cast<PyObject*>(m));
  if (g_ms == PyModule_GetState(static_cast<PyObject*>(m))) g_ms = nullptr;
}

// clang-format off
PyModuleDef risk_module = {
    PyModuleDef_HEAD_INIT, "risk", "Return and risk metrics of a run (Risk).", sizeof(ModState), module_methods,
    nullptr, module_traverse, module_clear, module_free,
};
// clang-format on

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

bool add_int(PyObject* m, const char* name, long v) { return PyModule_AddIntConstant(m, name, v) == 0; }

PyObject* init_module() {
  import_array1(nullptr);
  if (!fpe::init()) return nullptr;
  PyObject* m = PyModule_Create(&risk_module);
  if (!m) return nullptr;
  g_ms = static_cast<ModState*>(PyModule_GetState(m));  // zero-filled
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) goto fail;
  if (PyModule_AddObject(m, "np", numpy) < 0) {
    Py_DECREF(numpy);
    goto fail;
  }
  init_math(numpy);
  if (!g_ms) goto fail;
  for (int i = 0; i < F_COUNT; ++i)
    if (!(g_ms->field[i] = intern(kFieldNames[i]))) goto fail;
  for (int i = 0; i < P_COUNT; ++i)
    if (!(g_ms->prop[i] = intern(kPropNames[i]))) goto fail;
  if (!(g_ms->all_template = PyDict_New())) goto fail;
  for (int i = 0; i < 15; ++i)
    if (!(g_ms->all_key[i] = intern(kAll[i].key)) || PyDict_SetItem(g_ms->all_template, g_ms->all_key[i], Py_None) < 0)
      goto fail;
  for (int i = 0; i < C_COUNT; ++i)
    if (!(g_ms->calc[i] = intern(kCalcNames[i]))) goto fail;
  if (!(g_ms->int_365 = PyLong_FromLong(365))) goto fail;
  if (!(g_ms->str_table = intern("ANNUALIZATION_FACTORS"))) goto fail;
  if (!(g_ms->dict_template = PyDict_New())) goto fail;
  for (int i = 0; i < F_AVG_TRACKING_RETURN; ++i)
    if (PyDict_SetItem(g_ms->dict_template, g_ms->field[i], Py_None) < 0) goto fail;
  {
    if (!add_int(m, "APPROX_BDAYS_PER_MONTH", 21) || !add_int(m, "APPROX_BDAYS_PER_YEAR", 244) ||
        !add_int(m, "MONTHS_PER_YEAR", 12) || !add_int(m, "WEEKS_PER_YEAR", 52))
      goto fail;
    if (PyModule_AddStringConstant(m, "DAILY", "daily") < 0 || PyModule_AddStringConstant(m, "WEEKLY", "weekly") < 0 ||
        PyModule_AddStringConstant(m, "MONTHLY", "monthly") < 0 ||
        PyModule_AddStringConstant(m, "YEARLY", "yearly") < 0)
      goto fail;
    g_ms->module_dict = PyModule_GetDict(m);
    Py_INCREF(g_ms->module_dict);
    g_ms->str_daily = PyDict_GetItemString(g_ms->module_dict, "DAILY");
    Py_INCREF(g_ms->str_daily);
    PyObject* table = PyDict_New();
    if (!table) goto fail;
    const char* periods[3] = {"DAILY", "WEEKLY", "MONTHLY"};
    const char* factors[3] = {"APPROX_BDAYS_PER_YEAR", "WEEKS_PER_YEAR", "MONTHS_PER_YEAR"};
    for (int i = 0; i < 3; ++i) {
      if (PyDict_SetItem(table, PyDict_GetItemString(g_ms->module_dict, periods[i]),
                         PyDict_GetItemString(g_ms->module_dict, factors[i])) < 0) {
        Py_DECREF(table);
        goto fail;
      }
    }
    if (PyModule_AddObject(m, "ANNUALIZATION_FACTORS", table) < 0) {
      Py_DECREF(table);
      goto fail;
    }
  }
  {
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&risk_spec));
    if (!type) goto fail;
    g_ms->risk_type = reinterpret_cast<PyObject*>(type);  // the state's reference
    static const auto getters = make_getters(std::make_index_sequence<P_COUNT>{});
    for (int i = 0; i < P_COUNT; ++i) {
      g_getter_defs[i] = {kPropNames[i], getters[i], METH_O, nullptr};
      PyObject* fget = PyCFunction_NewEx(&g_getter_defs[i], nullptr, nullptr);
      if (!fget) goto fail;
      PyObject* prop = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget);
      Py_DECREF(fget);
      if (!prop) goto fail;
      // Named as a class body names it, for the interpreter's messages ("property 'x' of ...").
      if (PyObject_HasAttrString(prop, "__set_name__")) {
        PyObject* r = PyObject_CallMethod(prop, "__set_name__", "OO", reinterpret_cast<PyObject*>(type), g_ms->prop[i]);
        if (!r) {
          Py_DECREF(prop);
          goto fail;
        }
        Py_DECREF(r);
      }
      const int rc = PyObject_SetAttr(reinterpret_cast<PyObject*>(type), g_ms->prop[i], prop);
      Py_DECREF(prop);
      if (rc < 0) goto fail;
    }
    // Setting __name__ again makes tp_name the bare name, so that the
    // interpreter's messages name the class as a class statement's would.
    PyObject* bare = PyUnicode_FromString("Risk");
    const int named = bare ? PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), "__name__", bare) : -1;
    Py_XDECREF(bare);
    if (named < 0) goto fail;
    Py_INCREF(type);
    if (PyModule_AddObject(m, "Risk", reinterpret_cast<PyObject*>(type)) < 0) {
      Py_DECREF(type);
      goto fail;
    }
  }
  return m;
fail:
  Py_DECREF(m);
  return nullptr;
}

}  // namespace

PyMODINIT_FUNC PyInit_risk() { return init_module(); }
