// Filling a day-bar array from the converted columns of a day-bar table.
// Plain C++ over the strided columns of kernels/num_column.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/num_column.hpp"

namespace tv {
namespace daybar {

// The factor that turns a stored YYYYMMDD into the bar time YYYYMMDD000000.
constexpr uint64_t kBarTimeScale = 1000000;

// dst[i] = D(src[i]), for the pairs whose C++ conversion is numpy's cast:
// integers to integers (modular), integers and floats to floats. Returns false,
// writing nothing, for the others (floats to integers, anything to bool) and
// when the lengths differ.
bool cast_copy(const num::Column& src, const num::MutColumn& dst);

// One field of the bar array and the converted column that fills it, of the
// same scalar type and length.
struct FieldCopy {
  num::Column src;
  num::MutColumn dst;
};

// Copies each field's items from its column; eight-byte fields of one record
// array row by row, in one pass over its records. False, writing nothing,
// when a pair differs in type or length.
bool copy_rows(const std::vector<FieldCopy>& fields);

// out[i] = uint64(dates[i]) * 1000000, with numpy's unsigned 64-bit
// wrap-around. `dates` must be an integer column and `out` an unsigned 64-bit
// one of the same length; false otherwise.
bool bar_times(const num::Column& dates, const num::MutColumn& out);

}  // namespace daybar
}  // namespace tv
