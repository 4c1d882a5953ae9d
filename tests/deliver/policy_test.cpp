#include "deliver/policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "deliver/sender_loop.hpp"

namespace fw::deliver {
namespace {

constexpr uint64_t kLowest = 0;                                      // u = 0
constexpr uint64_t kHighest = std::numeric_limits<uint64_t>::max();  // u just below 1
constexpr uint64_t kMiddle = uint64_t{1} << 63;                      // u = 0.5
constexpr uint64_t kNearTop = kHighest - (uint64_t{1} << 44) + 1;    // u = 1 - 2^-20

// The configuration's: base 30 s, cap 6 h, jitter 0.1, maximum age 14 days.
RetryPolicy defaults() { return make_loop_settings(config::Config{}, "owner").retry; }

RetryPolicy no_jitter() {
  RetryPolicy p = defaults();
  p.retry_jitter_fraction = 0;
  return p;
}

TEST(RetryDelay, WithoutJitterItDoublesFromTheBaseUpToTheCap) {
  struct Case {
    uint32_t attempts;
    uint64_t secs;
  } cases[] = {
      {0, 30},    {1, 60},    {2, 120},   {5, 960},    {9, 15360}, {10, 21600},
      {20, 21600}, {21, 21600}, {50, 21600}, {4'000'000'000u, 21600},
  };
  for (const auto& c : cases) {
    for (uint64_t r : {kLowest, kMiddle, kHighest}) {
      const Duration d = retry_delay(no_jitter(), c.attempts, std::nullopt, r);
      EXPECT_EQ(d, Duration::from_secs(c.secs)) << "attempts " << c.attempts << " r " << r;
    }
  }
}

TEST(RetryDelay, TheExponentStopsAtTwentyEvenWithoutACap) {
  RetryPolicy p = no_jitter();
  p.retry_base = Duration::from_secs(1);
  p.retry_max_backoff = Duration::from_secs(100'000'000);
  EXPECT_EQ(retry_delay(p, 20, std::nullopt, 0), Duration::from_secs(1 << 20));
  EXPECT_EQ(retry_delay(p, 30, std::nullopt, 0), Duration::from_secs(1 << 20));
}

TEST(RetryDelay, JitterSpreadsTheDelayOverTheStatedRanges) {
  // With the defaults (30 s, 6 h, 0.1) the whole seconds lie in these ranges. (At the very top
  // of the random range the floating-point product rounds up to the next whole second.)
  struct Case {
    uint32_t attempts;
    uint64_t low, high, middle;
  } cases[] = {{1, 54, 65, 60}, {5, 864, 1055, 960}, {10, 19440, 23759, 21600}, {30, 19440, 23759, 21600}};
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay(defaults(), c.attempts, std::nullopt, kLowest).secs, c.low) << c.attempts;
    EXPECT_EQ(retry_delay(defaults(), c.attempts, std::nullopt, kNearTop).secs, c.high) << c.attempts;
    EXPECT_LE(retry_delay(defaults(), c.attempts, std::nullopt, kHighest).secs, c.high + 1) << c.attempts;
    EXPECT_EQ(retry_delay(defaults(), c.attempts, std::nullopt, kMiddle).secs, c.middle) << c.attempts;
  }
}

TEST(RetryDelay, FullJitterNeverGoesBelowTheBase) {
  RetryPolicy p = defaults();
  p.retry_jitter_fraction = 1.0;
  EXPECT_EQ(retry_delay(p, 3, std::nullopt, kLowest), Duration::from_secs(30));
  EXPECT_EQ(retry_delay(p, 3, std::nullopt, kHighest).secs, 479u);
  p.retry_jitter_fraction = 7.5;  // clamped to 1
  EXPECT_EQ(retry_delay(p, 3, std::nullopt, kHighest).secs, 479u);
  p.retry_jitter_fraction = -2;  // clamped to 0
  EXPECT_EQ(retry_delay(p, 3, std::nullopt, kHighest), Duration::from_secs(240));
}

TEST(RetryDelay, KeepsTheFractionOfASecond) {
  RetryPolicy p = no_jitter();
  p.retry_base = Duration::from_millis(1500);
  EXPECT_EQ(retry_delay(p, 1, std::nullopt, 0), Duration::from_secs(3));
  EXPECT_EQ(retry_delay(p, 0, std::nullopt, 0), Duration::from_millis(1500));
  p.retry_jitter_fraction = 0.1;
  EXPECT_EQ(retry_delay(p, 0, std::nullopt, kLowest), Duration::from_millis(1500));  // 1.35 s floored to the base
}

TEST(RetryDelay, TheServersDelayIsTakenAsItIsAboveTheBase) {
  struct Case {
    std::optional<Duration> after;
    Duration expected;
  } cases[] = {
      {Duration::from_secs(0), Duration::from_secs(30)},      // a date in the past
      {Duration::from_secs(10), Duration::from_secs(30)},     // floored to the base
      {Duration::from_secs(600), Duration::from_secs(600)},   // no jitter
      {Duration::from_secs(3600), Duration::from_secs(3600)}, // a date one hour ahead
      {Duration::from_secs(100'000), Duration::from_secs(100'000)},  // beyond the backoff cap
  };
  for (const auto& c : cases)
    for (uint64_t r : {kLowest, kHighest}) EXPECT_EQ(retry_delay(defaults(), 7, c.after, r), c.expected);
}

TEST(RetryDelay, TheServersDelayIsCappedAtTheMaximumAge) {
  const RetryPolicy p = defaults();
  EXPECT_EQ(retry_delay(p, 1, Duration::from_secs(p.max_age.secs + 1), 0), p.max_age);
  EXPECT_EQ(retry_delay(p, 1, Duration::from_secs(std::numeric_limits<uint64_t>::max()), 0), p.max_age);
}

TEST(RetryDelay, AnOverlongBackoffCapSaturates) {
  RetryPolicy p = no_jitter();
  p.retry_base = Duration::from_secs(std::numeric_limits<uint64_t>::max() / 2);
  p.retry_max_backoff = Duration::from_secs(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(retry_delay(p, 5, std::nullopt, 0).secs, std::numeric_limits<uint64_t>::max());
}

TEST(NextAttemptAt, AddsWholeSecondsAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(next_attempt_at(1000, Duration{59, 999'999'999}), 1059);
  EXPECT_EQ(next_attempt_at(0, Duration::from_secs(30)), 30);
  EXPECT_EQ(next_attempt_at(1000, Duration::from_secs(static_cast<uint64_t>(kMax))), kMax);
  EXPECT_EQ(next_attempt_at(1000, Duration::from_secs(std::numeric_limits<uint64_t>::max())), kMax);
  EXPECT_EQ(next_attempt_at(kMax - 5, Duration::from_secs(5)), kMax);
}

TEST(IdleWait, AZeroSettingWaitsOneSecondAnyOtherIsKept) {
  EXPECT_EQ(idle_wait(Duration{}), Duration::from_secs(1));
  EXPECT_EQ(idle_wait(Duration{0, 1}), (Duration{0, 1}));
  EXPECT_EQ(idle_wait(Duration::from_millis(100)), Duration::from_millis(100));
  EXPECT_EQ(idle_wait(Duration::from_secs(5)), Duration::from_secs(5));
}

TEST(RetryClass, EachHasItsOwnMetricLabel) {
  struct Case {
    RetryClass cls;
    const char* label;
  } cases[] = {
      {RetryClass::HttpRetry, "http_retry"},
      {RetryClass::NetworkError, "network_error"},
      {RetryClass::Timeout, "timeout"},
      {RetryClass::LeaseExpiring, "lease_expiring"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::to_text(to_metric(c.cls)), c.label);
}

}  // namespace
}  // namespace fw::deliver
