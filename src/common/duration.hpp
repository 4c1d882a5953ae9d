// Durations as the configuration writes them: whole seconds plus nanoseconds, parsed from the
// human-readable text form ("90s", "1h 30m", "1.5h", "500ms", "7d", "0").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fw {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // 0 ..= 999'999'999

  static constexpr Duration from_secs(uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1'000'000)};
  }

  bool is_zero() const { return secs == 0 && nanos == 0; }
  // Saturating conversions, for timers and time sums ("300y" is a valid value).
  std::chrono::nanoseconds to_chrono() const;
  uint64_t as_millis_saturating() const;
  double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }

  auto operator<=>(const Duration&) const = default;
};

// Parses the duration text: "0" alone, or items of ASCII digits with an optional "." and
// fraction digits, then a unit name (ns nsec nanos, us µs usec, ms msec millis, s sec secs
// second seconds, m min mins minute minutes, h hr hrs hour hours, d day days, w wk wks week
// weeks, M month months, y yr yrs year years), summed. Unicode white space may stand around
// items and between a number and its unit. Refused: empty text, a number without unit, an
// unknown unit, any other character, a fraction finer than a nanosecond, and any number or
// sum beyond the Duration range. The error is the parser's reason for refusing the text.
Result<Duration, std::string> parse_duration(std::string_view text);

}  // namespace fw
