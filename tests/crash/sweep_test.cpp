// Which crash points a sweep runs and how many run at once, for each build and setting.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/support/crash_harness.hpp"

namespace fw::test::crash {
namespace {

TEST(CrashSweep, TheFullSweepRunsEveryPoint) {
  // With 6 calls the end point is 7, so a full sweep lists every point from 1 through 7.
  const std::vector<long> expected = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Sweep{}.points(6), expected);
}

TEST(CrashSweep, TheSampleHoldsTheHeadEveryKthPointTheTailAndTheEnd) {
  // Read from the table for 21 calls: the end is 22, the head gives 1 to 3, every 8th point gives
  // 8 and 16, the three points before the end give 19 to 21, and 22 closes the list. Where the
  // head and tail overlap, as with 5 calls, each point still appears once.
  const Sweep s{3, 8, 3};
  struct Case {
    long calls;  // made by the step without a crash point: the end is calls + 1
    std::vector<long> points;
  };
  const std::vector<Case> cases = {
      {0, {1}},
      {2, {1, 2, 3}},
      {5, {1, 2, 3, 4, 5, 6}},
      {9, {1, 2, 3, 7, 8, 9, 10}},
      {21, {1, 2, 3, 8, 16, 19, 20, 21, 22}},
      {118, {1, 2, 3, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 116, 117, 118, 119}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("calls " + std::to_string(c.calls));
    EXPECT_EQ(s.points(c.calls), c.points);
  }
}

TEST(CrashSweep, TheBuildAndTheSettingChooseTheSweep) {
  // With no setting the first argument alone decides, while "full" or "sample" overrides it either
  // way. Any other word, such as "all", yields no value at all rather than a default.
  EXPECT_TRUE(sweep_for_build(false, nullptr)->full());
  EXPECT_FALSE(sweep_for_build(true, nullptr)->full());
  EXPECT_TRUE(sweep_for_build(true, "full")->full());
  EXPECT_FALSE(sweep_for_build(false, "sample")->full());
  EXPECT_FALSE(sweep_for_build(true, "all").has_value());
}

TEST(CrashSweep, WorkersScaleToTheProcessors) {
  struct Case {
    bool waits;
    int cpus;
    const char* setting;
    int workers;
  };
  // From the cases: without waits the count is half the processors, at least 1 and at most 4 (8
  // gives 4, 64 gives 4); with waits it is the processor count, at least 2. A numeric setting such
  // as "3" wins, while "0" and "junk" leave the computed count.
  const Case cases[] = {
      {false, 1, nullptr, 1}, {false, 2, nullptr, 1}, {false, 8, nullptr, 4}, {false, 64, nullptr, 4},
      {true, 1, nullptr, 2},  {true, 2, nullptr, 2},  {true, 8, nullptr, 8},  {true, 8, "3", 3},
      {false, 2, "0", 1},     {false, 2, "junk", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker_count(c.waits, c.cpus, c.setting), c.workers)
        << c.waits << " " << c.cpus << " " << (c.setting ? c.setting : "(unset)");
}

}  // namespace
}  // namespace fw::test::crash
