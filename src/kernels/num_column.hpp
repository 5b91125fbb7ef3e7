// Strided numeric columns for the data kernels: a pointer, a byte stride, a
// length and a scalar type, as numpy hands out a field of a record array or a
// column slice. Reads and writes go through memcpy, so packed (unaligned)
// record fields are safe. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tv {
namespace num {

enum class Type : uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

inline bool is_integer(Type t) { return t != Type::Bool && t != Type::F32 && t != Type::F64; }
inline bool is_float(Type t) { return t == Type::F32 || t == Type::F64; }

struct Column {
  const char* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
  Type type = Type::F64;
};

struct MutColumn {
  char* data = nullptr;
  std::ptrdiff_t stride = 0;
  std::size_t size = 0;
  Type type = Type::F64;
};

template <typename T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// numpy booleans are bytes; any non-zero byte is true.
template <>
inline bool load<bool>(const char* p) {
  unsigned char v;
  std::memcpy(&v, p, 1);
  return v != 0;
}

template <typename T>
inline void store(char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <typename T>
inline T at(const Column& c, std::size_t i) {
  return load<T>(c.data + static_cast<std::ptrdiff_t>(i) * c.stride);
}

// Calls f(T{}) with T the C++ type of `t`.
template <typename Fn>
inline bool dispatch(Type t, Fn&& f) {
  switch (t) {
    case Type::Bool: f(bool{}); return true;
    case Type::I8: f(int8_t{}); return true;
    case Type::I16: f(int16_t{}); return true;
    case Type::I32: f(int32_t{}); return true;
    case Type::I64: f(int64_t{}); return true;
    case Type::U8: f(uint8_t{}); return true;
    case Type::U16: f(uint16_t{}); return true;
    case Type::U32: f(uint32_t{}); return true;
    case Type::U64: f(uint64_t{}); return true;
    case Type::F32: f(float{}); return true;
    case Type::F64: f(double{}); return true;
  }
  return false;
}

// An integer key wide enough to compare any signed or unsigned 64-bit value
// exactly with any other.
using Key = __int128;

// Item i of an integer column as a key; 0 for the other types.
inline Key key_at(const Column& c, std::size_t i) {
  Key k = 0;
  dispatch(c.type, [&](auto v) {
    using T = decltype(v);
    if constexpr (std::is_integral_v<T>) k = static_cast<Key>(at<T>(c, i));
  });
  return k;
}

// numpy's searchsorted of `k` on an ascending column of integers of type D:
// the number of items less than `k` (left side) or not greater (right side).
template <typename D>
inline std::size_t search_sorted_t(const Column& c, Key k, bool right) {
  std::size_t lo = 0, hi = c.size;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    Key v = static_cast<Key>(at<D>(c, mid));
    if (right ? v <= k : v < k)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The same on an integer column of any type; 0 for the other types.
inline std::size_t search_sorted(const Column& c, Key k, bool right) {
  std::size_t n = 0;
  dispatch(c.type, [&](auto d) {
    using D = decltype(d);
    if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) n = search_sorted_t<D>(c, k, right);
  });
  return n;
}

}  // namespace num
}  // namespace tv
