#include "kernels/daybar_kernel.hpp"

#include <type_traits>

namespace tv {
namespace daybar {

namespace {

// The pointers and strides live in locals: stores through char* may alias
// any memory, so fields read through a reference would be reloaded per item.
template <typename S, typename D>
void copy_t(const num::Column& src, const num::MutColumn& dst) {
  const char* s = src.data;
  char* d = dst.data;
  const std::ptrdiff_t ss = src.stride, ds = dst.stride;
  const std::size_t n = src.size;
  if constexpr (std::is_same_v<S, D>) {
    if (ss == static_cast<std::ptrdiff_t>(sizeof(S)) && ds == ss) {
      std::memcpy(d, s, n * sizeof(S));
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i, s += ss, d += ds) num::store<D>(d, static_cast<D>(num::load<S>(s)));
}

}  // namespace

bool cast_copy(const num::Column& src, const num::MutColumn& dst) {
  if (src.size != dst.size) return false;
  if (dst.type == num::Type::Bool) return false;
  if (num::is_float(src.type) && !num::is_float(dst.type)) return false;
  bool done = false;
  num::dispatch(src.type, [&](auto s) {
    using S = decltype(s);
    num::dispatch(dst.type, [&](auto d) {
      using D = decltype(d);
      if constexpr (!std::is_same_v<D, bool>) {
        copy_t<S, D>(src, dst);
        done = true;
      }
    });
  });
  return done;
}

bool copy_rows(const std::vector<FieldCopy>& fields) {
  for (const FieldCopy& f : fields)
    if (f.src.type != f.dst.type || f.src.size != f.dst.size) return false;
  if (fields.empty()) return true;

  // Eight-byte fields (prices, volumes) of one record array are copied row
  // by row, so each record is written whole before the next: field by field,
  // every item would land on another cache line of an array that outgrows
  // the first-level cache.
  constexpr std::size_t kMaxRowFields = 64;
  const std::size_t m = fields.size();
  const std::size_t n = fields[0].dst.size;
  const std::ptrdiff_t rec = fields[0].dst.stride;
  bool by_row = m <= kMaxRowFields;
  for (const FieldCopy& f : fields) {
    std::size_t size = 0;
    num::dispatch(f.src.type, [&](auto v) { size = sizeof(v); });
    by_row = by_row && size == 8 && f.dst.stride == rec && f.dst.size == n;
  }
  if (by_row) {
    const char* sp[kMaxRowFields];
    std::ptrdiff_t ss[kMaxRowFields];
    char* dp[kMaxRowFields];
    for (std::size_t k = 0; k < m; ++k) {
      sp[k] = fields[k].src.data;
      ss[k] = fields[k].src.stride;
      dp[k] = fields[k].dst.data;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = static_cast<std::ptrdiff_t>(i);
      for (std::size_t k = 0; k < m; ++k) std::memcpy(dp[k] + row * rec, sp[k] + row * ss[k], 8);
    }
    return true;
  }
  for (const FieldCopy& f : fields)
    num::dispatch(f.src.type, [&](auto v) {
      using T = decltype(v);
      copy_t<T, T>(f.src, f.dst);
    });
  return true;
}

bool bar_times(const num::Column& dates, const num::MutColumn& out) {
  if (dates.size != out.size || out.type != num::Type::U64 || !num::is_integer(dates.type)) return false;
  return num::dispatch(dates.type, [&](auto v) {
    using S = decltype(v);
    const char* s = dates.data;
    char* d = out.data;
    const std::ptrdiff_t ss = dates.stride, ds = out.stride;
    for (std::size_t i = 0; i < dates.size; ++i, s += ss, d += ds)
      num::store<uint64_t>(d, static_cast<uint64_t>(num::load<S>(s)) * kBarTimeScale);
  });
}

}  // namespace daybar
}  // namespace tv
