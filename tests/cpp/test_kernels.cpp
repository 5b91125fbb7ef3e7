// The kernels' edge cases that are easier to reach from C++ than through the
// modules: bounds, aliasing, empty inputs, unaligned and strided buffers, and
// each vector variant of the risk kernels (TALVERY_RISK_ISA picks it; the
// test command runs this program once per variant and compares the digests
// it prints, so every variant gives the same bits).
//
// Built against talvery_kernels alone (tests/cpp/CMakeLists.txt): no Python.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "kernels/adjust_kernel.hpp"
#include "kernels/bcolz_check.hpp"
#include "kernels/dates.hpp"
#include "kernels/daybar_kernel.hpp"
#include "kernels/num_column.hpp"
#include "kernels/risk_metrics.hpp"

namespace {

// ---------------------------------------------------------------- harness

int checks_failed = 0;

void check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  ++checks_failed;
  std::printf("  %s:%d: %s\n", file, line, what);
}
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)

// Bit-for-bit equality (NaN equals NaN of the same bits).
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
#define CHECK_BITS(a, b) check(same_bits((a), (b)), #a " == " #b " (bits)", __FILE__, __LINE__)

// Every risk result, hashed, for the comparison across vector variants.
uint64_t digest = 1469598103934665603ull;
void fold(double v) {
  unsigned char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  for (unsigned char c : bytes) digest = (digest ^ c) * 1099511628211ull;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A deterministic series of daily-return-like values.
std::vector<double> series(std::size_t n, uint64_t seed) {
  std::vector<double> out(n);
  uint64_t s = seed * 2862933555777941757ull + 3037000493ull;
  for (double& v : out) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 0.08;
  }
  return out;
}

// ---------------------------------------------------------------- numpy's sums, written plainly

// numpy's pairwise_sum over a[0, n).
double np_pairwise(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[i + k];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return np_pairwise(a, n2) + np_pairwise(a + n2, n - n2);
}

// np.sum of a contiguous float64 array.
double np_sum(const std::vector<double>& a) { return 0.0 + np_pairwise(a.data(), a.size()); }

template <typename F>
std::vector<double> each(std::size_t n, F&& f) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
  return out;
}

// The drawdown as numpy computes it from cumprod-like wealth: running peak
// from the initial wealth 1.0, signed.
double plain_drawdown(const std::vector<double>& x) {
  if (x.empty()) return kNaN;
  double s = 0.0, peak = 1.0, worst = 0.0;
  for (double v : x) {
    s += std::log1p(v);
    const double w = std::exp(s);
    if (std::isnan(w)) return kNaN;
    if (w > peak) peak = w;
    const double dd = (w - peak) / peak;
    if (dd < worst) worst = dd;
  }
  return std::isinf(peak) ? kNaN : worst;
}

// Lengths around every boundary of the sums: the 8 accumulators, the
// 128-element base blocks, the splits above them, and the chunks of 2048.
const std::size_t kLengths[] = {0,   1,   2,   7,   8,   9,   15,  16,  17,   63,   64,   65,   127, 128,
                                129, 130, 255, 256, 257, 511, 512, 513, 1000, 2047, 2048, 2049, 5003};

// ---------------------------------------------------------------- risk kernels

void test_pairwise_sum_matches_numpy_at_every_boundary() {
  for (std::size_t n : kLengths) {
    // one extra element in front, so the series starts off a 16-byte boundary
    std::vector<double> buf = series(n + 1, n);
    const double* a = buf.data() + 1;
    std::vector<double> v(a, a + n);
    const double got = tv::risk::pairwise_sum(a, n);
    CHECK_BITS(got, np_sum(v));
    fold(got);
    fold(tv::risk::mean(a, n));
    if (n >= 2) fold(tv::risk::std_ddof1(a, n));
  }
  CHECK_BITS(tv::risk::pairwise_sum(nullptr, 0), 0.0);
  CHECK(std::isnan(tv::risk::mean(nullptr, 0)));
  const double neg_zero[3] = {-0.0, -0.0, -0.0};
  CHECK_BITS(tv::risk::pairwise_sum(neg_zero, 3), 0.0);  // 0.0 + (-0.0): numpy's identity
}

