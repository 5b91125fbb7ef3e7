/*
 * Runs float64 operations between a clear and a read of the processor's floating-point status,
 * then turns the flags into numpy-style warnings or errors. The scalar operations share one
 * helper, which reports at once, through numpy's own entry or, on numpy 1.x, through the geterr
 * modes. The unary loop instead calls a ufunc's inner function on raw buffers and gathers flags
 * across runs, leaving the caller to take and report them. init() must succeed first, because the
 * numpy calls go through tables it fills.
 */
#include "toolkit/npy_fpe.hpp"

// numpy's tables are static to this file; init() fills them.
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <cmath>
#include <cstring>

namespace tv {
namespace npyfpe {

// Flags pass between numpy and callers untranslated, so the header's constants, written there
// without numpy, must equal numpy's bits.
static_assert(kDivideByZero == UFUNC_FPE_DIVIDEBYZERO && kOverflow == UFUNC_FPE_OVERFLOW &&
                  kUnderflow == UFUNC_FPE_UNDERFLOW && kInvalid == UFUNC_FPE_INVALID,
              "numpy's status flags");

namespace {

// numpy 1.x has no reporting entry of its own: its np.geterr() modes are applied here.
bool report_by_geterr(const char* name, int flags) {
  static const struct {
    int flag;
    const char* key;
    const char* text;
  } kinds[4] = {{UFUNC_FPE_DIVIDEBYZERO, "divide", "divide by zero"},
                {UFUNC_FPE_OVERFLOW, "over", "overflow"},
                {UFUNC_FPE_UNDERFLOW, "under", "underflow"},
                {UFUNC_FPE_INVALID, "invalid", "invalid value"}};
  PyObject* numpy_name = PyUnicode_FromString("numpy");
  PyObject* numpy = numpy_name ? PyImport_GetModule(numpy_name) : nullptr;
  Py_XDECREF(numpy_name);
  // numpy absent from sys.modules sets no error, so there is nothing to consult and the report
  // counts as done; a failed lookup returns false.
  if (!numpy) return !PyErr_Occurred();
  PyObject* modes = PyObject_CallMethod(numpy, "geterr", nullptr);
  Py_DECREF(numpy);
  if (!modes) return false;
  bool ok = true;
  for (const auto& k : kinds) {
    if (!(flags & k.flag)) continue;
    PyObject* mode = PyMapping_GetItemString(modes, k.key);
    if (!mode) {
      ok = false;
      break;
    }
    // A mode that is not text is treated as "warn". The text belongs to `mode`, which is therefore
    // released only after the comparisons.
    const char* m = PyUnicode_Check(mode) ? PyUnicode_AsUTF8(mode) : "warn";
    if (!m) {
      Py_DECREF(mode);
      ok = false;
      break;
    }
    if (std::strcmp(m, "raise") == 0) {
      PyErr_Format(PyExc_FloatingPointError, "%s encountered in %s", k.text, name);
      ok = false;
    } else if (std::strcmp(m, "ignore") != 0) {
      // Every mode other than "raise" and "ignore" ends here. A filter that makes the warning an
      // error stops the loop, so later flags go unreported.
      ok = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s encountered in %s", k.text, name) == 0;
    }
    Py_DECREF(mode);
    if (!ok) break;
  }
  Py_DECREF(modes);
  return ok;
}

enum class Op { kDivide, kMultiply, kPower };

bool scalar(Op op, double a, double b, double* out, int* raised) {
  PyUFunc_clearfperr();
  volatile double va = a, vb = b;  // keeps the operation between the status calls
  volatile double r;
  const char* name;
  switch (op) {
    case Op::kDivide:
      r = va / vb;
      name = "scalar divide";
      break;
    case Op::kMultiply:
      r = va * vb;
      name = "scalar multiply";
      break;
    default:
      r = std::pow(va, vb);
      name = "scalar power";
      break;
  }
  // For 1.0 / 0.0 this gives 1: `*out` becomes inf and "divide by zero encountered in scalar
  // divide" is reported. Both outputs are stored before reporting, so they are set even when false
  // is returned.
  const int flags = PyUFunc_getfperr();
  *out = r;
  if (raised) *raised = flags;
  return report(name, flags);
}

}  // namespace

bool init() {
  if (PyArray_API == nullptr && _import_array() < 0) return false;
  if (PyUFunc_API == nullptr && _import_umath() < 0) return false;
  return true;
}

void clear_status() { PyUFunc_clearfperr(); }
int take_status() { return PyUFunc_getfperr(); }

bool report(const char* name, int flags) {
  if (flags == 0) return true;
  // Tests the numpy that is running, since the slot below holds the reporting function only from
  // 2.0 on.
  if (PyArray_GetNDArrayCFeatureVersion() < NPY_2_0_API_VERSION) return report_by_geterr(name, flags);
  // PyUFunc_GiveFloatingpointErrors, by its slot: the build targets older numpy too.
  using Give = int (*)(const char*, int);
  return reinterpret_cast<Give>(PyUFunc_API[46])(name, flags) == 0;
}

bool divide(double a, double b, double* out, int* raised) { return scalar(Op::kDivide, a, b, out, raised); }
bool multiply(double a, double b, double* out, int* raised) { return scalar(Op::kMultiply, a, b, out, raised); }
bool power(double a, double b, double* out, int* raised) { return scalar(Op::kPower, a, b, out, raised); }

bool UnaryLoop::find(PyObject* numpy, const char* name) {
  fn_ = data_ = nullptr;
  PyObject* u = PyObject_GetAttrString(numpy, name);
  if (!u) {
    PyErr_Clear();
    return false;
  }
  if (PyObject_TypeCheck(u, &PyUFunc_Type)) {
    auto* uf = reinterpret_cast<PyUFuncObject*>(u);
    if (uf->nin == 1 && uf->nout == 1 && uf->functions && uf->types) {
      for (int i = 0; i < uf->ntypes; ++i) {
        // With one input and one output, `types` holds two codes per loop: loop 3 has its input at
        // 6 and its output at 7.
        if (uf->types[2 * i] == NPY_DOUBLE && uf->types[2 * i + 1] == NPY_DOUBLE && uf->functions[i]) {
          fn_ = reinterpret_cast<void*>(uf->functions[i]);
          data_ = uf->data ? uf->data[i] : nullptr;
          break;
        }
      }
    }
  }
  Py_DECREF(u);
  return fn_ != nullptr;
}

// Needs a successful find(), as `fn_` is called unchecked unless `n` is 0. Both buffers are
// contiguous doubles.
void UnaryLoop::run(const double* in, double* out, std::size_t n) {
  if (n == 0) return;
  char* args[2] = {reinterpret_cast<char*>(const_cast<double*>(in)), reinterpret_cast<char*>(out)};
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  npy_intp steps[2] = {sizeof(double), sizeof(double)};
  // As a ufunc call does: clear the status, run, collect what the loop raised.
  PyUFunc_clearfperr();
  reinterpret_cast<PyUFuncGenericFunction>(fn_)(args, dims, steps, data_);
  // Flags accumulate: a run raising 1 and another raising 8 leave 9 for take(), which resets them
  // to 0.
  status_ |= PyUFunc_getfperr();
}

int UnaryLoop::take() {
  const int f = status_;
  status_ = 0;
  return f;
}

}  // namespace npyfpe
}  // namespace tv
