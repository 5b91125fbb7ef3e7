// Integer date encodings used by the bundle tables and market-data records:
//   date            YYYYMMDD
//   bar date-time   YYYYMMDD000000
//   date-time       YYYYMMDDHHMMSS
//   date-time, ms   YYYYMMDDHHMMSSmmm
//   time of day, ms HHMMSSmmm
// Plain C++, no Python: the data path decodes and encodes these in bulk.
// Splitting uses floor division, as Python's divmod does, so negative values
// decode to the same (invalid) fields the interpreter would produce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv {
namespace dates {

constexpr int64_t kMinYear = 1;
constexpr int64_t kMaxYear = 9999;

// Values at or below this bound are date integers; above it, date-times.
constexpr int64_t kDateIntBound = 100000000;  // 10**8
// Stored times above this bound carry milliseconds.
constexpr int64_t kMsDateTimeBound = 10000000000000000;  // 10**16

struct DivMod {
  int64_t quot;
  int64_t rem;
};

// Python's divmod for a positive divisor: the remainder is never negative.
inline DivMod floor_divmod(int64_t a, int64_t b) {
  int64_t q = a / b;
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) {
    --q;
    r += b;
  }
  return {q, r};
}

inline int64_t floor_div(int64_t a, int64_t b) { return floor_divmod(a, b).quot; }
inline int64_t floor_mod(int64_t a, int64_t b) { return floor_divmod(a, b).rem; }

inline bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days in a month of the proleptic Gregorian calendar; 0 for a month outside 1..12.
inline int days_in_month(int64_t year, int64_t month) {
  static constexpr int kDays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month];
}

inline bool valid_date(int64_t year, int64_t month, int64_t day) {
  return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

inline bool valid_time(int64_t hour, int64_t minute, int64_t second, int64_t millisecond = 0) {
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 && millisecond >= 0 &&
         millisecond <= 999;
}

// Fields of a decoded value. Splitting never validates: callers that need a
// real calendar value check with valid() (or let the datetime constructor do it).
struct Date {
  int64_t year = 0, month = 0, day = 0;
  bool valid() const { return valid_date(year, month, day); }
};

struct TimeOfDay {
  int64_t hour = 0, minute = 0, second = 0, millisecond = 0;
  bool valid() const { return valid_time(hour, minute, second, millisecond); }
};

struct DateTime {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  Date date() const { return {year, month, day}; }
  TimeOfDay time() const { return {hour, minute, second, millisecond}; }
  bool valid() const { return valid_date(year, month, day) && valid_time(hour, minute, second, millisecond); }
};

// ---- encoders (no overflow within years 1..9999) ----

inline int64_t encode_date(int64_t year, int64_t month, int64_t day) { return year * 10000 + month * 100 + day; }

inline int64_t encode_bar_datetime(int64_t year, int64_t month, int64_t day) {
  return encode_date(year, month, day) * 1000000;
}

inline int64_t encode_datetime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  return encode_bar_datetime(year, month, day) + hour * 10000 + minute * 100 + second;
}

inline int64_t encode_datetime(const DateTime& t) {
  return encode_datetime(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

inline int64_t encode_datetime_ms(const DateTime& t) { return encode_datetime(t) * 1000 + t.millisecond; }

inline int64_t encode_time_ms(int64_t hour, int64_t minute, int64_t second, int64_t millisecond) {
  return hour * 10000000 + minute * 100000 + second * 1000 + millisecond;
}

inline int64_t encode_time_ms(const TimeOfDay& t) { return encode_time_ms(t.hour, t.minute, t.second, t.millisecond); }

// ---- decoders (any int64; fields as floor division gives them) ----

// YYYYMMDD
inline Date split_date(int64_t v) {
  DivMod y = floor_divmod(v, 10000);
  DivMod m = floor_divmod(y.rem, 100);
  return {y.quot, m.quot, m.rem};
}

// YYYYMMDDHHMMSS
inline DateTime split_datetime(int64_t v) {
  DateTime t;
  DivMod a = floor_divmod(v, 10000000000);
  t.year = a.quot;
  a = floor_divmod(a.rem, 100000000);
  t.month = a.quot;
  a = floor_divmod(a.rem, 1000000);
  t.day = a.quot;
  a = floor_divmod(a.rem, 10000);
  t.hour = a.quot;
  a = floor_divmod(a.rem, 100);
  t.minute = a.quot;
  t.second = a.rem;
  return t;
}

// YYYYMMDDHHMMSSmmm
inline DateTime split_datetime_ms(int64_t v) {
  DivMod a = floor_divmod(v, 1000);
  DateTime t = split_datetime(a.quot);
  t.millisecond = a.rem;
  return t;
}

// HHMMSSmmm
inline TimeOfDay split_time_ms(int64_t v) {
  TimeOfDay t;
  DivMod a = floor_divmod(v, 10000000);
  t.hour = a.quot;
  a = floor_divmod(a.rem, 100000);
  t.minute = a.quot;
  a = floor_divmod(a.rem, 1000);
  t.second = a.quot;
  t.millisecond = a.rem;
  return t;
}

// A YYYYMMDD or YYYYMMDDHHMMSS value reduced to YYYYMMDD (strictly above 10**8
// counts as a date-time).
inline int64_t to_date_int(int64_t v) { return v > kDateIntBound ? floor_div(v, 1000000) : v; }

// YYYYMMDD000000 (or any YYYYMMDDHHMMSS) to YYYYMMDD, and back.
inline int64_t bar_datetime_to_date(int64_t v) { return floor_div(v, 1000000); }
inline int64_t date_to_bar_datetime(int64_t date_int) { return date_int * 1000000; }

// ---- day arithmetic ----

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any int64 year
// range that does not overflow; H. Hinnant's algorithm).
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline Date civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

// 0 = Monday .. 6 = Sunday, as datetime.weekday().
inline int weekday(int64_t y, int64_t m, int64_t d) {
  return static_cast<int>(floor_mod(days_from_civil(y, m, d) + 3, 7));
}

// YYYYMMDD shifted by a number of days.
inline int64_t add_days(int64_t date_int, int64_t days) {
  Date d = split_date(date_int);
  Date r = civil_from_days(days_from_civil(d.year, d.month, d.day) + days);
  return encode_date(r.year, r.month, r.day);
}

// ---- text (dates.cpp) ----

// "YYYY-MM-DD" (also "YYYYMMDD") to its fields, without validation; nullopt when
// the text is not of that shape.
std::optional<Date> parse_date_text(std::string_view text);

// "YYYY-MM-DD", zero-padded.
std::string format_date(const Date& d);

}  // namespace dates
}  // namespace tv