void test_sums_propagate_nan_and_infinities() {
  for (std::size_t n : {std::size_t(5), std::size_t(100), std::size_t(1000)}) {
    std::vector<double> v = series(n, 7);
    v[n / 2] = kNaN;
    CHECK(std::isnan(tv::risk::pairwise_sum(v.data(), n)));
    v[n / 2] = kInf;
    CHECK(tv::risk::pairwise_sum(v.data(), n) == kInf);
    v[n - 1] = -kInf;
    CHECK(std::isnan(tv::risk::pairwise_sum(v.data(), n)));
  }
}

void test_passes_match_numpy_elementwise_sums() {
  const tv::risk::VecMath& m = tv::risk::default_math();
  const double rf = 0.035 / 244;
  for (std::size_t n : kLengths) {
    std::vector<double> pbuf = series(n + 1, 2 * n + 1), b = series(n, 2 * n + 2);
    const double* p = pbuf.data() + 1;  // unaligned on purpose
    tv::risk::FirstPass f = tv::risk::first_pass(p, b.data(), n, rf, m);
    CHECK_BITS(f.sum_p, np_sum(std::vector<double>(p, p + n)));
    CHECK_BITS(f.sum_b, np_sum(b));
    CHECK_BITS(f.log_p, np_sum(each(n, [&](std::size_t i) { return std::log1p(p[i]); })));
    CHECK_BITS(f.log_b, np_sum(each(n, [&](std::size_t i) { return std::log1p(b[i]); })));
    CHECK_BITS(f.sum_active, np_sum(each(n, [&](std::size_t i) { return p[i] - b[i]; })));
    CHECK_BITS(f.sum_excess, np_sum(each(n, [&](std::size_t i) { return p[i] - rf; })));
    CHECK_BITS(f.sum_downside, np_sum(each(n, [&](std::size_t i) {
                 double d = p[i] - b[i];
                 if (d > 0) d = 0;
                 return d * d;
               })));
    for (double v : {f.log_p, f.log_b, f.sum_p, f.sum_b, f.sum_active, f.sum_excess, f.sum_downside}) fold(v);
    if (n == 0) continue;

    const double dn = static_cast<double>(n);
    tv::risk::Centers c{f.sum_p / dn, f.sum_b / dn, f.sum_active / dn, rf, f.sum_excess / dn};
    tv::risk::SecondPass s = tv::risk::second_pass(p, b.data(), n, c);
    CHECK_BITS(s.ss_p, np_sum(each(n, [&](std::size_t i) { return (p[i] - c.mean_p) * (p[i] - c.mean_p); })));
    CHECK_BITS(s.ss_b, np_sum(each(n, [&](std::size_t i) { return (b[i] - c.mean_b) * (b[i] - c.mean_b); })));
    CHECK_BITS(s.sp_pb, np_sum(each(n, [&](std::size_t i) { return (p[i] - c.mean_p) * (b[i] - c.mean_b); })));
    CHECK_BITS(s.ss_active, np_sum(each(n, [&](std::size_t i) {
                 const double d = (p[i] - b[i]) - c.mean_active;
                 return d * d;
               })));
    CHECK_BITS(s.ss_excess, np_sum(each(n, [&](std::size_t i) {
                 const double d = (p[i] - rf) - c.avg_excess;
                 return d * d;
               })));
    CHECK_BITS(tv::risk::excess_square_sum(p, n, rf, c.avg_excess), s.ss_excess);
    for (double v : {s.ss_p, s.ss_b, s.sp_pb, s.ss_active, s.ss_excess}) fold(v);

    const double beta = 0.8;
    const double alpha = tv::risk::alpha_sum(p, b.data(), n, rf, beta);
    CHECK_BITS(alpha, np_sum(each(n, [&](std::size_t i) { return (p[i] - rf) - beta * (b[i] - rf); })));
    fold(alpha);
  }
}

