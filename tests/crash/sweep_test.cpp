// Which crash points a sweep runs and how many run at once, for each build and setting.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/support/crash_harness.hpp"

namespace fw::test::crash {
namespace {

// The points a sweep runs on a plan whose every run up to `end` - 1 is killed, as run_scenario
// runs them (one worker): the first stage, then the gaps before the point it completed at.
std::vector<long> swept(const Sweep& s, long end) {
  std::vector<long> out;
  long first = 0;
  for (long i = 1; first == 0; ++i) {
    out.push_back(s.nth(i));
    if (s.nth(i) >= end) first = s.nth(i);
  }
  for (long n : s.gaps_before(first)) out.push_back(n);
  return out;
}

TEST(CrashSweep, TheFullSweepRunsEveryPointOnce) {
  const std::vector<long> expected = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(swept(Sweep{}, 7), expected);
}

TEST(CrashSweep, TheSampleHoldsTheHeadEveryKthPointAndThePointsBeforeTheEnd) {
  const Sweep s{6, 4, 4};
  struct Case {
    long end;  // the first point whose run completes
    std::vector<long> points;
  };
  const std::vector<Case> cases = {
      // An end within the head: nothing else.
      {3, {1, 2, 3}},
      {6, {1, 2, 3, 4, 5, 6}},
      {7, {1, 2, 3, 4, 5, 6, 10, 7, 8, 9}},
      // The end just past a sampled point: the gaps down to the head.
      {11, {1, 2, 3, 4, 5, 6, 10, 14, 7, 8, 9, 11, 12, 13}},
      // Further on only the gaps of the last two strides before the sample's end.
      {31, {1, 2, 3, 4, 5, 6, 10, 14, 18, 22, 26, 30, 34, 27, 28, 29, 31, 32, 33}},
      {34, {1, 2, 3, 4, 5, 6, 10, 14, 18, 22, 26, 30, 34, 27, 28, 29, 31, 32, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("end " + std::to_string(c.end));
    const std::vector<long> points = swept(s, c.end);
    EXPECT_EQ(points, c.points);
    // The end and the `tail` points before it are always among them.
    for (long n = std::max(1L, c.end - s.tail); n <= c.end; ++n)
      EXPECT_NE(std::find(points.begin(), points.end(), n), points.end()) << n;
  }
}

// Split for sampling, the plans still count every kind of call at each moment; only the writes
// are sampled.
TEST(CrashSweep, TheSplitPlansCountWhatTheWholeOnesCount) {
  const auto kinds = [](bool sampling) {
    std::map<std::string, std::multiset<std::string>> out;
    for (const Plan& p : plans(sampling)) {
      std::stringstream in(p.calls);
      for (std::string kind; std::getline(in, kind, ',');) out[p.when].insert(kind);
      EXPECT_EQ(p.sampled, sampling && p.calls == "write") << p.name;
    }
    return out;
  };
  EXPECT_EQ(kinds(true), kinds(false));
}

TEST(CrashSweep, TheBuildAndTheSettingChooseTheSweep) {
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
