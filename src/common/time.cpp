/*
 * Converts between Timestamp (signed epoch seconds plus nanoseconds) and the proleptic Gregorian
 * UTC calendar with era-based day arithmetic, reads the realtime clock and formats RFC 3339
 * strings. fields_of splits seconds into days and seconds-of-day and hands the days to
 * civil_from_days; both formatters and to_civil build on it, while from_civil goes the other way
 * through days_from_civil. Only to_civil and from_civil enforce the -9999..9999 year range; the
 * formatters take any timestamp and write an expanded, signed year outside 0..9999.
 */
#include "common/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace fw {

namespace {

constexpr int64_t kMinYear = -9999;
constexpr int64_t kMaxYear = 9999;

// Rounds the quotient toward negative infinity: floor_div(-1, 400) is -1 where plain division
// gives 0, so negative years and days fall into the previous era.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  int64_t year;
  uint32_t month, day, hour, minute, second, nanos;
};

// Any timestamp, without the year limit (an int64_t of seconds stays far below the int64_t
// day and year limits).
Fields fields_of(Timestamp t) {
  // Split without multiplying back, which could overflow near the int64_t limits.
  const int64_t rem = t.secs % 86400;
  // Example: secs = -1 gives rem = -1, days = -1 and seconds-of-day 86399, which is
  // 1969-12-31T23:59:59.
  const int64_t days = t.secs / 86400 - (rem < 0 ? 1 : 0);
  const auto sod = static_cast<uint32_t>(rem < 0 ? rem + 86400 : rem);
  const CivilDate date = civil_from_days(days);
  return {date.year, date.month, date.day, sod / 3600, sod / 60 % 60, sod % 60, t.nanos};
}

std::string format_date_time(const Fields& f) {
  // Years outside 0..=9999 carry an explicit sign, as ISO 8601 writes expanded years.
  std::string year = (f.year >= 0 && f.year <= 9999)
                         ? fmt::format("{:04}", f.year)
                         : fmt::format("{}{:04}", f.year < 0 ? '-' : '+',
                                       f.year < 0 ? -static_cast<uint64_t>(f.year)
                                                  : static_cast<uint64_t>(f.year));
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

}  // namespace

// Years are counted from March so the leap day ends the year; doy is the day in that year, doe the
// day in a 400-year era of 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01.
// Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t days_from_civil(int64_t y, uint32_t m, uint32_t d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<uint32_t>(y - era * 400);                // [0, 399]
  const uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: the doe / 1460, / 36524 and / 146096 terms remove the leap days of
// the era before dividing by 365.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<uint32_t>(z - era * 146097);                    // [0, 146096]
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const uint32_t mp = (5 * doy + 2) / 153;                       // [0, 11]
  const uint32_t d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const uint32_t m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  // January and February belong to the next civil year in the March-based count.
  return {y + (m <= 2), m, d};
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(int64_t y, uint32_t m) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

Timestamp now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

int64_t now_unix_secs() {
  const Timestamp t = now();
  return t.secs < 0 ? 0 : t.secs;
}

std::optional<CivilDateTime> to_civil(Timestamp t) {
  // Checked here because fields_of passes nanos through untouched.
  if (t.nanos >= 1'000'000'000) return std::nullopt;
  const Fields f = fields_of(t);
  if (f.year < kMinYear || f.year > kMaxYear) return std::nullopt;
  return CivilDateTime{static_cast<int32_t>(f.year), f.month, f.day, f.hour, f.minute, f.second,
                       f.nanos};
}

std::optional<Timestamp> from_civil(const CivilDateTime& c) {
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  if (c.month < 1 || c.month > 12) return std::nullopt;
  if (c.day < 1 || c.day > days_in_month(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanos > 999'999'999) return std::nullopt;
  const int64_t days = days_from_civil(c.year, c.month, c.day);
  return Timestamp{days * 86400 + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

std::string format_rfc3339_micros(Timestamp t) {
  const Fields f = fields_of(t);
  // Truncates to microseconds rather than rounding; the modulo holds the field to six digits.
  return fmt::format("{}.{:06}Z", format_date_time(f), f.nanos / 1000 % 1'000'000);
}

std::string format_rfc3339_secs(Timestamp t) { return format_date_time(fields_of(t)) + "Z"; }

}  // namespace fw
