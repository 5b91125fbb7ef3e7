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

}  // namespace

std::size_t find_equal(const Column& dates, Key k) {
  std::size_t pos = num::search_sorted(dates, k, false);
  if (pos == dates.size || num::key_at(dates, pos) != k) return kNoRow;
  return pos;
}

Rows last_rows(const Column& dates, Key k, long long count) {
  Rows r;
  r.end = num::search_sorted(dates, k, true);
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

void gather_records(const char* src, std::ptrdiff_t stride, std::size_t itemsize,
                    const std::vector<std::size_t>& rows, char* dst) {
  for (std::size_t r : rows) {
    std::memcpy(dst, src + static_cast<std::ptrdiff_t>(r) * stride, itemsize);
    dst += itemsize;
  }
}

}  // namespace window
}  // namespace tv
