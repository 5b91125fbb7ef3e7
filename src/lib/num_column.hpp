// Strided numeric columns for the data kernels: a pointer, a byte stride, a
// length and a scalar type, as numpy hands out a field of a record array or a
// column slice. Reads and writes go through memcpy, so packed (unaligned)
// record fields are safe. Plain C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace num
}  // namespace tv
