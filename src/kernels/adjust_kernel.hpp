// Ex-cum factor adjustment of day-bar windows, over raw strided columns.
//
// Plain C++, no Python. The arithmetic repeats numpy's float operations one
// for one, in numpy's order and types, so that a window adjusted here is bit
// for bit the window numpy would give:
//   ratio  = factor (of the factor column's type F) / base, computed in F;
//   price  = field x ratio, both cast to the promoted loop type R first;
//   volume = field x (1 / ratio), the reciprocal computed in F first.
// Columns are the strided columns of kernels/num_column.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/num_column.hpp"

namespace tv {
namespace adjust {

using Num = num::Type;
using num::Column;
using num::is_float;
using num::is_integer;
using num::MutColumn;

using num::Key;

// The price fields that adjustment scales by the ratio; "volume" is divided by it.
constexpr const char* kPriceFields[] = {"open",     "close",      "high",          "low",
                                        "limit_up", "limit_down", "acc_net_value", "unit_net_value"};

Key key_at(const Column& c, std::size_t i);
double value_at(const Column& c, std::size_t i);

// Number of `dates` less than or equal to `k` (a right-sided binary search).
std::size_t count_le(const Column& dates, Key k);

// The factor in force on day `d`: 1 before the first date, else the factor of
// the last date on or before `d`. `dates` must not be empty.
double factor_for(const Column& dates, const Column& factors, Key d);

// Per-bar ratios (factor in force on each bar's date, or 1, divided by
// `base`), in the factor column's type: `out` holds floats or doubles.
void ratios_f32(const Column& dates, const Column& factors, const Column& bar_dates, double base,
                std::vector<float>& out);
void ratios_f64(const Column& dates, const Column& factors, const Column& bar_dates, double base,
                std::vector<double>& out);

// 1 / r for every ratio, in place.
void invert(std::vector<float>& r);
void invert(std::vector<double>& r);

// The loop type numpy picks for a field of type `field` times ratios of type
// `ratio` (F32 or F64); false when no float loop applies.
bool promoted(Num field, Num ratio, Num& out);

// out[i] = R(field[i]) * R(ratio[i]), R = promoted(field, ratio type).
// `out` is a contiguous buffer of R. Returns false when the types are not
// handled here (the caller then lets numpy do it).
bool scale_into(const Column& field, const float* ratio, void* out, Num out_type);
bool scale_into(const Column& field, const double* ratio, void* out, Num out_type);

// field[i] = T(R(field[i]) * R(ratio[i])) in place, T the field's own type,
// which must be F32 or F64.
bool scale_in_place(const MutColumn& field, const float* ratio);
bool scale_in_place(const MutColumn& field, const double* ratio);

}  // namespace adjust
}  // namespace tv
