/*
 * Works out one adjustment ratio per bar and multiplies strided columns by these ratios. Nested
 * dispatch calls turn the columns' runtime number types into template arguments, so the inner
 * loops run on fixed types. A caller fills a ratio vector with ratios_f32 or ratios_f64, inverts
 * it for volume, then passes it to scale_into for a separate buffer or to scale_in_place to
 * overwrite the field. Nothing is kept between calls, and a ratio array must hold at least one
 * entry per field item.
 */
#include "kernels/adjust_kernel.hpp"

#include <cstring>
#include <type_traits>

namespace tv {
namespace adjust {

namespace {

using num::at;
using num::dispatch;
using num::load;
using num::store;

// The true asks for the right-sided search, so a date equal to k is counted: for dates 10, 20, 30
// and k = 20 the result is 2.
template <typename D>
std::size_t count_le_t(const Column& dates, Key k) {
  return num::search_sorted_t<D>(dates, k, true);
}

// Bars come ascending, so each bar's factor row is found by walking on from
// the previous bar's; a bar dated before its predecessor, or factor dates out
// of order, fall back to the binary search, so the answer is always the one
// numpy's searchsorted gives.
template <typename D, typename B, typename F>
void ratios_t(const Column& dates, const Column& factors, const Column& bar_dates, F base, std::vector<F>& out) {
  const std::size_t n = bar_dates.size, m = dates.size;
  out.resize(n);
  bool sorted = true;
  for (std::size_t j = 1; j < m && sorted; ++j) sorted = at<D>(dates, j - 1) <= at<D>(dates, j);
  std::size_t p = 0;
  Key prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Key k = static_cast<Key>(at<B>(bar_dates, i));
    // After each bar p is the count for prev, so a bar not before prev only has to move it
    // forward. With dates 10, 20, 30 and bars 20, 25, 30, p goes 2, 2, 3.
    if (sorted && (i == 0 || k >= prev)) {
      // The first bar is placed by search, so a window late in the history does not step over the
      // earlier dates one by one.
      if (i == 0) p = count_le_t<D>(dates, k);
      while (p < m && static_cast<Key>(at<D>(dates, p)) <= k) ++p;
    } else {
      p = count_le_t<D>(dates, k);
    }
    prev = k;
    // The row in force is the last one counted, p - 1; a count of 0 means no date is on or before
    // the bar.
    F f = p == 0 ? F(1) : at<F>(factors, p - 1);
    out[i] = f / base;
  }
}

template <typename D, typename F>
void ratios_by_bar_type(const Column& dates, const Column& factors, const Column& bar_dates, F base,
                        std::vector<F>& out) {
  dispatch(bar_dates.type, [&](auto b) {
    using B = decltype(b);
    // Only integer dates are compiled into a loop; for other types the lambda does nothing and out
    // keeps its old contents.
    if constexpr (std::is_integral_v<B> && !std::is_same_v<B, bool>)
      ratios_t<D, B, F>(dates, factors, bar_dates, base, out);
  });
}

template <typename F>
void ratios_any(const Column& dates, const Column& factors, const Column& bar_dates, double base, std::vector<F>& out) {
  // The base is a value of F (or 1), so narrowing it to F is exact.
  F b = static_cast<F>(base);
  dispatch(dates.type, [&](auto d) {
    using D = decltype(d);
    if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>)
      ratios_by_bar_type<D, F>(dates, factors, bar_dates, b, out);
  });
}

// Pointers and strides are held in locals: a store through char* may alias
// anything, which would make the compiler reload them for every item.
template <typename R, typename X, typename F>
void scale_into_t(const Column& field, const F* ratio, R* out) {
  const char* x = field.data;
  const std::ptrdiff_t stride = field.stride;
  const std::size_t n = field.size;
  for (std::size_t i = 0; i < n; ++i, x += stride) out[i] = static_cast<R>(load<X>(x)) * static_cast<R>(ratio[i]);
}

template <typename F>
bool scale_into_any(const Column& field, const F* ratio, void* out, Num out_type) {
  constexpr Num ftype = std::is_same_v<F, float> ? Num::F32 : Num::F64;
  Num r;
  // Refuses before writing anything when the buffer is not of the promoted type: an I32 field with
  // float ratios promotes to F64, so an F32 buffer gets false.
  if (!promoted(field.type, ftype, r) || r != out_type) return false;
  return dispatch(field.type, [&](auto x) {
    using X = decltype(x);
    if (r == Num::F32)
      scale_into_t<float, X, F>(field, ratio, static_cast<float*>(out));
    else
      scale_into_t<double, X, F>(field, ratio, static_cast<double*>(out));
  });
}

template <typename T, typename R, typename F>
void scale_in_place_t(const MutColumn& field, const F* ratio) {
  char* p = field.data;
  const std::ptrdiff_t stride = field.stride;
  const std::size_t n = field.size;
  for (std::size_t i = 0; i < n; ++i, p += stride) {
    // A float field with double ratios is multiplied in double and rounded to float once, on the
    // way back.
    R v = static_cast<R>(load<T>(p)) * static_cast<R>(ratio[i]);
    store<T>(p, static_cast<T>(v));
  }
}

template <typename F>
bool scale_in_place_any(const MutColumn& field, const F* ratio) {
  constexpr bool f32 = std::is_same_v<F, float>;
  if (field.type == Num::F32) {
    if (f32)
      scale_in_place_t<float, float, F>(field, ratio);
    else
      scale_in_place_t<float, double, F>(field, ratio);
    return true;
  }
  if (field.type == Num::F64) {
    scale_in_place_t<double, double, F>(field, ratio);
    return true;
  }
  return false;
}

}  // namespace

