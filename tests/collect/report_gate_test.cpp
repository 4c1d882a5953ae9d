// The report-period gate's arithmetic over the whole range of stored times.
#include <climits>
#include <optional>

#include <gtest/gtest.h>

#include "collect/scheduler.hpp"

namespace fw::collect {
namespace {

// The bounds of the stored range sit well inside int64, so pairing them with INT64_MAX or
// INT64_MIN pushes the difference past what int64 can hold.
constexpr int64_t kMinStored = -377'705'116'800;  // 9999 BC
constexpr int64_t kMaxStored = 253'402'300'799;   // the end of 9999
constexpr uint64_t kWeek = 604'800;

// Each case expects nullopt when the tick collects, or else the elapsed whole seconds it skips
// with. The cases show truncation toward zero: -0.5 s gives 0, and 604'799.999999999 s gives
// 604'799. Differences that leave int64 are clamped: INT64_MIN minus kMaxStored yields INT64_MIN,
// and INT64_MAX minus kMinStored yields INT64_MAX, which is still below a UINT64_MAX period.
TEST(ReportPeriodGate, SkipsUntilThePeriodHasPassedExactly) {
  struct Case {
    const char* what;
    Timestamp now;
    std::optional<Timestamp> last;
    uint64_t period;
    std::optional<int64_t> skip_elapsed;  // nullopt: the tick collects
  };
  // Nanoseconds are zero, so the first cases differ only in whole seconds.
  const Timestamp t{1'700'000'000, 0};
  const Case cases[] = {
      {"no earlier period", t, std::nullopt, kWeek, std::nullopt},
      {"exactly one period", {t.secs + 604'800, 0}, t, kWeek, std::nullopt},
      {"a nanosecond short", {t.secs + 604'799, 999'999'999}, t, kWeek, 604'799},
      {"nanoseconds of both count", {t.secs + 604'800, 5}, Timestamp{t.secs, 6}, kWeek, 604'799},
      {"clock set back half a second", {t.secs - 1, 500'000'000}, t, kWeek, 0},
      {"clock set back an hour", {t.secs - 3600, 0}, t, kWeek, -3600},
      {"now at the clock's end, last at the range's start", {INT64_MAX, 999'999'999}, Timestamp{kMinStored, 0},
       kWeek, std::nullopt},
      {"now at the clock's start, last at the range's end", {INT64_MIN, 0}, Timestamp{kMaxStored, 0}, kWeek,
       INT64_MIN},
      {"a period longer than any elapsed time", {INT64_MAX, 0}, Timestamp{kMinStored, 0}, UINT64_MAX, INT64_MAX},
      {"the longest period, from the range's end", {kMaxStored, 0}, Timestamp{kMaxStored, 0}, UINT64_MAX, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(report_period_gate(c.now, c.last, c.period), c.skip_elapsed) << c.what;
}

}  // namespace
}  // namespace fw::collect