void test_strategy_and_benchmark_may_be_one_buffer() {
  const tv::risk::VecMath& m = tv::risk::default_math();
  for (std::size_t n : {std::size_t(3), std::size_t(129), std::size_t(3000)}) {
    std::vector<double> p = series(n, 11);
    tv::risk::FirstPass f = tv::risk::first_pass(p.data(), p.data(), n, 0.0, m);
    CHECK_BITS(f.sum_p, f.sum_b);
    CHECK_BITS(f.log_p, f.log_b);
    CHECK_BITS(f.sum_active, 0.0);
    CHECK_BITS(f.sum_downside, 0.0);
    const double dn = static_cast<double>(n);
    tv::risk::SecondPass s =
        tv::risk::second_pass(p.data(), p.data(), n, {f.sum_p / dn, f.sum_b / dn, 0.0, 0.0, f.sum_excess / dn});
    CHECK_BITS(s.ss_p, s.ss_b);
    CHECK_BITS(s.ss_p, s.sp_pb);
    CHECK_BITS(s.ss_active, 0.0);
  }
}

void test_drawdown_edges() {
  const tv::risk::VecMath& m = tv::risk::default_math();
  CHECK(std::isnan(tv::risk::max_drawdown(nullptr, 0, m)));
  const double first_loss[2] = {-0.1, 0.0};  // the peak starts at the initial wealth
  CHECK(std::fabs(tv::risk::max_drawdown(first_loss, 2, m) + 0.1) < 1e-15);
  const double only_gains[3] = {0.01, 0.02, 0.0};
  CHECK_BITS(tv::risk::max_drawdown(only_gains, 3, m), 0.0);
  const double with_nan[3] = {0.01, kNaN, 0.02};
  CHECK(std::isnan(tv::risk::max_drawdown(with_nan, 3, m)));
  const double total_loss[2] = {0.1, -1.0};  // wealth 0: a drawdown of the whole peak
  CHECK_BITS(tv::risk::max_drawdown(total_loss, 2, m), -1.0);
  std::vector<double> overflow(800, 1e300);  // the peak's wealth overflows: NaN, as numpy gives
  CHECK(std::isnan(tv::risk::max_drawdown(overflow.data(), overflow.size(), m)));
  for (std::size_t n : kLengths) {
    std::vector<double> x = series(n, 5 * n + 3);
    const double dd = tv::risk::max_drawdown(x.data(), n, m);
    CHECK_BITS(dd, plain_drawdown(x));
    fold(dd);
  }
}

// The chain gives the same drawdown however the passes share it out.
void test_drawdown_chain_is_the_same_in_any_steps() {
  const tv::risk::VecMath& m = tv::risk::default_math();
  for (std::size_t n : kLengths) {
    if (n == 0) continue;
    std::vector<double> p = series(n, 3 * n + 1), b = series(n, 3 * n + 2);
    const double whole = tv::risk::max_drawdown(p.data(), n, m);
    for (double share : {0.0, tv::risk::kChainShareFirst, 1.0, 2.0}) {
      std::vector<double> lp(n);
      tv::risk::DrawdownChain chain(lp.data(), n);
      tv::risk::FirstPass f = tv::risk::first_pass(p.data(), b.data(), n, 0.0, m, lp.data(), &chain, share);
      CHECK(chain.done() <= n);
      const double dn = static_cast<double>(n);
      tv::risk::Centers c{f.sum_p / dn, f.sum_b / dn, f.sum_active / dn, 0.0, f.sum_excess / dn};
      tv::risk::SecondPass s = tv::risk::second_pass(p.data(), b.data(), n, c, &chain, tv::risk::kChainShareSecond);
      tv::risk::alpha_sum(p.data(), b.data(), n, 0.0, 1.0, &chain);
      CHECK(chain.done() == n);
      CHECK_BITS(chain.result(m), whole);
      CHECK_BITS(chain.result(m), whole);  // asked again, the same
      // the sums do not depend on the chain riding along
      tv::risk::FirstPass plain = tv::risk::first_pass(p.data(), b.data(), n, 0.0, m);
      CHECK_BITS(f.sum_downside, plain.sum_downside);
      CHECK_BITS(f.log_p, plain.log_p);
      CHECK_BITS(s.ss_p, tv::risk::second_pass(p.data(), b.data(), n, c).ss_p);
    }
    std::vector<double> lp(n);
    m.log1p(p.data(), lp.data(), n, m.ctx);
    for (std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(128), n}) {
      tv::risk::DrawdownChain chain(lp.data(), n);
      while (chain.done() < n) chain.advance(step);
      chain.advance(step);  // past the end: nothing
      CHECK(chain.done() == n);
      CHECK_BITS(chain.result(m), whole);
    }
  }
}

