/*
 * Checks that saturating_add and saturating_sub stop at the limits of the result type instead of
 * wrapping. The cases cover unsigned sums, signed sums, a signed value moved by an unsigned
 * amount, and SteadyTime plus a nanosecond duration.
 */
#include "common/saturate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/clock.hpp"

namespace fw {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kBeyond = uint64_t{1} << 63;  // one more than kMax

TEST(Saturate, UnsignedSums) {
  struct Case {
    uint64_t a, b, sum;
  } cases[] = {
      {0, 0, 0}, {2, 3, 5}, {kU64Max - 1, 1, kU64Max}, {kU64Max - 1, 2, kU64Max}, {kU64Max, kU64Max, kU64Max},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

// A signed sum stops at whichever end it overflows past. Mixed signs cannot overflow, so kMax plus
// kMin is exactly -1.
TEST(Saturate, SignedSumsEndAtTheNearerEnd) {
  struct Case {
    int64_t a, b, sum;
  } cases[] = {
      {2, -3, -1},          {kMax - 1, 1, kMax},    {kMax, 1, kMax},     {kMax, kMax, kMax},
      {kMin + 1, -1, kMin}, {kMin, -1, kMin},       {kMin, kMin, kMin},  {kMax, kMin, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(Saturate, SignedMovedByUnsigned) {
  struct Case {
    int64_t a;
    uint64_t b;
    int64_t sum, difference;
  } cases[] = {
      {0, 0, 0, 0},
      {10, 3, 13, 7},
      {kMax - 5, 5, kMax, kMax - 10},
      {kMax, 1, kMax, kMax - 1},
      {kMin + 5, 5, kMin + 10, kMin},
      {kMin, 1, kMin + 1, kMin},
      // More than the signed range, from either side of zero: the exact result decides.
      {-10, kBeyond, kMax - 9, kMin},
      {10, kBeyond, kMax, kMin + 10},
      {10, kU64Max, kMax, kMin},
      {kMin, kU64Max, kMax, kMin},
      {-1, kU64Max, kMax, kMin},
      {kMax, kU64Max, kMax, kMin},  // the difference is exactly the lowest value
  };
  // The unsigned amount may exceed the signed range, so each result is the exact value clamped.
  // For example, -10 + 2^63 = 2^63 - 10 = kMax - 9 fits, while 10 - 2^63 = kMin + 10.
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

TEST(Saturate, SteadyTimesStopAtTheClockEnds) {
  using std::chrono::nanoseconds;
  const SteadyTime t = SteadyTime(nanoseconds(1'000));
  EXPECT_EQ(saturating_add(t, nanoseconds(500)), SteadyTime(nanoseconds(1'500)));
  // A positive time plus nanoseconds::max passes the clock's range and stops at SteadyTime::max.
  // Likewise, min plus a negative duration stays at min.
  EXPECT_EQ(saturating_add(t, nanoseconds::max()), SteadyTime::max());
  EXPECT_EQ(saturating_add(SteadyTime::max(), nanoseconds(1)), SteadyTime::max());
  EXPECT_EQ(saturating_add(SteadyTime::min(), nanoseconds(-1)), SteadyTime::min());
}

}  // namespace
}  // namespace fw
