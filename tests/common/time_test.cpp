#include "common/time.hpp"

#include <gtest/gtest.h>

namespace fw {
namespace {

CivilDateTime civil(int32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0,
                    uint32_t s = 0, uint32_t ns = 0) {
  return {y, mo, d, h, mi, s, ns};
}

void expect_same(const CivilDateTime& a, const CivilDateTime& b) {
  EXPECT_EQ(a.year, b.year);
  EXPECT_EQ(a.month, b.month);
  EXPECT_EQ(a.day, b.day);
  EXPECT_EQ(a.hour, b.hour);
  EXPECT_EQ(a.minute, b.minute);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.nanos, b.nanos);
}

struct Known {
  CivilDateTime c;
  int64_t secs;
};

TEST(Civil, KnownInstantsBothWays) {
  const Known cases[] = {
      {civil(1970, 1, 1), 0},
      {civil(1969, 12, 31, 23, 59, 59), -1},
      {civil(2000, 1, 1), 946684800},
      {civil(2000, 2, 29, 12), 951825600},
      {civil(2023, 11, 14, 22, 13, 20), 1700000000},
      {civil(2038, 1, 19, 3, 14, 8), 2147483648},
      {civil(1, 1, 1), -62135596800},
      {civil(0, 2, 29), -62162121600},  // year 0 is a leap year (divisible by 400)
      {civil(9999, 12, 31, 23, 59, 59, 999'999'999), 253402300799},
      {civil(-9999, 1, 1), -377705116800},
  };
  for (const auto& k : cases) {
    auto t = from_civil(k.c);
    ASSERT_TRUE(t.has_value()) << k.secs;
    EXPECT_EQ(t->secs, k.secs);
    EXPECT_EQ(t->nanos, k.c.nanos);
    auto back = to_civil(*t);
    ASSERT_TRUE(back.has_value()) << k.secs;
    expect_same(*back, k.c);
  }
}

TEST(Civil, RangeEnds) {
  EXPECT_FALSE(to_civil({253402300800, 0}).has_value());   // 10000-01-01
  EXPECT_FALSE(to_civil({-377705116801, 0}).has_value());  // -10000-12-31T23:59:59
  EXPECT_FALSE(from_civil(civil(10000, 1, 1)).has_value());
  EXPECT_FALSE(from_civil(civil(-10000, 12, 31)).has_value());
  EXPECT_FALSE(to_civil({INT64_MAX, 0}).has_value());
  EXPECT_FALSE(to_civil({INT64_MIN, 0}).has_value());
}

TEST(Civil, InvalidFieldsAreRefused) {
  const CivilDateTime cases[] = {
      civil(2023, 0, 1),  civil(2023, 13, 1),          civil(2023, 1, 0),
      civil(2023, 1, 32), civil(2023, 4, 31),          civil(2023, 2, 29),
      civil(1900, 2, 29), civil(2100, 2, 29),          civil(2023, 1, 1, 24),
      civil(2023, 1, 1, 0, 60), civil(2023, 1, 1, 0, 0, 60),
      civil(2023, 1, 1, 0, 0, 0, 1'000'000'000),
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(from_civil(c).has_value())
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second << "." << c.nanos;
  }
  EXPECT_TRUE(from_civil(civil(2024, 2, 29)).has_value());
  EXPECT_TRUE(from_civil(civil(2000, 2, 29)).has_value());
  EXPECT_TRUE(from_civil(civil(-4, 2, 29)).has_value());
  EXPECT_FALSE(from_civil(civil(-100, 2, 29)).has_value());
}

// Walks every day of the valid range with a plain calendar counter and checks that both
// conversions agree with it.
TEST(Civil, EveryDayOfTheRangeRoundTrips) {
  int32_t y = -9999;
  uint32_t m = 1, d = 1;
  int64_t secs = -377705116800;
  auto leap = [](int32_t yy) { return (yy % 4 == 0 && yy % 100 != 0) || yy % 400 == 0; };
  auto mdays = [&](int32_t yy, uint32_t mm) -> uint32_t {
    static constexpr uint32_t k[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return mm == 2 && leap(yy) ? 29 : k[mm - 1];
  };
  for (;;) {
    const int64_t probe = secs + 86399;  // last second of the day
    auto c = to_civil({probe, 7});
    ASSERT_TRUE(c.has_value()) << probe;
    ASSERT_TRUE(c->year == y && c->month == m && c->day == d && c->hour == 23 &&
                c->minute == 59 && c->second == 59 && c->nanos == 7)
        << y << "-" << m << "-" << d << " got " << c->year << "-" << c->month << "-" << c->day;
    auto t = from_civil(civil(y, m, d));
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->secs, secs) << y << "-" << m << "-" << d;
    if (y == 9999 && m == 12 && d == 31) break;
    if (++d > mdays(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    secs += 86400;
  }
  EXPECT_EQ(secs, 253402214400);
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    uint32_t month;
    uint32_t days;
  } cases[] = {
      {2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29}, {0, 2, 29},    {-4, 2, 29},
      {-100, 2, 28}, {2023, 1, 31}, {2023, 4, 30}, {2023, 12, 31}, {999'999'996, 2, 29},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
    if (c.month == 2) {
      EXPECT_EQ(is_leap_year(c.year), c.days == 29) << c.year;
    }
  }
}

// Day numbers reach years far beyond the timestamp range (dates in HTTP headers may name them).
TEST(Calendar, DayNumbersBothWays) {
  struct Case {
    CivilDate date;
    int64_t days;
  } cases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 3, 1}, 11017},
      {{2023, 11, 14}, 19675},
      {{-9999, 1, 1}, -4371587},
      {{10000, 1, 1}, 2932897},
      {{999'999'999, 12, 31}, 365'241'780'471},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.date.year;
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.date.year);
    EXPECT_EQ(back.month, c.date.month);
    EXPECT_EQ(back.day, c.date.day);
  }
}

TEST(Format, Rfc3339) {
  EXPECT_EQ(format_rfc3339_micros({1700000000, 123456789}), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(format_rfc3339_micros({0, 0}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_rfc3339_micros({-1, 999'999'999}), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_rfc3339_micros({951825600, 1000}), "2000-02-29T12:00:00.000001Z");
  EXPECT_EQ(format_rfc3339_secs({1700000000, 999'999'999}), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339_secs({253402300799, 0}), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_secs({-62135596800, 0}), "0001-01-01T00:00:00Z");
  // Years outside 0..=9999 carry a sign.
  EXPECT_EQ(format_rfc3339_secs({-62167219200 - 86400, 0}), "-0001-12-31T00:00:00Z");
  EXPECT_EQ(format_rfc3339_secs({253402300800, 0}), "+10000-01-01T00:00:00Z");
  // Nonsense timestamps still format (no overflow at the limits).
  const std::string lo = format_rfc3339_micros({INT64_MIN, 0});
  const std::string hi = format_rfc3339_micros({INT64_MAX, 999'999'999});
  EXPECT_EQ(lo.front(), '-');
  EXPECT_EQ(hi.front(), '+');
  EXPECT_EQ(hi.substr(hi.size() - 8), ".999999Z");
}

TEST(Clock, NowIsAfterTheEpochAndConsistent) {
  const int64_t a = now_unix_secs();
  const Timestamp t = now();
  const int64_t b = now_unix_secs();
  EXPECT_GT(a, 1600000000);  // any machine running this is past 2020
  EXPECT_LE(a, t.secs);
  EXPECT_LE(t.secs, b);
  EXPECT_LT(t.nanos, 1'000'000'000u);
}

}  // namespace
}  // namespace fw