// ---------------------------------------------------------------- adjustment

using tv::num::Column;
using tv::num::MutColumn;
using tv::num::Type;

template <typename T>
Column column(const std::vector<T>& v, Type t) {
  return Column{reinterpret_cast<const char*>(v.data()), static_cast<std::ptrdiff_t>(sizeof(T)), v.size(), t};
}

void test_ratios_at_the_bounds_and_out_of_order() {
  std::vector<int64_t> dates = {20200110, 20200120, 20200130};
  std::vector<double> factors = {2.0, 4.0, 8.0};
  // before, on, between, after the factor dates; out of order; the int64 extremes
  std::vector<int64_t> bars = {20200101, 20200110,  20200115,  20200120, 20200131,
                               20200105, INT64_MIN, INT64_MAX, 20200130};
  std::vector<double> out;
  tv::adjust::ratios_f64(column(dates, Type::I64), column(factors, Type::F64), column(bars, Type::I64), 8.0, out);
  const double want[] = {1.0 / 8, 2.0 / 8, 2.0 / 8, 4.0 / 8, 1.0, 1.0 / 8, 1.0 / 8, 1.0, 1.0};
  CHECK(out.size() == bars.size());
  for (std::size_t i = 0; i < out.size() && i < 9; ++i) CHECK_BITS(out[i], want[i]);

  // no bars: no ratios, and the vector is emptied
  std::vector<int64_t> none;
  tv::adjust::ratios_f64(column(dates, Type::I64), column(factors, Type::F64), column(none, Type::I64), 1.0, out);
  CHECK(out.empty());

  // unsigned bar dates beyond int64 compare exactly with signed factor dates
  std::vector<uint64_t> big = {UINT64_MAX, 20200111};
  tv::adjust::ratios_f64(column(dates, Type::I64), column(factors, Type::F64), column(big, Type::U64), 1.0, out);
  CHECK(out.size() == 2 && out[0] == 8.0 && out[1] == 2.0);

  // factor dates out of order: the binary search numpy's searchsorted does
  std::vector<int64_t> shuffled = {20200130, 20200110, 20200120};
  std::vector<int64_t> one = {20200125};
  tv::adjust::ratios_f64(column(shuffled, Type::I64), column(factors, Type::F64), column(one, Type::I64), 1.0, out);
  const std::size_t k = tv::num::search_sorted(column(shuffled, Type::I64), 20200125, true);
  CHECK(out.size() == 1 && out[0] == (k == 0 ? 1.0 : factors[k - 1]));

  CHECK_BITS(tv::adjust::factor_for(column(dates, Type::I64), column(factors, Type::F64), 20200109), 1.0);
  CHECK_BITS(tv::adjust::factor_for(column(dates, Type::I64), column(factors, Type::F64), 20200130), 8.0);
  CHECK_BITS(tv::adjust::factor_for(column(dates, Type::I64), column(factors, Type::F64), 20991231), 8.0);
}

// A packed record of a price (f4) and a volume (f8) at an odd offset.
#pragma pack(push, 1)
struct Packed {
  char tag;
  float price;
  double volume;
};
#pragma pack(pop)

