// Kernels of the risk metrics; see risk_metrics.hpp.
//
// This is the kernels' one file of compiler-specific vector code (GCC/Clang
// vector extensions, AVX2 and AVX-512 variants under target attributes), and
// the build declares it so (cmake/TalveryKernels.cmake).
//
// Bit-compatibility with numpy forbids fused multiply-add contraction (GCC
// contracts a * b + c even in ISO mode once FMA is available, as in the
// AVX-512 variants below): the build passes -ffp-contract=off, and the file
// asks for it too, so that no other build can lose it.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "kernels/risk_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#define TV_INLINE __attribute__((always_inline)) inline

namespace tv {
namespace risk {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's PW_BLOCKSIZE: pairwise summation recurses down to blocks of at most
// this many elements.
constexpr std::size_t kBlock = 128;

// --- numpy's pairwise summation ---------------------------------------------
//
// numpy's pairwise_sum (loops_utils.h.src) splits n > 128 elements at
// n2 = n / 2 - (n / 2) % 8 and adds the two halves' sums; a block of at most
// 128 elements is summed by the base case: fewer than 8 elements are added in
// order to 0.0; otherwise 8 accumulators r[0..7] take the elements
// round-robin, are combined as ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 +
// r7)), and the remaining n % 8 elements are added in order. np.add.reduce
// adds the result to the identity 0.0.
//
// The split depends only on n, so K series summed block by block in one
// traversal give the same K results as K separate numpy sums.

// Calls leaf(lo, len, out) for each base block of [lo, lo + n), in increasing
// order, and combines the K block sums as the recursion does.
template <int K, class Leaf>
void pairwise_tree(std::size_t lo, std::size_t n, Leaf& leaf, double* out) {
  if (n <= kBlock) {
    leaf(lo, n, out);
    return;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  double left[K], right[K];
  pairwise_tree<K>(lo, n2, leaf, left);
  pairwise_tree<K>(lo + n2, n - n2, leaf, right);
  for (int k = 0; k < K; ++k) out[k] = left[k] + right[k];
}

// np.add.reduce of K series: 0.0 + pairwise_sum (this turns a -0.0 into 0.0).
template <int K, class Leaf>
void reduce_sums(std::size_t n, Leaf& leaf, double* out) {
  pairwise_tree<K>(0, n, leaf, out);
  for (int k = 0; k < K; ++k) out[k] = 0.0 + out[k];
}

using Block = std::pair<std::size_t, std::size_t>;  // (start, length)

// The base blocks of [lo, lo + n) in order.
void collect_blocks(std::size_t lo, std::size_t n, std::vector<Block>& out) {
  if (n <= kBlock) {
    out.emplace_back(lo, n);
    return;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  collect_blocks(lo, n2, out);
  collect_blocks(lo + n2, n - n2, out);
}

// Combines block sums given in block order as the recursion does.
double combine_blocks(std::size_t n, const double*& sums) {
  if (n <= kBlock) return *sums++;
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  const double left = combine_blocks(n2, sums);
  const double right = combine_blocks(n - n2, sums);
  return left + right;
}

// --- Eight accumulators in native vectors -------------------------------------
//
// A V8<W> holds numpy's 8 accumulators r[0..7] in 8 / W vectors of W doubles:
// one AVX-512 register (W = 8), two AVX2 registers (W = 4) or four SSE2 / NEON
// registers (W = 2). Every lane does the same IEEE operations in the same
// order whatever W is, so the results do not depend on it. The kernels are
// written once over W and instantiated for each instruction set (the last
// section), chosen at run time.

template <int W>
struct Lanes;
template <>
struct Lanes<8> {
  typedef double v __attribute__((vector_size(64)));
  typedef long long m __attribute__((vector_size(64)));
};
template <>
struct Lanes<4> {
  typedef double v __attribute__((vector_size(32)));
  typedef long long m __attribute__((vector_size(32)));
};
template <>
struct Lanes<2> {
  typedef double v __attribute__((vector_size(16)));
  typedef long long m __attribute__((vector_size(16)));
};

template <int W>
struct V8 {
  static constexpr int P = 8 / W;
  typedef typename Lanes<W>::v vec;
  typedef typename Lanes<W>::m mask;
  vec x[P];
};

template <int W>
TV_INLINE V8<W> load8(const double* p) {
  V8<W> r;
  for (int k = 0; k < V8<W>::P; ++k) std::memcpy(&r.x[k], p + k * W, sizeof(r.x[k]));
  return r;
}
template <int W>
TV_INLINE V8<W> splat8(double a) {
  V8<W> r;
  for (int k = 0; k < V8<W>::P; ++k)
    for (int j = 0; j < W; ++j) r.x[k][j] = a;
  return r;
}
template <int W>
TV_INLINE V8<W> operator+(V8<W> a, V8<W> b) {
  for (int k = 0; k < V8<W>::P; ++k) a.x[k] += b.x[k];
  return a;
}
template <int W>
TV_INLINE V8<W> operator-(V8<W> a, V8<W> b) {
  for (int k = 0; k < V8<W>::P; ++k) a.x[k] -= b.x[k];
  return a;
}
template <int W>
TV_INLINE V8<W> operator*(V8<W> a, V8<W> b) {
  for (int k = 0; k < V8<W>::P; ++k) a.x[k] *= b.x[k];
  return a;
}
template <int W>
TV_INLINE V8<W>& operator+=(V8<W>& a, V8<W> b) {
  return a = a + b;
}

// diff[diff > 0] = 0: a NaN compares false and stays.
inline double clamp_pos(double d) { return d > 0.0 ? 0.0 : d; }
template <int W>
TV_INLINE V8<W> clamp_pos(V8<W> d) {
  typedef typename V8<W>::vec vec;
  typedef typename V8<W>::mask mask;
  const vec zero = {};
  for (int k = 0; k < V8<W>::P; ++k) {
    const mask gt = d.x[k] > zero;
    d.x[k] = reinterpret_cast<vec>(reinterpret_cast<mask>(d.x[k]) & ~gt);
  }
  return d;
}

// numpy's ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)).
template <int W>
TV_INLINE double tree8(const V8<W>& a) {
  double r[8];
  std::memcpy(r, a.x, sizeof r);
  return ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
}

#if defined(__clang__)
#define TV_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define TV_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, Lanes<8>::m{__VA_ARGS__})
#endif

// tree8 of K accumulator sets (K <= 8) into out[0, K). With one register per
// set, the eight trees are done at once on transposed lanes: pairs, then pairs
// of pairs, then the two halves; the same additions in the same order.
template <int W, int K>
TV_INLINE void tree8_many(const V8<W>* a, double* out) {
  if constexpr (W == 8) {
    typedef Lanes<8>::v v;
    v x[8];
    for (int k = 0; k < 8; ++k) x[k] = a[k < K ? k : K - 1].x[0];
    v l1[4], l2[2];
    for (int k = 0; k < 4; ++k)
      l1[k] = TV_SHUFFLE(x[2 * k], x[2 * k + 1], 0, 8, 2, 10, 4, 12, 6, 14) +
              TV_SHUFFLE(x[2 * k], x[2 * k + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    // l1[0] = [a01 b01 a23 b23 a45 b45 a67 b67]
    for (int k = 0; k < 2; ++k)
      l2[k] = TV_SHUFFLE(l1[2 * k], l1[2 * k + 1], 0, 1, 8, 9, 4, 5, 12, 13) +
              TV_SHUFFLE(l1[2 * k], l1[2 * k + 1], 2, 3, 10, 11, 6, 7, 14, 15);
    // l2[0] = [a0123 b0123 c0123 d0123 a4567 b4567 c4567 d4567]
    const v t =
        TV_SHUFFLE(l2[0], l2[1], 0, 1, 2, 3, 8, 9, 10, 11) + TV_SHUFFLE(l2[0], l2[1], 4, 5, 6, 7, 12, 13, 14, 15);
    for (int k = 0; k < K; ++k) out[k] = t[k];
  } else {
    for (int k = 0; k < K; ++k) out[k] = tree8(a[k]);
  }
}

// --- The drawdown scan ------------------------------------------------------
//
// numpy computes the wealth W = exp(cumsum(log1p(p))), its running peak
// P = maximum.accumulate(W) (here with the initial wealth 1.0 ahead of it),
// D = (W - P) / P and min(D). Rather than an exp and a division per period,
// the scan works on the log-wealth s = cumsum(log1p(p)), summed in order as
// numpy's cumsum does: the peak only changes at a new high of s, and while the
// peak stays, (W - P) / P is smallest at the lowest W, that is at the lowest s,
// because rounding is monotonic. So the scan records for each stretch under
// one peak that ends below it the lowest s and the peak's s, and (exp(low) -
// exp(peak)) / exp(peak) is evaluated once per stretch, with the same exp:
// the minimum is the one numpy finds.

using Regs = DrawdownChain::Regs;

// One step of the scan. Branch-free for the frequent new lows; a new peak is
// rare (a random walk of n steps has about sqrt(n) of them), and at a new peak
// s exceeds every value before it, so `low` is still the stretch's own low. A
// stretch that ends below its peak is written to out as (low, peak).
TV_INLINE void scan_step(double x, double& s, double& peak, double& low, double*& out) {
  s += x;
  low = s < low ? s : low;
  if (__builtin_expect(s > peak, 0)) {
    if (low < peak) {
      out[0] = low;
      out[1] = peak;
      out += 2;
    }
    peak = s;
    low = s;
  }
}

TV_INLINE double* scan_steps(const double* lp, std::size_t m, double& s_, double& peak_, double& low_, double* out) {
  double s = s_, peak = peak_, low = low_;
  for (std::size_t i = 0; i < m; ++i) scan_step(lp[i], s, peak, low, out);
  s_ = s;
  peak_ = peak;
  low_ = low;
  return out;
}

// K steps, unrolled: inside a vector loop the running values then stay in
// floating-point registers, and the chain of additions through s runs beside
// the loop's vector work.
template <int K>
TV_INLINE void scan_fixed(const double*& lp, double& s, double& peak, double& low, double*& out) {
  for (int j = 0; j < K; ++j) scan_step(lp[j], s, peak, low, out);
  lp += K;
}

// A scan with no other work beside it, out of line so that its values stay in
// registers.
__attribute__((noinline)) double* scan_only(const double* lp, std::size_t m, Regs& r, double* out) {
  return scan_steps(lp, m, r.s, r.peak, r.low, out);
}

// A block kernel's share of the chain: `left` steps over lp, writing stretches
// to out.
struct ChainShare {
  const double* lp = nullptr;
  std::size_t left = 0;
  double* out = nullptr;
};

// The chain's state inside a block kernel.
struct ChainRun {
  double s, peak, low;
  const double* lp;
  const double* start;
  std::size_t left;
  double* out;
  TV_INLINE ChainRun(const ChainShare& ch, const Regs& r)
      : s(r.s), peak(r.peak), low(r.low), lp(ch.lp), start(ch.lp), left(ch.left), out(ch.out) {}
  template <int K>
  TV_INLINE void step() {
    scan_fixed<K>(lp, s, peak, low, out);
  }
  // The steps not taken in the loop; returns the new end of the stretches.
  TV_INLINE double* finish(Regs& r) {
    out = scan_steps(lp, left - static_cast<std::size_t>(lp - start), s, peak, low, out);
    r.s = s;
    r.peak = peak;
    r.low = low;
    return out;
  }
};

// --- Block kernels of the passes ----------------------------------------------
//
// Each runs numpy's base case for its sums over one block and K steps of the
// chain per iteration of eight periods (the rest after the loop).

// First pass over one block: sums of log1p(p), log1p(b), p, b, p - b, p - rf
// and of the squared clamped p - b, given the block's log1p values.
template <int W, int K>
TV_INLINE double* first_body(const double* p, const double* b, const double* lp, const double* lb, std::size_t n,
                             double rf, double* out, const ChainShare& ch, Regs& regs) {
  ChainRun chain(ch, regs);
  double res[7] = {0., 0., 0., 0., 0., 0., 0.};
  std::size_t i = 0;
  if (n >= 8) {
    const std::size_t stop = n - (n % 8);
    const V8<W> rfv = splat8<W>(rf);
    V8<W> pv = load8<W>(p), bv = load8<W>(b);
    V8<W> d = pv - bv, z = clamp_pos(d);
    V8<W> r[7] = {load8<W>(lp), load8<W>(lb), pv, bv, d, pv - rfv, z * z};
    for (i = 8; i < stop; i += 8) {
      pv = load8<W>(p + i);
      bv = load8<W>(b + i);
      d = pv - bv;
      z = clamp_pos(d);
      r[0] += load8<W>(lp + i);
      r[1] += load8<W>(lb + i);
      r[2] += pv;
      r[3] += bv;
      r[4] += d;
      r[5] += pv - rfv;
      r[6] += z * z;
      chain.template step<K>();
    }
    tree8_many<W, 7>(r, res);
  }
  for (; i < n; ++i) {
    const double d = p[i] - b[i];
    const double z = clamp_pos(d);
    res[0] += lp[i];
    res[1] += lb[i];
    res[2] += p[i];
    res[3] += b[i];
    res[4] += d;
    res[5] += p[i] - rf;
    res[6] += z * z;
  }
  for (int k = 0; k < 7; ++k) out[k] = res[k];
  return chain.finish(regs);
}

// Second pass over one block: squared deviations of p, b, p - b and p - rf from
// their centres and the cross products of the deviations of p and b.
template <int W, int K>
TV_INLINE double* second_body(const double* p, const double* b, std::size_t n, const Centers& c, double* out,
                              const ChainShare& ch, Regs& regs) {
  const double mp = c.mean_p, mb = c.mean_b, ma = c.mean_active, rf = c.rf, ae = c.avg_excess;
  ChainRun chain(ch, regs);
  double res[5] = {0., 0., 0., 0., 0.};
  std::size_t i = 0;
  if (n >= 8) {
    const std::size_t stop = n - (n % 8);
    const V8<W> mpv = splat8<W>(mp), mbv = splat8<W>(mb), mav = splat8<W>(ma), rfv = splat8<W>(rf), aev = splat8<W>(ae);
    V8<W> pv = load8<W>(p), bv = load8<W>(b);
    V8<W> dp = pv - mpv, db = bv - mbv, da = (pv - bv) - mav, de = (pv - rfv) - aev;
    V8<W> r[5] = {dp * dp, db * db, dp * db, da * da, de * de};
    for (i = 8; i < stop; i += 8) {
      pv = load8<W>(p + i);
      bv = load8<W>(b + i);
      dp = pv - mpv;
      db = bv - mbv;
      da = (pv - bv) - mav;
      de = (pv - rfv) - aev;
      r[0] += dp * dp;
      r[1] += db * db;
      r[2] += dp * db;
      r[3] += da * da;
      r[4] += de * de;
      chain.template step<K>();
    }
    tree8_many<W, 5>(r, res);
  }
  for (; i < n; ++i) {
    const double dp = p[i] - mp, db = b[i] - mb, da = (p[i] - b[i]) - ma, de = (p[i] - rf) - ae;
    res[0] += dp * dp;
    res[1] += db * db;
    res[2] += dp * db;
    res[3] += da * da;
    res[4] += de * de;
  }
  for (int k = 0; k < 5; ++k) out[k] = res[k];
  return chain.finish(regs);
}

// Alpha's terms (p - rf) - beta * (b - rf) of eight periods.
template <int W>
TV_INLINE V8<W> alpha_terms(const double* p, const double* b, V8<W> rfv, V8<W> betav) {
  return (load8<W>(p) - rfv) - betav * (load8<W>(b) - rfv);
}

// Alpha's sums over four blocks of at least 16 periods each in one loop: one
// block's accumulators make a single chain of additions, four blocks' make
// independent ones.
template <int W, int K>
TV_INLINE double* alpha4_body(const double* p, const double* b, const Block* blocks, double rf, double beta,
                              double* out, const ChainShare& ch, Regs& regs, std::size_t common) {
  ChainRun chain(ch, regs);
  const V8<W> rfv = splat8<W>(rf), betav = splat8<W>(beta);
  const double* ps[4];
  const double* bs[4];
  std::size_t stop[4];
  V8<W> r[4];
  for (int k = 0; k < 4; ++k) {
    ps[k] = p + blocks[k].first;
    bs[k] = b + blocks[k].first;
    stop[k] = blocks[k].second - blocks[k].second % 8;
    r[k] = alpha_terms<W>(ps[k], bs[k], rfv, betav);
  }
  std::size_t i;
  for (i = 8; i < common; i += 8) {
    for (int k = 0; k < 4; ++k) r[k] += alpha_terms<W>(ps[k] + i, bs[k] + i, rfv, betav);
    chain.template step<K>();
  }
  // The blocks' lengths differ by at most a few groups of 8.
  for (int k = 0; k < 4; ++k)
    for (std::size_t j = i; j < stop[k]; j += 8) r[k] += alpha_terms<W>(ps[k] + j, bs[k] + j, rfv, betav);
  double res[4];
  tree8_many<W, 4>(r, res);
  for (int k = 0; k < 4; ++k) {
    for (std::size_t j = stop[k]; j < blocks[k].second; ++j) res[k] += (ps[k][j] - rf) - beta * (bs[k][j] - rf);
    out[k] = res[k];
  }
  return chain.finish(regs);
}

// Alpha's sum over one block.
template <int W>
TV_INLINE double alpha1_body(const double* p, const double* b, std::size_t n, double rf, double beta) {
  double res = 0.;
  std::size_t i = 0;
  if (n >= 8) {
    const V8<W> rfv = splat8<W>(rf), betav = splat8<W>(beta);
    V8<W> r = alpha_terms<W>(p, b, rfv, betav);
    const std::size_t stop = n - (n % 8);
    for (i = 8; i < stop; i += 8) r += alpha_terms<W>(p + i, b + i, rfv, betav);
    res = tree8(r);
  }
  for (; i < n; ++i) res += (p[i] - rf) - beta * (b[i] - rf);
  return res;
}

// A plain base-case sum of one array.
template <int W>
TV_INLINE double sum_body(const double* a, std::size_t n) {
  double res = 0.;
  std::size_t i = 0;
  if (n >= 8) {
    V8<W> r = load8<W>(a);
    const std::size_t stop = n - (n % 8);
    for (i = 8; i < stop; i += 8) r += load8<W>(a + i);
    res = tree8(r);
  }
  for (; i < n; ++i) res += a[i];
  return res;
}

// The chain steps per loop iteration, a compile-time constant in each body.
constexpr std::size_t kMaxPer = 8;

inline std::size_t steps_per(std::size_t steps, std::size_t iterations) {
  return iterations ? std::min(kMaxPer, steps / iterations) : 0;
}

#define TV_DISPATCH_PER(per, BODY) \
  switch (per) {                   \
    case 0: return BODY(0);        \
    case 1: return BODY(1);        \
    case 2: return BODY(2);        \
    case 3: return BODY(3);        \
    case 4: return BODY(4);        \
    case 5: return BODY(5);        \
    case 6: return BODY(6);        \
    case 7: return BODY(7);        \
    default: return BODY(8);       \
  }

// The kernels of one instruction set.
struct Kernels {
  double* (*first)(const double* p, const double* b, const double* lp, const double* lb, std::size_t n, double rf,
                   double* out, const ChainShare& ch, Regs& regs);
  double* (*second)(const double* p, const double* b, std::size_t n, const Centers& c, double* out,
                    const ChainShare& ch, Regs& regs);
  double* (*alpha4)(const double* p, const double* b, const Block* blocks, double rf, double beta, double* out,
                    const ChainShare& ch, Regs& regs);
  double (*alpha1)(const double* p, const double* b, std::size_t n, double rf, double beta);
  double (*sum)(const double* a, std::size_t n);
};

#define TV_DEFINE_KERNELS(NAME, W, TARGET)                                                                         \
  TARGET double* NAME##_first(const double* p, const double* b, const double* lp, const double* lb, std::size_t n, \
                              double rf, double* out, const ChainShare& ch, Regs& regs) {                          \
    const std::size_t per = n >= 16 ? steps_per(ch.left, (n - n % 8) / 8 - 1) : 0;                                 \
    TV_DISPATCH_PER(per, TV_FIRST_##W)                                                                             \
  }                                                                                                                \
  TARGET double* NAME##_second(const double* p, const double* b, std::size_t n, const Centers& c, double* out,     \
                               const ChainShare& ch, Regs& regs) {                                                 \
    const std::size_t per = n >= 16 ? steps_per(ch.left, (n - n % 8) / 8 - 1) : 0;                                 \
    TV_DISPATCH_PER(per, TV_SECOND_##W)                                                                            \
  }                                                                                                                \
  TARGET double* NAME##_alpha4(const double* p, const double* b, const Block* blocks, double rf, double beta,      \
                               double* out, const ChainShare& ch, Regs& regs) {                                    \
    std::size_t common = kBlock;                                                                                   \
    for (int k = 0; k < 4; ++k) common = std::min(common, blocks[k].second - blocks[k].second % 8);                \
    const std::size_t per = steps_per(ch.left, common / 8 - 1);                                                    \
    TV_DISPATCH_PER(per, TV_ALPHA4_##W)                                                                            \
  }                                                                                                                \
  TARGET double NAME##_alpha1(const double* p, const double* b, std::size_t n, double rf, double beta) {           \
    return alpha1_body<W>(p, b, n, rf, beta);                                                                      \
  }                                                                                                                \
  TARGET double NAME##_sum(const double* a, std::size_t n) { return sum_body<W>(a, n); }                           \
  const Kernels NAME##_kernels = {NAME##_first, NAME##_second, NAME##_alpha4, NAME##_alpha1, NAME##_sum};

#define TV_FIRST_8(K) first_body<8, K>(p, b, lp, lb, n, rf, out, ch, regs)
#define TV_FIRST_4(K) first_body<4, K>(p, b, lp, lb, n, rf, out, ch, regs)
#define TV_FIRST_2(K) first_body<2, K>(p, b, lp, lb, n, rf, out, ch, regs)
#define TV_SECOND_8(K) second_body<8, K>(p, b, n, c, out, ch, regs)
#define TV_SECOND_4(K) second_body<4, K>(p, b, n, c, out, ch, regs)
#define TV_SECOND_2(K) second_body<2, K>(p, b, n, c, out, ch, regs)
#define TV_ALPHA4_8(K) alpha4_body<8, K>(p, b, blocks, rf, beta, out, ch, regs, common)
#define TV_ALPHA4_4(K) alpha4_body<4, K>(p, b, blocks, rf, beta, out, ch, regs, common)
#define TV_ALPHA4_2(K) alpha4_body<2, K>(p, b, blocks, rf, beta, out, ch, regs, common)

TV_DEFINE_KERNELS(base, 2, )
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TV_X86_DISPATCH 1
TV_DEFINE_KERNELS(avx2, 4, __attribute__((target("avx2"))))
TV_DEFINE_KERNELS(avx512, 8, __attribute__((target("avx512f"))))
#endif

// The widest kernels this processor runs. The environment variable
// TALVERY_RISK_ISA ("base", "avx2" or "avx512") caps the choice, so that tests
// can check that every variant gives the same bits.
const Kernels& kernels() {
  static const Kernels* chosen = [] {
    const char* cap = std::getenv("TALVERY_RISK_ISA");
    const std::string limit = cap ? cap : "";
    if (limit == "base") return &base_kernels;
#ifdef TV_X86_DISPATCH
    __builtin_cpu_init();
    if (limit != "avx2" && __builtin_cpu_supports("avx512f")) return &avx512_kernels;
    if (__builtin_cpu_supports("avx2")) return &avx2_kernels;
#endif
    return &base_kernels;
  }();
  return *chosen;
}

}  // namespace

const char* kernel_isa() {
  const Kernels* k = &kernels();
#ifdef TV_X86_DISPATCH
  if (k == &avx512_kernels) return "avx512";
  if (k == &avx2_kernels) return "avx2";
#endif
  (void)k;
  return "base";
}

namespace {

// --- The chain's pacing --------------------------------------------------------

// How a pass hands out its chain share: block [lo, lo + len) of the pass's n
// periods takes its proportional part of `total` steps.
class ChainPacer {
 public:
  ChainPacer(DrawdownChain* chain, std::size_t n, std::size_t total)
      : chain_(chain), n_(n), total_(chain && n ? std::min(total, chain->size() - chain->done()) : 0) {}

  ChainShare take(std::size_t lo, std::size_t len) {
    ChainShare ch;
    if (!total_) return ch;
    const std::size_t to = (lo + len) * total_ / n_;
    ch.left = to - given_;
    given_ = to;
    ch.lp = chain_->next();
    ch.out = chain_->room(ch.left);
    return ch;
  }
  void commit(std::size_t steps, double* end) {
    if (chain_ && steps) chain_->commit(steps, end);
  }
  Regs& regs() { return chain_ ? chain_->regs() : dummy_; }

 private:
  DrawdownChain* chain_;
  std::size_t n_, total_;
  std::size_t given_ = 0;
  Regs dummy_;
};

std::size_t share_of(std::size_t n, double share) {
  return static_cast<std::size_t>(static_cast<double>(n) * std::min(std::max(share, 0.0), 1.0));
}

void std_log1p(const double* in, double* out, std::size_t n, void*) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(in[i]);
}
void std_exp(const double* in, double* out, std::size_t n, void*) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}
void std_expm1(const double* in, double* out, std::size_t n, void*) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::expm1(in[i]);
}

}  // namespace

const VecMath& default_math() {
  static const VecMath m{std_log1p, std_exp, std_expm1, nullptr};
  return m;
}

double pairwise_sum(const double* a, std::size_t n) {
  const Kernels& kern = kernels();
  auto leaf = [a, &kern](std::size_t lo, std::size_t len, double* out) { out[0] = kern.sum(a + lo, len); };
  double s;
  reduce_sums<1>(n, leaf, &s);
  return s;
}

double mean(const double* a, std::size_t n) { return pairwise_sum(a, n) / static_cast<double>(n); }

double std_ddof1(const double* a, std::size_t n) {
  const Kernels& kern = kernels();
  const double mu = mean(a, n);
  auto leaf = [a, mu, &kern](std::size_t lo, std::size_t len, double* out) {
    double t[kBlock];
    const double* x = a + lo;
    for (std::size_t i = 0; i < len; ++i) {
      const double d = x[i] - mu;
      t[i] = d * d;
    }
    out[0] = kern.sum(t, len);
  };
  double ss;
  reduce_sums<1>(n, leaf, &ss);
  return sample_std(ss, n);
}

// --- The drawdown chain ---------------------------------------------------------

DrawdownChain::DrawdownChain(const double* lp, std::size_t n) : lp_(lp), n_(n) {}
DrawdownChain::~DrawdownChain() = default;

double* DrawdownChain::room(std::size_t count) {
  // At most one stretch ends per period (and one more at the end).
  const std::size_t need = used_ + 2 * count + 3;
  if (need > cap_) {
    const std::size_t cap = std::max<std::size_t>(2 * cap_, std::max<std::size_t>(need, 64));
    std::unique_ptr<double[]> grown(new double[cap]);
    if (used_) std::memcpy(grown.get(), stretches_.get(), used_ * sizeof(double));
    stretches_ = std::move(grown);
    cap_ = cap;
  }
  return stretches_.get() + used_;
}

void DrawdownChain::commit(std::size_t count, double* end) {
  done_ += count;
  used_ = static_cast<std::size_t>(end - stretches_.get());
}

void DrawdownChain::advance(std::size_t count) {
  count = std::min(count, n_ - done_);
  if (!count) return;
  double* out = room(count);
  commit(count, scan_only(lp_ + done_, count, regs_, out));
}

double DrawdownChain::result(const VecMath& m) {
  if (finished_) return result_;
  advance(n_ - done_);
  finished_ = true;
  // No period, or a NaN anywhere in the cumulative sum (it stays to its end:
  // numpy's running maximum turns NaN there and so does the minimum).
  if (n_ == 0 || std::isnan(regs_.s)) return result_ = kNaN;
  room(0);
  double* logs = stretches_.get();
  if (regs_.low < regs_.peak) {
    logs[used_++] = regs_.low;
    logs[used_++] = regs_.peak;
  }
  logs[used_++] = regs_.peak;  // the highest peak: does the wealth overflow?
  std::unique_ptr<double[]> w(new double[used_]);
  m.exp(logs, w.get(), used_, m.ctx);
  // A peak of +inf wealth gives (W - inf) / inf = NaN from there on.
  if (std::isinf(w[used_ - 1])) return result_ = kNaN;
  double res = 0.0;
  for (std::size_t k = 0; k + 1 < used_; k += 2) {
    const double wealth = w[k];
    const double peak = logs[k + 1] == 0.0 ? 1.0 : w[k + 1];  // the initial wealth itself
    const double dd = (wealth - peak) / peak;
    if (dd < res) res = dd;
  }
  return result_ = res;
}

double max_drawdown(const double* x, std::size_t n, const VecMath& m) {
  if (n == 0) return kNaN;
  std::unique_ptr<double[]> lp(new double[n]);
  m.log1p(x, lp.get(), n, m.ctx);
  DrawdownChain chain(lp.get(), n);
  return chain.result(m);
}

// --- The passes --------------------------------------------------------------------

FirstPass first_pass(const double* p, const double* b, std::size_t n, double rf, const VecMath& m, double* lp_out,
                     DrawdownChain* chain, double share) {
  const Kernels& kern = kernels();
  // log1p in chunks of up to kChunk periods, one call each into the vector
  // loop: fewer calls than one per block, and the chunk stays in cache for
  // the blocks that read it.
  constexpr std::size_t kChunk = 2048;
  const std::size_t chunk = std::min(n, kChunk);
  std::unique_ptr<double[]> buf(new double[lp_out ? chunk : 2 * chunk]);
  double* lb = buf.get();
  double* lp_chunk = lp_out ? nullptr : buf.get() + chunk;
  std::size_t c0 = 0, c1 = 0;    // the chunk [c0, c1) computed
  if (!lp_out) chain = nullptr;  // the chain reads lp_out
  // The chain lags the blocks (share <= 1), so its log1p values are ready.
  ChainPacer pacer(chain, n, share_of(n, share));
  auto leaf = [&](std::size_t lo, std::size_t len, double* out) {
    if (lo + len > c1) {  // blocks come in order: the next chunk starts here
      c0 = lo;
      c1 = std::min(n, lo + chunk);
      m.log1p(p + c0, lp_out ? lp_out + c0 : lp_chunk, c1 - c0, m.ctx);
      m.log1p(b + c0, lb, c1 - c0, m.ctx);
    }
    const double* lp = lp_out ? lp_out + lo : lp_chunk + (lo - c0);
    ChainShare ch = pacer.take(lo, len);
    if (ch.lp && ch.lp + ch.left > lp + len) ch = ChainShare();  // never ahead of the log1p values
    const std::size_t steps = ch.left;
    pacer.commit(steps, kern.first(p + lo, b + lo, lp, lb + (lo - c0), len, rf, out, ch, pacer.regs()));
  };
  double s[7];
  reduce_sums<7>(n, leaf, s);
  FirstPass r;
  r.log_p = s[0];
  r.log_b = s[1];
  r.sum_p = s[2];
  r.sum_b = s[3];
  r.sum_active = s[4];
  r.sum_excess = s[5];
  r.sum_downside = s[6];
  return r;
}

SecondPass second_pass(const double* p, const double* b, std::size_t n, const Centers& c, DrawdownChain* chain,
                       double share) {
  const Kernels& kern = kernels();
  ChainPacer pacer(chain, n, share_of(n, share));
  auto leaf = [&](std::size_t lo, std::size_t len, double* out) {
    ChainShare ch = pacer.take(lo, len);
    const std::size_t steps = ch.left;
    pacer.commit(steps, kern.second(p + lo, b + lo, len, c, out, ch, pacer.regs()));
  };
  double s[5];
  reduce_sums<5>(n, leaf, s);
  SecondPass r;
  r.ss_p = s[0];
  r.ss_b = s[1];
  r.sp_pb = s[2];
  r.ss_active = s[3];
  r.ss_excess = s[4];
  return r;
}

double alpha_sum(const double* p, const double* b, std::size_t n, double rf, double beta, DrawdownChain* chain) {
  const Kernels& kern = kernels();
  double total;
  if (n <= kBlock) {
    total = 0.0 + kern.alpha1(p, b, n, rf, beta);
  } else {
    // Blocks of more than 128 periods split into blocks of at least 64.
    std::vector<Block> blocks;
    blocks.reserve(2 * n / kBlock + 2);
    collect_blocks(0, n, blocks);
    std::vector<double> sums(blocks.size());
    ChainPacer pacer(chain, n, chain ? chain->size() : 0);
    std::size_t k = 0;
    for (; k + 4 <= blocks.size(); k += 4) {
      const std::size_t lo = blocks[k].first;
      const std::size_t len = blocks[k + 3].first + blocks[k + 3].second - lo;
      ChainShare ch = pacer.take(lo, len);
      const std::size_t steps = ch.left;
      pacer.commit(steps, kern.alpha4(p, b, blocks.data() + k, rf, beta, sums.data() + k, ch, pacer.regs()));
    }
    for (; k < blocks.size(); ++k)
      sums[k] = kern.alpha1(p + blocks[k].first, b + blocks[k].first, blocks[k].second, rf, beta);
    const double* cursor = sums.data();
    total = 0.0 + combine_blocks(n, cursor);
  }
  if (chain) chain->advance(chain->size());
  return total;
}

double excess_square_sum(const double* p, std::size_t n, double rf, double avg) {
  const Kernels& kern = kernels();
  auto leaf = [&](std::size_t lo, std::size_t len, double* out) {
    double t[kBlock];
    const double* pp = p + lo;
    for (std::size_t i = 0; i < len; ++i) {
      const double d = (pp[i] - rf) - avg;
      t[i] = d * d;
    }
    out[0] = kern.sum(t, len);
  };
  double s;
  reduce_sums<1>(n, leaf, &s);
  return s;
}

// --- Scalar steps ------------------------------------------------------------------

double total_return(double log_sum, const VecMath& m) {
  double r;
  m.expm1(&log_sum, &r, 1, m.ctx);
  return r;
}

double annualised_return(double total, double exponent) { return std::pow(1.0 + total, exponent) - 1.0; }

double sample_std(double sum_sq, std::size_t n) { return std::sqrt(sum_sq / static_cast<double>(n - 1)); }

double cov_entry(double sum_prod, std::size_t n) { return sum_prod * (1.0 / static_cast<double>(n - 1)); }

double downside_deviation(double sum_sq, std::size_t n) { return std::pow(sum_sq / static_cast<double>(n - 1), 0.5); }

double pow_half(double f) { return std::pow(f, 0.5); }

double sqrt_of(double f) { return std::sqrt(f); }

}  // namespace risk
}  // namespace tv
