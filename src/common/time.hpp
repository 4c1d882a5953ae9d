// Wall-clock time as stored and compared by the system: signed seconds since the Unix epoch
// plus nanoseconds, with UTC calendar conversion valid for years -9999..9999.
// (std::chrono nanosecond time points overflow for such dates; they are not used for stored times.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fw {

struct Timestamp {
  int64_t secs = 0;
  uint32_t nanos = 0;  // 0 ..= 999'999'999
  auto operator<=>(const Timestamp&) const = default;
};

// The current wall-clock time.
Timestamp now();
// The current wall-clock time in whole seconds since the epoch; 0 when the clock reads earlier.
int64_t now_unix_secs();

// The proleptic Gregorian calendar as day arithmetic, for any year whose days since the epoch
// fit in an int64_t (every caller stays far below that).
bool is_leap_year(int64_t year);
// 28 ..= 31; `month` is 1 ..= 12.
uint32_t days_in_month(int64_t year, uint32_t month);
// Days since 1970-01-01 of a date (month 1 ..= 12, day 1 ..= 31; not checked against the month).
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
struct CivilDate {
  int64_t year;
  uint32_t month;  // 1 ..= 12
  uint32_t day;    // 1 ..= 31
};
// The date `days` after 1970-01-01 (before it when negative).
CivilDate civil_from_days(int64_t days);

struct CivilDateTime {
  int32_t year;    // -9999 ..= 9999
  uint32_t month;  // 1 ..= 12
  uint32_t day;    // 1 ..= 31
  uint32_t hour, minute, second;
  uint32_t nanos;
};

// UTC conversion. from_civil returns nullopt for a date outside the valid range or an invalid
// field; to_civil returns nullopt when the year falls outside -9999..9999.
std::optional<CivilDateTime> to_civil(Timestamp t);
std::optional<Timestamp> from_civil(const CivilDateTime& c);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (six fractional digits), as log lines show time.
std::string format_rfc3339_micros(Timestamp t);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_rfc3339_secs(Timestamp t);

}  // namespace fw