void test_scaling_strided_unaligned_fields_in_place() {
  std::vector<Packed> rows = {{'a', 10.0f, 100.0}, {'b', 20.0f, 200.0}, {'c', 30.0f, 300.0}};
  char* base = reinterpret_cast<char*>(rows.data());
  MutColumn price{base + offsetof(Packed, price), sizeof(Packed), rows.size(), Type::F32};
  MutColumn volume{base + offsetof(Packed, volume), sizeof(Packed), rows.size(), Type::F64};
  const float fr[] = {0.5f, 0.25f, 2.0f};
  const double dr[] = {0.5, 0.25, 2.0};
  CHECK(tv::adjust::scale_in_place(price, fr));
  CHECK(tv::adjust::scale_in_place(volume, dr));
  CHECK(rows[0].price == 5.0f && rows[1].price == 5.0f && rows[2].price == 60.0f);
  CHECK(rows[0].volume == 50.0 && rows[1].volume == 50.0 && rows[2].volume == 600.0);
  CHECK(rows[0].tag == 'a' && rows[1].tag == 'b' && rows[2].tag == 'c');  // the neighbours untouched
  // integer fields are not scaled in place
  std::vector<int32_t> ints = {1, 2, 3};
  MutColumn int_col{reinterpret_cast<char*>(ints.data()), 4, ints.size(), Type::I32};
  CHECK(!tv::adjust::scale_in_place(int_col, dr));
  CHECK(ints[0] == 1 && ints[2] == 3);
  // an empty field: nothing to do, and nothing read
  MutColumn empty{nullptr, 8, 0, Type::F64};
  CHECK(tv::adjust::scale_in_place(empty, static_cast<const double*>(nullptr)));
}

void test_scale_into_refuses_a_type_numpy_would_not_give() {
  std::vector<int16_t> field = {1, 2, 3};
  const float ratio[] = {0.5f, 0.5f, 0.5f};
  double out_d[3] = {-1, -1, -1};
  CHECK(!tv::adjust::scale_into(column(field, Type::I16), ratio, out_d, Type::F64));  // numpy gives float32
  CHECK(out_d[0] == -1 && out_d[2] == -1);
  float out_f[3];
  CHECK(tv::adjust::scale_into(column(field, Type::I16), ratio, out_f, Type::F32));
  CHECK(out_f[0] == 0.5f && out_f[2] == 1.5f);
  Type r;
  CHECK(tv::adjust::promoted(Type::I64, Type::F32, r) && r == Type::F64);
  CHECK(tv::adjust::promoted(Type::U8, Type::F32, r) && r == Type::F32);
  CHECK(tv::adjust::promoted(Type::F32, Type::F64, r) && r == Type::F64);
  CHECK(!tv::adjust::promoted(Type::F64, Type::I32, r));
}

// ---------------------------------------------------------------- day bars

void test_cast_copy_refuses_without_writing() {
  std::vector<double> src = {1.5, 2.5};
  std::vector<int64_t> dst = {7, 7};
  MutColumn d{reinterpret_cast<char*>(dst.data()), 8, dst.size(), Type::I64};
  CHECK(!tv::daybar::cast_copy(column(src, Type::F64), d));  // float to integer
  CHECK(dst[0] == 7 && dst[1] == 7);
  std::vector<int64_t> three = {1, 2, 3};
  CHECK(!tv::daybar::cast_copy(column(three, Type::I64), d));  // lengths differ
  CHECK(dst[0] == 7 && dst[1] == 7);
  std::vector<uint8_t> flags = {9, 9};
  MutColumn b{reinterpret_cast<char*>(flags.data()), 1, flags.size(), Type::Bool};
  CHECK(!tv::daybar::cast_copy(column(three, Type::I64), b));
  // integers narrow modulo their width, as numpy casts
  std::vector<int64_t> wide = {257, -1};
  std::vector<uint8_t> narrow(2);
  MutColumn n{reinterpret_cast<char*>(narrow.data()), 1, narrow.size(), Type::U8};
  CHECK(tv::daybar::cast_copy(column(wide, Type::I64), n));
  CHECK(narrow[0] == 1 && narrow[1] == 255);
  // the same column as source and destination: unchanged
  std::vector<int64_t> same = {4, 5, 6};
  MutColumn s{reinterpret_cast<char*>(same.data()), 8, same.size(), Type::I64};
  CHECK(tv::daybar::cast_copy(column(same, Type::I64), s));
  CHECK(same[0] == 4 && same[2] == 6);
  // nothing to copy
  MutColumn e{nullptr, 8, 0, Type::F64};
  CHECK(tv::daybar::cast_copy(Column{nullptr, 8, 0, Type::F64}, e));
}

