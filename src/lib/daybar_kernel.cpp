/*
 * Fills typed, strided output columns from numeric source columns, either by converting values or
 * by scaling dates into bar times. Both entry points check sizes and types before the first write,
 * so a false return leaves the output untouched; num::dispatch then picks the C++ types of the
 * loop.
 */
#include "lib/daybar_kernel.hpp"

#include <type_traits>

namespace tv {
namespace daybar {

namespace {

template <typename S, typename D>
void copy_t(const num::Column& src, const num::MutColumn& dst) {
  if constexpr (std::is_same_v<S, D>) {
    // The block copy needs equal types and no gaps on either side; a field of a wider record takes
    // the loop.
    if (src.stride == static_cast<std::ptrdiff_t>(sizeof(S)) && dst.stride == src.stride) {
      std::memcpy(dst.data, src.data, src.size * sizeof(S));
      return;
    }
  }
  for (std::size_t i = 0; i < src.size; ++i)
    num::store<D>(dst.data + static_cast<std::ptrdiff_t>(i) * dst.stride, static_cast<D>(num::at<S>(src, i)));
}

}  // namespace

bool cast_copy(const num::Column& src, const num::MutColumn& dst) {
  if (src.size != dst.size) return false;
  if (dst.type == num::Type::Bool) return false;
  // A float may not go to an integer, where NaN or an out-of-range value has no defined cast;
  // integers may go to floats and double to float, with rounding.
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

bool bar_times(const num::Column& dates, const num::MutColumn& out) {
  if (dates.size != out.size || out.type != num::Type::U64 || !num::is_integer(dates.type)) return false;
  return num::dispatch(dates.type, [&](auto s) {
    using S = decltype(s);
    for (std::size_t i = 0; i < dates.size; ++i) {
      // The date is widened to 64 bits before scaling, so the product is not formed in a narrower
      // source type.
      uint64_t v = static_cast<uint64_t>(num::at<S>(dates, i)) * kBarTimeScale;
      num::store<uint64_t>(out.data + static_cast<std::ptrdiff_t>(i) * out.stride, v);
    }
  });
}

}  // namespace daybar
}  // namespace tv
