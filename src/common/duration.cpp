/*
 * Parses duration text into seconds plus nanoseconds and converts a Duration to chrono and
 * millisecond counts, saturating where the result would not fit. Parser walks the text once with a
 * byte index. run skips blanks, then repeatedly asks item_nanos for one number-and-unit in
 * nanoseconds, adding each to a 128-bit total that is checked against the largest value a Duration
 * can hold. At the end the total is split into seconds and nanoseconds. Unit names are matched
 * exactly and case-sensitively, so "m" and "M" differ.
 */
#include "common/duration.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"

namespace fw {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kNanosPerSec = 1'000'000'000;
// The largest nanosecond count a Duration can hold: UINT64_MAX seconds plus 999'999'999
// nanoseconds, about 1.8e28.
constexpr u128 kMaxTotalNanos =
    static_cast<u128>(std::numeric_limits<uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr uint64_t kSec = kNanosPerSec;
// Accepted unit names with their length in nanoseconds; no entry has length zero, which lets
// item_nanos use 0 as "not found".
constexpr Unit kUnits[] = {
    {"ns", 1}, {"nsec", 1}, {"nanos", 1},
    {"us", 1000}, {"\xC2\xB5s", 1000}, {"usec", 1000},
    {"ms", 1'000'000}, {"msec", 1'000'000}, {"millis", 1'000'000},
    {"s", kSec}, {"sec", kSec}, {"secs", kSec}, {"second", kSec}, {"seconds", kSec},
    {"m", 60 * kSec}, {"min", 60 * kSec}, {"mins", 60 * kSec}, {"minute", 60 * kSec},
    {"minutes", 60 * kSec},
    {"h", 3600 * kSec}, {"hr", 3600 * kSec}, {"hrs", 3600 * kSec}, {"hour", 3600 * kSec},
    {"hours", 3600 * kSec},
    {"d", 86400 * kSec}, {"day", 86400 * kSec}, {"days", 86400 * kSec},
    {"w", 604800 * kSec}, {"wk", 604800 * kSec}, {"wks", 604800 * kSec},
    {"week", 604800 * kSec}, {"weeks", 604800 * kSec},
    {"M", 2630016 * kSec}, {"month", 2630016 * kSec}, {"months", 2630016 * kSec},
    {"y", 31557600 * kSec}, {"yr", 31557600 * kSec}, {"yrs", 31557600 * kSec},
    {"year", 31557600 * kSec}, {"years", 31557600 * kSec},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A unit consists of ASCII letters and the two-byte sequence tested below; the caller steps two
// bytes past that lead byte.
bool is_unit_byte(std::string_view s, size_t i) {
  const char c = s[i];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xB5';  // µ
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Duration, std::string> run() {
    if (s_.empty()) return std::string("value was empty");
    // A bare "0" is the only number allowed without a unit; " 0" fails later as a number without a
    // unit.
    if (s_ == "0") return Duration{};
    skip_blanks();
    // Text made only of blanks is reported as empty too.
    if (i_ == s_.size()) return std::string("value was empty");
    u128 total = 0;
    while (i_ < s_.size()) {
      u128 item;
      if (auto r = item_nanos(); !r) return std::move(r).error();
      else item = *r;
      total += item;  // both sides are at most ~5.8e35, far below the u128 limit
      // Each item alone may fit while the sum does not: "10000000000000000000s
      // 10000000000000000000s" passes item by item but is refused here.
      if (total > kMaxTotalNanos) return std::string("number is too large");
      skip_blanks();
    }
    // Example: "1.5h" gives 5'400'000'000'000 ns, split into 5400 s and 0 ns.
    return Duration{static_cast<uint64_t>(total / kNanosPerSec),
                    static_cast<uint32_t>(total % kNanosPerSec)};
  }

 private:
  void skip_blanks() {
    while (i_ < s_.size()) {
      const text::Utf8Step st = text::decode_utf8_at(s_, i_);
      // Stops at a byte that fails to decode as well as at non-blank text; the caller then reports
      // that byte.
      if (!st.ok || !text::is_unicode_ws(st.cp)) return;
      i_ += st.len;
    }
  }

  std::string bad_char_at(size_t pos) const {
    const text::Utf8Step st = text::decode_utf8_at(s_, pos);
    std::string c;
    // Bytes that fail to decode are shown as U+FFFD; the position is a byte offset.
    text::append_utf8(c, st.ok ? st.cp : U'\uFFFD');
    return fmt::format("invalid character {} at {}", text::debug_quote(c), pos);
  }

  // One item: digits [ "." digits ] blanks* unit.
  Result<u128, std::string> item_nanos() {
    // run calls this only with i_ inside the text; an item starting with anything but a digit,
    // such as ".5s", is refused here.
    if (!is_digit(s_[i_])) return bad_char_at(i_);
    uint64_t whole = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      const auto d = static_cast<uint64_t>(s_[i_] - '0');
      // whole * 10 + d fits in 64 bits only when whole <= (max - d) / 10, so the test comes before
      // the multiplication.
      if (whole > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return std::string("number is too large");
      }
      whole = whole * 10 + d;
      ++i_;
    }
    std::string_view frac;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      const size_t start = i_;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      if (i_ == start) {
        // "5.s" reports the "s"; "5." at the end reports missing digits.
        return i_ < s_.size() ? bad_char_at(i_)
                              : std::string("expected digits after the decimal point");
      }
      frac = s_.substr(start, i_ - start);
    }
    const size_t number_end = i_;
    skip_blanks();
    const size_t unit_start = i_;
    while (i_ < s_.size() && is_unit_byte(s_, i_)) i_ += (s_[i_] == '\xC2') ? 2 : 1;
    const std::string_view unit_name = s_.substr(unit_start, i_ - unit_start);
    if (unit_name.empty()) {
      // With no unit letters, a digit after the blanks ("10 20s") is a missing unit; any other
      // character is reported as invalid.
      if (unit_start < s_.size() && !is_digit(s_[unit_start])) return bad_char_at(unit_start);
      return fmt::format("time unit needed after the number at {}, for example 10s or 500ms",
                         number_end);
    }
    uint64_t unit = 0;
    // The names in the table are distinct, so at most one entry matches.
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanos;
    }
    if (unit == 0) {
      return fmt::format("unknown time unit {}, supported units: ns, us, ms, s, m, h, d, w, M, y",
                         text::debug_quote(unit_name));
    }

    u128 nanos = static_cast<u128>(whole) * unit;
    // Trailing zeros of the fraction change nothing. What is left must name a whole number
    // of nanoseconds: F / 10^k of a unit with F not a multiple of 10 is whole only when
    // 10^k divides F * unit, which needs k <= 16 for every unit; longer fractions are refused.
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    if (!frac.empty()) {
      // More than 19 digits could overflow f, which holds any 19-digit decimal.
      if (frac.size() > 19) return std::string("fraction is finer than one nanosecond");
      uint64_t f = 0;
      u128 scale = 1;
      for (const char c : frac) {
        f = f * 10 + static_cast<uint64_t>(c - '0');
        scale *= 10;
      }
      const u128 scaled = static_cast<u128>(f) * unit;
      // Example: "0.5ns" gives f = 5, scale = 10, scaled = 5, which leaves a remainder and is
      // refused; "0.5us" gives scaled = 5000, which adds 500 ns.
      if (scaled % scale != 0) return std::string("fraction is finer than one nanosecond");
      nanos += scaled / scale;
    }
    // Keeping each item within the bound lets run add two values each at most kMaxTotalNanos
    // without overflowing 128 bits.
    if (nanos > kMaxTotalNanos) return std::string("number is too large");
    return nanos;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Duration, std::string> parse_duration(std::string_view text) { return Parser(text).run(); }

std::chrono::nanoseconds Duration::to_chrono() const {
  using rep = std::chrono::nanoseconds::rep;
  constexpr auto kMax = std::numeric_limits<rep>::max();
  // A total beyond the int64 maximum, about 292 years, saturates.
  const u128 total = static_cast<u128>(secs) * kNanosPerSec + nanos;
  if (total > static_cast<u128>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<rep>(total));
}

uint64_t Duration::as_millis_saturating() const {
  // Nanoseconds below a millisecond are dropped: 1 s plus 999'999 ns gives 1000.
  const u128 total = static_cast<u128>(secs) * 1000 + nanos / 1'000'000;
  if (total > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(total);
}

}  // namespace fw