void test_copy_rows_checks_every_field_first() {
  struct Rec {
    double open, close;
  };
  std::vector<Rec> recs(3, Rec{-1, -1});
  std::vector<double> open = {1, 2, 3};
  std::vector<float> close = {4, 5, 6};
  char* base = reinterpret_cast<char*>(recs.data());
  std::vector<tv::daybar::FieldCopy> fields = {
      {column(open, Type::F64), MutColumn{base, sizeof(Rec), 3, Type::F64}},
      {column(close, Type::F32), MutColumn{base + 8, sizeof(Rec), 3, Type::F64}},  // types differ
  };
  CHECK(!tv::daybar::copy_rows(fields));
  CHECK(recs[0].open == -1 && recs[2].close == -1);  // nothing written, not even the sound field
  std::vector<double> close_d = {4, 5, 6};
  fields[1].src = column(close_d, Type::F64);
  CHECK(tv::daybar::copy_rows(fields));
  CHECK(recs[0].open == 1 && recs[2].open == 3 && recs[0].close == 4 && recs[2].close == 6);
  CHECK(tv::daybar::copy_rows({}));
}

void test_bar_times_wrap_as_numpy_does() {
  std::vector<int64_t> dates = {20200102, -1, 0};
  std::vector<uint64_t> out(3);
  MutColumn o{reinterpret_cast<char*>(out.data()), 8, out.size(), Type::U64};
  CHECK(tv::daybar::bar_times(column(dates, Type::I64), o));
  CHECK(out[0] == 20200102000000ull && out[1] == uint64_t(-1) * 1000000ull && out[2] == 0);
  std::vector<double> floats = {1.0, 2.0, 3.0};
  CHECK(!tv::daybar::bar_times(column(floats, Type::F64), o));
  std::vector<int64_t> two = {1, 2};
  CHECK(!tv::daybar::bar_times(column(two, Type::I64), o));  // lengths differ
  MutColumn signed_out{reinterpret_cast<char*>(out.data()), 8, out.size(), Type::I64};
  CHECK(!tv::daybar::bar_times(column(dates, Type::I64), signed_out));
}

// ---------------------------------------------------------------- dates

void test_date_arithmetic_round_trips() {
  CHECK(tv::dates::floor_div(-7, 2) == -4 && tv::dates::floor_mod(-7, 2) == 1);
  CHECK(tv::dates::floor_div(7, -2) == -4 && tv::dates::floor_mod(7, -2) == -1);
  CHECK(tv::dates::is_leap(2000) && !tv::dates::is_leap(1900) && tv::dates::is_leap(2024));
  CHECK(tv::dates::days_in_month(2023, 2) == 28 && tv::dates::days_in_month(2024, 2) == 29);
  CHECK(!tv::dates::valid_date(2023, 2, 29) && tv::dates::valid_date(2024, 2, 29));
  CHECK(!tv::dates::valid_date(2023, 13, 1) && !tv::dates::valid_date(2023, 0, 1));
  // every day of four centuries converts to a day number and back
  int64_t prev = tv::dates::days_from_civil(1899, 12, 31);
  for (int64_t y = 1900; y < 2300; ++y)
    for (int64_t mo = 1; mo <= 12; ++mo)
      for (int64_t d = 1; d <= tv::dates::days_in_month(y, mo); ++d) {
        const int64_t z = tv::dates::days_from_civil(y, mo, d);
        if (z != prev + 1) {
          CHECK(z == prev + 1);
          return;
        }
        prev = z;
        const auto back = tv::dates::civil_from_days(z);
        if (back.year != y || back.month != mo || back.day != d) {
          CHECK(!"civil_from_days(days_from_civil(d)) == d");
          return;
        }
      }
  CHECK(tv::dates::add_days(20231231, 1) == 20240101);
  CHECK(tv::dates::add_days(20240301, -1) == 20240229);
  CHECK(tv::dates::to_date_int(20240301093000) == 20240301 && tv::dates::to_date_int(20240301) == 20240301);
}

