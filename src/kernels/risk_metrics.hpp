// Kernels of the risk metrics (talvery.utils.risk): plain C++ over raw arrays
// of doubles, no Python.
//
// Every number is computed as numpy computes it, operation for operation, so
// that the metrics equal numpy's:
//   - sums are numpy's float64 add.reduce: 0.0 + pairwise_sum, with its
//     128-element base case summed by 8 interleaved accumulators;
//   - means divide that sum by n, sample variances divide the sum of squared
//     deviations from that mean by n - 1 (two passes, as ndarray.var does);
//   - the drawdown's cumulative sum is sequential, as numpy's cumsum is;
//   - elementwise log1p / exp / expm1 go through a VecMath table, which the
//     binding fills with numpy's own inner loops (bit-identical results on
//     every CPU); the default table uses <cmath>;
//   - NaN and infinities propagate as numpy propagates them.
//
// The metrics need three passes over the series, since their dependencies
// allow no fewer: the first moments (with the log1p sums), then the second
// moments around those means, then alpha, which needs beta. The drawdown's
// cumulative sum is one long chain of dependent additions that leaves the
// vector units idle, so each pass may carry a share of it (DrawdownChain), run
// in the same loop as its sums, which then cost nothing beside it.
#pragma once

#include <cstddef>
#include <memory>

namespace tv {
namespace risk {

// An elementwise function over n contiguous doubles: out[i] = f(in[i]).
using VecFn = void (*)(const double* in, double* out, std::size_t n, void* ctx);

struct VecMath {
  VecFn log1p;
  VecFn exp;
  VecFn expm1;
  void* ctx;
};

// The <cmath> table.
const VecMath& default_math();

// The instruction set of the block kernels in use: "avx512", "avx2" or "base"
// (SSE2 or the platform's 16-byte vectors). TALVERY_RISK_ISA, read once,
// caps it.
const char* kernel_isa();

// numpy's np.add.reduce of a contiguous float64 array (np.sum, ndarray.sum).
double pairwise_sum(const double* a, std::size_t n);

// np.mean: pairwise_sum / n (NaN for n == 0).
double mean(const double* a, std::size_t n);

// ndarray.std(ddof=1): sqrt(sum((a - mean)^2) / (n - 1)). Requires n >= 2.
double std_ddof1(const double* a, std::size_t n);

// Signed maximum drawdown, the min over t of (W_t - peak_t) / peak_t, where
// W_t = exp(cumsum(log1p(x)))_t and the running peak starts at the initial
// wealth 1.0 (so a loss in the first period counts). NaN when n == 0, when
// any W_t is NaN, or when the peak overflows to inf (as numpy gives).
double max_drawdown(const double* x, std::size_t n, const VecMath& m);

// The same drawdown, scanned over given log1p values lp[0, n) in steps that
// the passes below may take. lp must stay valid until result().
class DrawdownChain {
 public:
  DrawdownChain(const double* lp, std::size_t n);
  ~DrawdownChain();
  DrawdownChain(const DrawdownChain&) = delete;
  DrawdownChain& operator=(const DrawdownChain&) = delete;

  std::size_t size() const { return n_; }
  std::size_t done() const { return done_; }
  // Scans up to `count` more periods.
  void advance(std::size_t count);
  // Scans what is left, then gives the signed drawdown (<= 0) or NaN.
  double result(const VecMath& m);

  // For the passes' block kernels: the next `count` periods' log1p values,
  // the running values, and room for the stretches they end; then commit.
  struct Regs {
    double s = 0.0;     // cumulative log wealth
    double peak = 0.0;  // log of the running peak; the wealth starts at 1.0
    double low = 0.0;   // lowest log wealth since that peak
  };
  const double* next() const { return lp_ + done_; }
  Regs& regs() { return regs_; }
  double* room(std::size_t count);
  void commit(std::size_t count, double* end);

 private:
  const double* lp_;
  std::size_t n_, done_ = 0;
  Regs regs_;
  std::unique_ptr<double[]> stretches_;  // (low, peak) pairs in [0, used_)
  std::size_t used_ = 0, cap_ = 0;
  bool finished_ = false;
  double result_ = 0.0;
};

// The share of the chain each pass carries when it runs with one: about the
// share of the vector work that the pass does, so that every pass's sums hide
// under the chain's latency.
constexpr double kChainShareFirst = 0.45;
constexpr double kChainShareSecond = 0.37;

// First pass over the strategy p and benchmark b (both of length n) with the
// per-period risk-free rate rf. With lp_out (room for n doubles) it keeps
// log1p(p); a chain over lp_out then advances by `share` of its periods.
struct FirstPass {
  double log_p = 0;         // sum log1p(p)
  double log_b = 0;         // sum log1p(b)
  double sum_p = 0;         // sum p
  double sum_b = 0;         // sum b
  double sum_active = 0;    // sum (p - b)
  double sum_excess = 0;    // sum (p - rf)
  double sum_downside = 0;  // sum d^2, d = p - b with d > 0 set to 0
};
FirstPass first_pass(const double* p, const double* b, std::size_t n, double rf, const VecMath& m,
                     double* lp_out = nullptr, DrawdownChain* chain = nullptr, double share = 0.0);

// The centres of the second pass: the means of p, b and p - b (sum / n), the
// risk-free rate and the mean excess return.
struct Centers {
  double mean_p, mean_b, mean_active, rf, avg_excess;
};

// Second pass: sums of squared deviations around the centres.
struct SecondPass {
  double ss_p = 0;       // sum (p - mean_p)^2
  double ss_b = 0;       // sum (b - mean_b)^2
  double sp_pb = 0;      // sum (p - mean_p) * (b - mean_b)
  double ss_active = 0;  // sum ((p - b) - mean_active)^2
  double ss_excess = 0;  // sum ((p - rf) - avg_excess)^2
};
SecondPass second_pass(const double* p, const double* b, std::size_t n, const Centers& c,
                       DrawdownChain* chain = nullptr, double share = 0.0);

// Third pass: sum ((p - rf) - beta * (b - rf)), the numerator of alpha; a chain
// given here is scanned to its end.
double alpha_sum(const double* p, const double* b, std::size_t n, double rf, double beta,
                 DrawdownChain* chain = nullptr);

// sum ((p - rf) - avg)^2 on its own (the Sharpe denominator).
double excess_square_sum(const double* p, std::size_t n, double rf, double avg);

// --- The scalar steps, in numpy's order of operations ---------------------

// np.expm1(log_sum): the total compounded return.
double total_return(double log_sum, const VecMath& m);
// (1 + total) ** exponent - 1, numpy's scalar power (C pow).
double annualised_return(double total, double exponent);
// sum / (n - 1), then sqrt: ndarray.std(ddof=1) from its sum of squares.
double sample_std(double sum_sq, std::size_t n);
// np.cov's (X X^T) * (1 / (n - 1)) entry.
double cov_entry(double sum_prod, std::size_t n);
// (sum / (n - 1)) ** 0.5: the downside deviation.
double downside_deviation(double sum_sq, std::size_t n);
// F ** 0.5 (Python's float power) and np.sqrt(F).
double pow_half(double f);
double sqrt_of(double f);

}  // namespace risk
}  // namespace tv
