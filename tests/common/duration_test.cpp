/*
 * Tests for the duration parser and the Duration conversions. parse_duration turns text into whole
 * seconds plus nanoseconds, or returns an error text. to_chrono and as_millis_saturating clamp at
 * the top of their target range instead of wrapping. The tables fix the unit spellings, the blank
 * and fraction rules, and the exact points where a sum or product leaves u64.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fw {
namespace {

// The largest seconds count a Duration holds; several refused texts sit just one unit above it.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// One accepted text with the seconds and nanoseconds it must yield.
struct Ok {
  std::string text;
  uint64_t secs;
  uint32_t nanos;
};

TEST(ParseDuration, EveryUnitName) {
  // A month counts 2630016 s (30.44 days of 86400 s) and a year 31557600 s (365.25 days).
  const Ok cases[] = {
      {"1ns", 0, 1}, {"1nsec", 0, 1}, {"1nanos", 0, 1},
      {"1us", 0, 1000}, {"1\xC2\xB5s", 0, 1000}, {"1usec", 0, 1000},
      {"1ms", 0, 1'000'000}, {"1msec", 0, 1'000'000}, {"1millis", 0, 1'000'000},
      {"1s", 1, 0}, {"1sec", 1, 0}, {"1secs", 1, 0}, {"1second", 1, 0}, {"1seconds", 1, 0},
      {"1m", 60, 0}, {"1min", 60, 0}, {"1mins", 60, 0}, {"1minute", 60, 0}, {"1minutes", 60, 0},
      {"1h", 3600, 0}, {"1hr", 3600, 0}, {"1hrs", 3600, 0}, {"1hour", 3600, 0},
      {"1hours", 3600, 0},
      {"1d", 86400, 0}, {"1day", 86400, 0}, {"1days", 86400, 0},
      {"1w", 604800, 0}, {"1wk", 604800, 0}, {"1wks", 604800, 0}, {"1week", 604800, 0},
      {"1weeks", 604800, 0},
      {"1M", 2630016, 0}, {"1month", 2630016, 0}, {"1months", 2630016, 0},
      {"1y", 31557600, 0}, {"1yr", 31557600, 0}, {"1yrs", 31557600, 0}, {"1year", 31557600, 0},
      {"1years", 31557600, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    // gtest evaluates the streamed text only when the assertion fails, so r.error() is read only
    // when there is no value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, (Duration{c.secs, c.nanos})) << c.text;
  }
}

TEST(ParseDuration, AcceptedTexts) {
  // Fractions scale their unit: 1.5M is 1.5 × 2630016 = 3945024 s, and 0.25m is 15 s. 584542046090
  // years times 31557600 still fits in u64, while one more year does not, as RefusedTexts checks.
  const Ok cases[] = {
      {"0", 0, 0},
      {"0s", 0, 0},
      {"7d", 604800, 0},
      {"15m", 900, 0},
      {"90s", 90, 0},
      {"500ms", 0, 500'000'000},
      {"1h 30m", 5400, 0},
      {"1h30m", 5400, 0},
      {"1.5h", 5400, 0},
      {"0005s", 5, 0},
      {"1 h", 3600, 0},
      {"  1h  30m  ", 5400, 0},
      {"\t1h\n30m\r\n", 5400, 0},
      {"\xC2\xA0" "1h\xE3\x80\x80" "2s", 3602, 0},  // Unicode blanks (NBSP, ideographic space)
      {"1s1s1s", 3, 0},
      {"1h 1m 1s 1ms 1us 1ns", 3661, 1'001'001},
      {"1.5s", 1, 500'000'000},
      {"2.50us", 0, 2500},
      {"1.0ns", 0, 1},
      {"1.000000000000000000000000ns", 0, 1},
      {"0.000000001s", 0, 1},
      {"0.5us", 0, 500},
      {"0.1y", 3155760, 0},
      {"0.25m", 15, 0},
      {"1.5M", 3945024, 0},
      {"999ms 1ms", 1, 0},
      {"18446744073709551615s", kU64Max, 0},
      {"18446744073709551615s 999999999ns", kU64Max, 999'999'999},
      {"584542046090y", 584542046090ull * 31557600ull, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_duration(c.text);
    ASSERT_TRUE(r.has_value()) << '"' << c.text << "\": " << r.error();
    EXPECT_EQ(*r, (Duration{c.secs, c.nanos})) << c.text;
  }
}

TEST(ParseDuration, RefusedTexts) {
  // 0.000000000000000001y is 31557600e-18 s, about 0.03 ns, so it is no whole nanosecond.
  // 307445734561825861 minutes times 60 passes the u64 maximum by 45 seconds.
  const char* cases[] = {
      "",                 // empty
      "   ",              // blanks only
      "5",                // number without unit
      "00",               // only "0" alone means zero
      " 0",
      "0 ",
      "1h30",             // second number has no unit
      "1 0s",
      "1x",               // unknown unit
      "1H",               // only the month unit is capitalised
      "1S",
      "1Ms",
      "1hm",
      "1secss",
      "1\xCE\xBCs",       // Greek mu is not the micro sign
      "-1s",              // no signs
      "+1s",
      "1.s",              // a point needs digits on both sides
      ".5s",
      "1,5s",
      "1h,30m",
      "1e3s",
      "s",
      "1s!",
      "1.5ns",            // fractions must come to whole nanoseconds
      "1.10ns",
      "0.0000000015s",
      "0.000000000000000001y",
      "1.00000000000000000000001s",
      "18446744073709551616s",          // number beyond u64
      "99999999999999999999ns",
      "18446744073709551615s 1000000000ns",  // sum beyond the duration
      "18446744073709551615s 1s",
      "584542046091y",
      "307445734561825861m",
  };
  for (const char* c : cases) {
    auto r = parse_duration(c);
    // The message is built only on failure, when a value does exist; the ternaries keep it valid
    // either way.
    EXPECT_FALSE(r.has_value()) << '"' << c << "\" parsed as " << (r ? r->secs : 0) << "s "
                                << (r ? r->nanos : 0) << "ns";
    if (!r) {
      // A refusal must also carry a non-empty explanation.
      EXPECT_FALSE(r.error().empty()) << c;
    }
  }
}

TEST(Duration, ChronoConversionSaturates) {
  EXPECT_EQ((Duration{1, 5}).to_chrono(), std::chrono::nanoseconds(1'000'000'005));
  EXPECT_EQ((Duration{kU64Max, 999'999'999}).to_chrono(), std::chrono::nanoseconds::max());
  // Just above the largest representable nanosecond count.
  constexpr auto kMaxNs = std::numeric_limits<int64_t>::max();
  // int64 nanoseconds top out at 9223372036 s plus 854775807 ns. That pair converts exactly, and
  // one more second saturates to nanoseconds::max().
  EXPECT_EQ((Duration{kMaxNs / 1'000'000'000, kMaxNs % 1'000'000'000}).to_chrono().count(), kMaxNs);
  EXPECT_EQ((Duration{kMaxNs / 1'000'000'000 + 1, 0}).to_chrono(), std::chrono::nanoseconds::max());
}

TEST(Duration, MillisSaturate) {
  // Nanoseconds below a whole millisecond are truncated: 2 s and 999999999 ns give 2999, not 3000.
  EXPECT_EQ((Duration{2, 999'999'999}).as_millis_saturating(), 2999u);
  EXPECT_EQ(Duration::from_millis(1234).as_millis_saturating(), 1234u);
  EXPECT_EQ((Duration{kU64Max / 1000, 0}).as_millis_saturating(), kU64Max / 1000 * 1000);
  // kU64Max/1000 seconds times 1000 still fits in u64; one second more would wrap, so the result
  // clamps to kU64Max.
  EXPECT_EQ((Duration{kU64Max / 1000 + 1, 0}).as_millis_saturating(), kU64Max);
  EXPECT_EQ((Duration{kU64Max, 0}).as_millis_saturating(), kU64Max);
}

}  // namespace
}  // namespace fw
