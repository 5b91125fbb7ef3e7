/*
 * Turns date text into year, month and day fields and back, checking only the length, dashes and
 * digits, so "2024-13-45" parses with month 13 and the caller must call valid().
 */
#include "kernels/dates.hpp"

#include <cstdio>

namespace tv {
namespace dates {

namespace {

// Reads exactly n digits, with no sign or space; out is written only on success. The callers' n of
// at most 4 cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Date> parse_date_text(std::string_view text) {
  Date d;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    if (digits(text, 0, 4, d.year) && digits(text, 5, 2, d.month) && digits(text, 8, 2, d.day)) return d;
    return std::nullopt;
  }
  if (text.size() == 8) {
    if (digits(text, 0, 4, d.year) && digits(text, 4, 2, d.month) && digits(text, 6, 2, d.day)) return d;
  }
  return std::nullopt;
}

std::string format_date(const Date& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(d.year),
                static_cast<long long>(d.month), static_cast<long long>(d.day));
  return buf;
}

}  // namespace dates
}  // namespace tv
