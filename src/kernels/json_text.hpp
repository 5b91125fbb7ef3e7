// JSON string literals as the standard json encoder writes them by default
// (ensure_ascii): printable ASCII as is, the usual two-character escapes, and
// every other code point as \uXXXX in lower-case hexadecimal, with surrogate
// pairs above U+FFFF. Works on any code-unit width (1, 2 or 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {
namespace json {

namespace detail {

inline void append_u_escape(std::string& out, std::uint32_t unit) {
  static const char kHex[] = "0123456789abcdef";
  char buf[6] = {
      '\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(buf, 6);
}

// Printable ASCII code units, one byte each.
template <typename Unit>
void append_plain(std::string& out, const Unit* s, std::size_t n) {
  if constexpr (sizeof(Unit) == 1) {
    out.append(reinterpret_cast<const char*>(s), n);
  } else {
    for (std::size_t j = 0; j < n; ++j) out.push_back(static_cast<char>(s[j]));
  }
}

}  // namespace detail

// Appends `"..."`, the literal for the `n` code points at `s`.
template <typename Unit>
void append_json_string(std::string& out, const Unit* s, std::size_t n) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch of plain characters
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(s[i]);
    if (c >= ' ' && c <= '~' && c != '\\' && c != '"') continue;
    detail::append_plain(out, s + run, i - run);
    run = i + 1;
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c >= 0x10000) {
          const std::uint32_t v = c - 0x10000;
          detail::append_u_escape(out, 0xd800 | ((v >> 10) & 0x3ff));
          detail::append_u_escape(out, 0xdc00 | (v & 0x3ff));
        } else {
          detail::append_u_escape(out, c);
        }
    }
  }
  detail::append_plain(out, s + run, n - run);
  out.push_back('"');
}

}  // namespace json
}  // namespace tv