void test_date_text() {
  auto d = tv::dates::parse_date_text("2024-02-29");
  CHECK(d && d->year == 2024 && d->month == 2 && d->day == 29);
  auto compact = tv::dates::parse_date_text("20230229");  // the shape only: validation is the caller's
  CHECK(compact && compact->year == 2023 && compact->month == 2 && compact->day == 29);
  CHECK(!tv::dates::parse_date_text(""));
  CHECK(!tv::dates::parse_date_text("2024/02/29"));
  CHECK(!tv::dates::parse_date_text("2024-0a-29"));
  CHECK(!tv::dates::parse_date_text("2024-02"));
  CHECK(!tv::dates::parse_date_text("2024-02-29x"));
  CHECK(tv::dates::format_date({2024, 3, 5}) == "2024-03-05");
}

// ---------------------------------------------------------------- bcolz chunk checks

namespace fs = std::filesystem;

// A bloscpack chunk file holding one blosc frame of `nbytes` bytes, stored
// uncompressed (flags 0x02) or with one block of compressed data.
void write_chunk(const fs::path& file, unsigned typesize, uint32_t nbytes, bool memcpyed, uint32_t frame_bytes,
                 uint32_t block_offset = 20) {
  std::vector<unsigned char> b(16, 0);
  std::memcpy(b.data(), "blpk", 4);
  unsigned char head[16] = {2, 1, static_cast<unsigned char>(memcpyed ? 0x02 : 0x01),
                            static_cast<unsigned char>(typesize)};
  auto put = [&](int at, uint32_t v) {
    for (int k = 0; k < 4; ++k) head[at + k] = static_cast<unsigned char>(v >> (8 * k));
  };
  put(4, nbytes);
  put(8, nbytes);  // one block
  put(12, frame_bytes);
  b.insert(b.end(), head, head + 16);
  if (!memcpyed)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(block_offset >> (8 * k)));
  b.resize(16 + frame_bytes, 0);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

