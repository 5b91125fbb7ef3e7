// numpy's floating-point reports for native arithmetic that stands in for
// numpy's own: the status flags an operation raised are reported as numpy
// reports them under np.errstate (a RuntimeWarning "<what> encountered in
// <name>" by default, FloatingPointError under 'raise', nothing under
// 'ignore'); and numpy's own float64 inner loops, called on raw buffers so
// that elementwise results carry numpy's bits (its SIMD code differs from
// libm in the last ulp) and its status flags.
//
//   if (!tv::npyfpe::init()) return nullptr;             // once, at module init
//   double q;
//   if (!tv::npyfpe::divide(a, b, &q)) return nullptr;   // reported like a / b of float64 scalars
//
// Every function that reports gives false with the Python exception set when
// the report raised (or a warning filter turned the warning into an error).
// Reporting may run Python code (a warning filter or showwarning hook).
#pragma once

#include <Python.h>

#include <cstddef>

namespace tv {
namespace npyfpe {

// The floating-point status flags, as numpy names them (UFUNC_FPE_*).
constexpr int kDivideByZero = 1;
constexpr int kOverflow = 2;
constexpr int kUnderflow = 4;
constexpr int kInvalid = 8;

// Imports numpy's C tables for this bridge; false with the exception set.
bool init();

// Clears the processor's status flags, and reads (and clears) them: what a
// ufunc does around its inner loop.
void clear_status();
int take_status();

// Reports `flags` as raised by the operation `name` ("scalar divide",
// "log1p", ...), as numpy does after its own operations.
bool report(const char* name, int flags);

// float64 scalar arithmetic, reported as numpy's scalar math reports it;
// `raised`, when given, receives the flags the operation raised.
bool divide(double a, double b, double* out, int* raised = nullptr);
bool multiply(double a, double b, double* out, int* raised = nullptr);
bool power(double a, double b, double* out, int* raised = nullptr);

// The float64 -> float64 inner loop of a unary numpy ufunc. run() keeps the
// flags its calls raise until take() hands them out.
class UnaryLoop {
 public:
  // Looks the loop up on the ufunc `numpy.<name>`; false (no exception) when
  // there is no such ufunc or it has no float64 loop.
  bool find(PyObject* numpy, const char* name);
  bool found() const { return fn_ != nullptr; }
  void run(const double* in, double* out, std::size_t n);
  int take();

 private:
  void* fn_ = nullptr;  // PyUFuncGenericFunction, kept untyped to keep numpy out of this header
  void* data_ = nullptr;
  int status_ = 0;
};

}  // namespace npyfpe
}  // namespace tv
