// Day-bar windows over a memoised bar array: the row of one day, the last N
// rows up to a day, and the rows of the traded days. Plain C++ over the
// strided columns of kernels/num_column.hpp; the bar time column is any
// integer column in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/num_column.hpp"

namespace tv {
namespace window {

using num::Column;
using num::Key;

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// The first row whose value equals `k`, as a left-sided search finds it, or
// kNoRow when no row holds `k`. `dates` must be an integer column.
std::size_t find_equal(const Column& dates, Key k);

// Rows [begin, end) of a window.
struct Rows {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// The window of at most `count` rows that ends with the last row dated on or
// before `k`: end is the number of rows not after `k`, begin is end - count,
// or 0 when fewer rows precede. A count of zero or less gives the empty
// window at `end`, which is what slicing [end - count:end] gives.
Rows last_rows(const Column& dates, Key k, long long count);

// The indexes of the rows whose value is above zero (NaN is not), in order.
// False, with `out` untouched, for a column type this does not read.
bool positive_rows(const Column& values, std::vector<std::size_t>& out);

// Copies the records `rows` of `src` (records of `itemsize` bytes, `stride`
// bytes apart) one after the other into `dst`.
void gather_records(const char* src, std::ptrdiff_t stride, std::size_t itemsize, const std::vector<std::size_t>& rows,
                    char* dst);

}  // namespace window
}  // namespace tv