void test_bcolz_chunk_checks() {
  const fs::path root = fs::temp_directory_path() / ("talvery-kernel-test-" + std::to_string(std::rand()));
  fs::create_directories(root / "data");
  const std::string dir = root.string();
  auto chunk = [&](int i) { return root / "data" / ("__" + std::to_string(i) + ".blp"); };

  CHECK(tv::bcolz_check::check_column_files(dir, 8, 0, 16).empty());  // no rows, no chunk files needed
  CHECK(!tv::bcolz_check::check_column_files(dir, 8, -1, 16).empty());
  CHECK(!tv::bcolz_check::check_column_files(dir, 8, 10, 0).empty());
  CHECK(!tv::bcolz_check::check_column_files(dir, 0, 10, 16).empty());
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).find("missing") != std::string::npos);

  write_chunk(chunk(0), 8, 80, true, 16 + 80);  // ten items of 8 bytes, stored as they are
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).empty());
  CHECK(tv::bcolz_check::check_column_files(dir, 4, 20, 32).find("items of 8 bytes") != std::string::npos);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 11, 16).find("expects 88") != std::string::npos);
  write_chunk(chunk(0), 8, 80, true, 16 + 40);  // the frame holds half its data
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).find("truncated") != std::string::npos);
  write_chunk(chunk(0), 8, 80, false, 40, 4000);  // a block starting past the frame
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).find("block offset") != std::string::npos);
  write_chunk(chunk(0), 8, 80, false, 40, 20);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).empty());
  // two full chunks and a partial one: the second is missing
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 25, 10).find("__1.blp") != std::string::npos);
  // items wider than blosc's type size are stored as bytes
  write_chunk(chunk(0), 1, 300, true, 16 + 300);
  CHECK(tv::bcolz_check::check_column_files(dir, 300, 1, 4).empty());
  // a chunk whose size does not fit a blosc frame is refused, however its
  // byte count wraps: 2**61 + 10 items of 8 bytes wrap to the 80 bytes the
  // sound chunk holds
  write_chunk(chunk(0), 8, 80, true, 16 + 80);
  const int64_t wrapping = (int64_t(1) << 61) + 10;
  CHECK(tv::bcolz_check::check_column_files(dir, 8, wrapping, wrapping).find("blosc") != std::string::npos);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, int64_t(1) << 33, int64_t(1) << 33).find("blosc") !=
        std::string::npos);
  // bcolz sizes its buffers by the chunk length and keeps their bytes in a C
  // int, however few rows there are
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, wrapping).find("blosc") != std::string::npos);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, int64_t(1) << 28).find("blosc") != std::string::npos);
  // it divides by the chunk length and the item size even without rows
  CHECK(tv::bcolz_check::check_column_files(dir, 0, 0, 16).find("no size") != std::string::npos);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 0, 0).find("chunk length of 0") != std::string::npos);
  // a chunk file beyond the length, and one that is no regular file
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 0, 16).find("__0.blp beyond its 0 rows") != std::string::npos);
  fs::remove(chunk(0));
  CHECK(::mkfifo(chunk(0).c_str(), 0600) == 0);
  CHECK(tv::bcolz_check::check_column_files(dir, 8, 10, 16).find("not a regular file") != std::string::npos);
  std::string text;
  CHECK(tv::bcolz_check::read_regular_file(chunk(0).string(), 100, text).find("not a regular file") !=
        std::string::npos);
  fs::remove(chunk(0));
  std::ofstream(root / "meta.json") << "{\"a\": 1}";
  CHECK(tv::bcolz_check::read_regular_file((root / "meta.json").string(), 100, text).empty() && text == "{\"a\": 1}");
  CHECK(tv::bcolz_check::read_regular_file((root / "meta.json").string(), 4, text).find("more than") !=
        std::string::npos);
  CHECK(tv::bcolz_check::read_regular_file((root / "none").string(), 4, text).find("is missing") != std::string::npos);
  fs::remove_all(root);
}

struct Case {
  const char* name;
  void (*fn)();
};

const Case kCases[] = {
    {"pairwise sum matches numpy at every boundary", test_pairwise_sum_matches_numpy_at_every_boundary},
    {"sums propagate NaN and infinities", test_sums_propagate_nan_and_infinities},
    {"passes match numpy's elementwise sums", test_passes_match_numpy_elementwise_sums},
    {"strategy and benchmark may be one buffer", test_strategy_and_benchmark_may_be_one_buffer},
    {"drawdown edges", test_drawdown_edges},
    {"drawdown chain is the same in any steps", test_drawdown_chain_is_the_same_in_any_steps},
    {"ratios at the bounds and out of order", test_ratios_at_the_bounds_and_out_of_order},
    {"scaling strided unaligned fields in place", test_scaling_strided_unaligned_fields_in_place},
    {"scale_into refuses a type numpy would not give", test_scale_into_refuses_a_type_numpy_would_not_give},
    {"cast_copy refuses without writing", test_cast_copy_refuses_without_writing},
    {"copy_rows checks every field first", test_copy_rows_checks_every_field_first},
    {"bar times wrap as numpy does", test_bar_times_wrap_as_numpy_does},
    {"date arithmetic round trips", test_date_arithmetic_round_trips},
    {"date text", test_date_text},
    {"bcolz chunk checks", test_bcolz_chunk_checks},
};

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const Case& c : kCases) {
    const int before = checks_failed;
    c.fn();
    if (checks_failed == before) {
      ++passed;
    } else {
      ++failed;
      std::printf("FAILED %s\n", c.name);
    }
  }
  std::printf("isa %s\n", tv::risk::kernel_isa());
  std::printf("digest %016llx\n", static_cast<unsigned long long>(digest));
  std::printf("kernels: %d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