Key key_at(const Column& c, std::size_t i) { return num::key_at(c, i); }

double value_at(const Column& c, std::size_t i) {
  double out = 0;
  dispatch(c.type, [&](auto v) {
    using T = decltype(v);
    out = static_cast<double>(at<T>(c, i));
  });
  return out;
}

std::size_t count_le(const Column& dates, Key k) { return num::search_sorted(dates, k, true); }

// The two end tests come first, so with ascending dates count_le gives at least 1 and the
// subtraction cannot wrap. For dates 10, 20, 30, d = 20 gives count 2 and so row 1.
double factor_for(const Column& dates, const Column& factors, Key d) {
  if (d < num::key_at(dates, 0)) return 1.0;
  if (d > num::key_at(dates, dates.size - 1)) return value_at(factors, factors.size - 1);
  return value_at(factors, count_le(dates, d) - 1);
}

void ratios_f32(const Column& dates, const Column& factors, const Column& bar_dates, double base,
                std::vector<float>& out) {
  ratios_any<float>(dates, factors, bar_dates, base, out);
}

void ratios_f64(const Column& dates, const Column& factors, const Column& bar_dates, double base,
                std::vector<double>& out) {
  ratios_any<double>(dates, factors, bar_dates, base, out);
}

void invert(std::vector<float>& r) {
  for (float& v : r) v = 1.0f / v;
}

void invert(std::vector<double>& r) {
  for (double& v : r) v = 1.0 / v;
}

bool promoted(Num field, Num ratio, Num& out) {
  if (ratio == Num::F64) {
    out = Num::F64;
    return true;
  }
  if (ratio != Num::F32) return false;
  // Integers of up to 16 bits fit exactly in a float; wider ones, and F64 fields, take the double
  // loop.
  switch (field) {
    case Num::Bool:
    case Num::I8:
    case Num::U8:
    case Num::I16:
    case Num::U16:
    case Num::F32: out = Num::F32; return true;
    default: out = Num::F64; return true;
  }
}

bool scale_into(const Column& field, const float* ratio, void* out, Num out_type) {
  return scale_into_any<float>(field, ratio, out, out_type);
}

bool scale_into(const Column& field, const double* ratio, void* out, Num out_type) {
  return scale_into_any<double>(field, ratio, out, out_type);
}

// Overwrites its input, so a second call with the same ratios scales the field again; a field that
// is neither F32 nor F64 is left untouched and gives false.
bool scale_in_place(const MutColumn& field, const float* ratio) { return scale_in_place_any<float>(field, ratio); }

bool scale_in_place(const MutColumn& field, const double* ratio) { return scale_in_place_any<double>(field, ratio); }

}  // namespace adjust
}  // namespace tv
