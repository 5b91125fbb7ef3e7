/*
 * Finds rows in a sorted bar time column by binary search, and picks and copies rows of a record
 * array. find_equal and last_rows both go through search, which sends unsigned 64-bit columns to a
 * direct search and other types to the general one. positive_rows gives its indexes in the form
 * gather_records takes, whose dst needs room for itemsize bytes per row.
 */
#include "kernels/window_kernel.hpp"

#include <cstring>
#include <type_traits>

namespace tv {
namespace window {

namespace {

template <typename T>
bool positive_t(const Column& c, std::vector<std::size_t>& out) {
  out.clear();
  out.reserve(c.size);
  const char* p = c.data;
  for (std::size_t i = 0; i < c.size; ++i, p += c.stride) {
    T v = num::load<T>(p);
    if constexpr (std::is_same_v<T, bool>) {
      if (v) out.push_back(i);
    } else {
      if (v > T(0)) out.push_back(i);  // false for NaN
    }
  }
  return true;
}

// Bar times are unsigned 64-bit: searched without the general key type.
std::size_t search_u64(const Column& c, Key k, bool right) {
  // A negative key sorts before every unsigned value and one above UINT64_MAX after them all; both
  // are settled before the cast below, which would wrap them.
  if (k < 0) return 0;
  if (k > static_cast<Key>(UINT64_MAX)) return c.size;
  const uint64_t key = static_cast<uint64_t>(k);
  const char* data = c.data;
  const std::ptrdiff_t stride = c.stride;
  std::size_t lo = 0, hi = c.size;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    uint64_t v = num::load<uint64_t>(data + static_cast<std::ptrdiff_t>(mid) * stride);
    if (right ? v <= key : v < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::size_t search(const Column& c, Key k, bool right) {
  return c.type == num::Type::U64 ? search_u64(c, k, right) : num::search_sorted(c, k, right);
}

}  // namespace

std::size_t find_equal(const Column& dates, Key k) {
  std::size_t pos = search(dates, k, false);
  // The search gives an insertion point even when k is absent, so the row's own value decides.
  if (pos == dates.size || num::key_at(dates, pos) != k) return kNoRow;
  return pos;
}

Rows last_rows(const Column& dates, Key k, long long count) {
  Rows r;
  r.end = search(dates, k, true);
  // With end = 7, a count of 3 gives rows [4, 7) and a count of 9 gives [0, 7); comparing before
  // subtracting keeps the unsigned begin from wrapping.
  if (count <= 0) {
    r.begin = r.end;
  } else if (static_cast<unsigned long long>(count) >= r.end) {
    r.begin = 0;
  } else {
    r.begin = r.end - static_cast<std::size_t>(count);
  }
  return r;
}

bool positive_rows(const Column& values, std::vector<std::size_t>& out) {
  return num::dispatch(values.type, [&](auto v) { positive_t<decltype(v)>(values, out); });
}

void gather_records(const char* src, std::ptrdiff_t stride, std::size_t itemsize, const std::vector<std::size_t>& rows,
                    char* dst) {
  for (std::size_t r : rows) {
    std::memcpy(dst, src + static_cast<std::ptrdiff_t>(r) * stride, itemsize);
    dst += itemsize;
  }
}

}  // namespace window
}  // namespace tv
