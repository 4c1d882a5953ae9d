/*
 * Checks the Metrics registry through its rendered text: the full exposition of a new registry,
 * family order once updated, the series and value each update produces, enumeration label texts,
 * escaping, and that concurrent first updates create one series without losing counts. The last
 * test fixes format_double, which renders every double value. Most tests render once and look
 * values up by full series name through samples.
 */
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/metrics.hpp"
#include "metrics/support/harness.hpp"

namespace fw::metrics {
namespace {

using testing::host_uuid;
using testing::samples;

std::string render(const Metrics& m) {
  std::string s;
  m.encode(s);
  return s;
}

// Wall-clock seconds since the epoch, taken before and after construction to bracket the recorded
// start time.
int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The soft descriptor limit as the registry reports it, RLIM_INFINITY mapped to the int64 maximum
// as "unlimited" is mapped when parsing limits.
int64_t soft_nofile() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(rl.rlim_cur);
}

// The whole exposition of a registry nobody has updated, with the two values read at creation
// and the host filled in.
std::string fresh_exposition(int64_t start, int64_t max_fds) {
  // Labelled families print only HELP and TYPE until a series is updated; unlabelled counters and
  // gauges print a 0 sample from the start.
  std::string s =
      "# HELP ferrowick_enqueue Number of outbox enqueue attempts by outcome.\n"
      "# TYPE ferrowick_enqueue counter\n"
      "# HELP ferrowick_queue_depth Outbox message count by state.\n"
      "# TYPE ferrowick_queue_depth gauge\n"
      "# HELP ferrowick_queue_bytes Outbox payload bytes by state.\n"
      "# TYPE ferrowick_queue_bytes gauge\n"
      "# HELP ferrowick_claim Number of outbox claim operations.\n"
      "# TYPE ferrowick_claim counter\n"
      "ferrowick_claim_total 0\n"
      "# HELP ferrowick_ack Number of outbox ack operations.\n"
      "# TYPE ferrowick_ack counter\n"
      "ferrowick_ack_total 0\n"
      "# HELP ferrowick_retry Number of outbox retry operations by reason.\n"
      "# TYPE ferrowick_retry counter\n"
      "# HELP ferrowick_dead_lettered Number of outbox dead-letter operations by reason.\n"
      "# TYPE ferrowick_dead_lettered counter\n"
      "# HELP ferrowick_vacuum Rows removed by vacuum loop by kind.\n"
      "# TYPE ferrowick_vacuum counter\n"
      "# HELP ferrowick_persistent_4xx Threshold-crossing events for consecutive 4xx HTTP status by status code.\n"
      "# TYPE ferrowick_persistent_4xx counter\n"
      "# HELP ferrowick_ferrowick_runs Number of ferrowick_runs rows written by status.\n"
      "# TYPE ferrowick_ferrowick_runs counter\n"
      "# HELP ferrowick_last_successful_send_seconds Unix epoch of the last successful sender ack (0 until first "
      "ack).\n"
      "# TYPE ferrowick_last_successful_send_seconds gauge\n"
      "ferrowick_last_successful_send_seconds 0\n"
      "# HELP ferrowick_scheduler_tick Number of scheduler tick() invocations by result.\n"
      "# TYPE ferrowick_scheduler_tick counter\n"
      "# HELP ferrowick_last_build_bytes Size of the most recently built tarball (bytes).\n"
      "# TYPE ferrowick_last_build_bytes gauge\n"
      "ferrowick_last_build_bytes 0\n"
      "# HELP ferrowick_oldest_pending_age_seconds Age in seconds of the oldest Pending outbox row (0 if none).\n"
      "# TYPE ferrowick_oldest_pending_age_seconds gauge\n"
      "ferrowick_oldest_pending_age_seconds 0\n"
      "# HELP ferrowick_plugin_run Plugin invocation count by plugin basename and outcome status.\n"
      "# TYPE ferrowick_plugin_run counter\n"
      "# HELP ferrowick_plugin_last_duration_seconds Duration in seconds of the most recent execution of each "
      "plugin.\n"
      "# TYPE ferrowick_plugin_last_duration_seconds gauge\n"
      "# HELP ferrowick_build_info Daemon version + host_uuid (value always 1).\n"
      "# TYPE ferrowick_build_info gauge\n"
      "ferrowick_build_info{version=\"0.1.10\",host_uuid=\"0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b\"} 1\n"
      "# HELP ferrowick_process_start_time_seconds Daemon process start time (unix epoch seconds).\n"
      "# TYPE ferrowick_process_start_time_seconds gauge\n"
      "ferrowick_process_start_time_seconds START\n"
      "# HELP ferrowick_process_cpu_seconds_total Total CPU time consumed by the daemon (user + system, seconds; "
      "counter-like).\n"
      "# TYPE ferrowick_process_cpu_seconds_total gauge\n"
      "ferrowick_process_cpu_seconds_total 0\n"
      "# HELP ferrowick_process_open_fds Number of open file descriptors.\n"
      "# TYPE ferrowick_process_open_fds gauge\n"
      "ferrowick_process_open_fds 0\n"
      "# HELP ferrowick_process_max_fds Maximum number of open file descriptors.\n"
      "# TYPE ferrowick_process_max_fds gauge\n"
      "ferrowick_process_max_fds MAXFDS\n"
      "# HELP ferrowick_process_resident_memory_bytes Resident memory size (bytes).\n"
      "# TYPE ferrowick_process_resident_memory_bytes gauge\n"
      "ferrowick_process_resident_memory_bytes 0\n"
      "# HELP ferrowick_process_virtual_memory_bytes Virtual memory size (bytes).\n"
      "# TYPE ferrowick_process_virtual_memory_bytes gauge\n"
      "ferrowick_process_virtual_memory_bytes 0\n";
  // START and MAXFDS each occur once; 5 and 6 are their lengths, so only the placeholder is
  // replaced.
  s.replace(s.find("START"), 5, std::to_string(start));
  s.replace(s.find("MAXFDS"), 6, std::to_string(max_fds));
  return s;
}

TEST(Registry, FreshRegistryRendersEveryFamilyAndOnlyTheInitialSeries) {
  int64_t before = now_secs();
  Metrics m(host_uuid());
  int64_t after = now_secs();

  std::string text = render(m);
  int64_t start = std::stoll(samples(text).at("ferrowick_process_start_time_seconds"));
  ASSERT_GE(start, before);
  ASSERT_LE(start, after);
  // Byte-for-byte, so any change in family order, help text or initial series fails here.
  EXPECT_EQ(text, fresh_exposition(start, soft_nofile()));
}

TEST(Registry, ReproducesTheReferenceBlockOfOneBuiltReport) {
  Metrics m(host_uuid());
  m.inc_enqueue(EnqueueOutcome::Ok);
  m.set_queue_depth(MessageStatus::Pending, 1);
  m.inc_runs(RunStatus::Enqueued);
  m.record_plugin_run("backend_info", PluginStatus::Ok, 2.75);
  std::string text = render(m);

  // Blocks must appear in this order but other text may sit between them; enqueue and queue_depth
  // are adjacent families, so they form one block.
  const char* blocks[] = {
      "# HELP ferrowick_enqueue Number of outbox enqueue attempts by outcome.\n"
      "# TYPE ferrowick_enqueue counter\n"
      "ferrowick_enqueue_total{outcome=\"ok\"} 1\n"
      "# HELP ferrowick_queue_depth Outbox message count by state.\n"
      "# TYPE ferrowick_queue_depth gauge\n"
      "ferrowick_queue_depth{state=\"Pending\"} 1\n",
      "# HELP ferrowick_claim Number of outbox claim operations.\n"
      "# TYPE ferrowick_claim counter\n"
      "ferrowick_claim_total 0\n",
      "# HELP ferrowick_ferrowick_runs Number of ferrowick_runs rows written by status.\n"
      "# TYPE ferrowick_ferrowick_runs counter\n"
      "ferrowick_ferrowick_runs_total{status=\"Enqueued\"} 1\n",
      "# HELP ferrowick_plugin_run Plugin invocation count by plugin basename and outcome status.\n"
      "# TYPE ferrowick_plugin_run counter\n"
      "ferrowick_plugin_run_total{plugin=\"backend_info\",status=\"ok\"} 1\n"
      "# HELP ferrowick_plugin_last_duration_seconds Duration in seconds of the most recent execution of each "
      "plugin.\n"
      "# TYPE ferrowick_plugin_last_duration_seconds gauge\n"
      "ferrowick_plugin_last_duration_seconds{plugin=\"backend_info\"} 2.75\n",
  };
  size_t from = 0;
  for (const char* b : blocks) {
    size_t at = text.find(b, from);
    ASSERT_NE(at, std::string::npos) << "missing block:\n" << b << "\nin:\n" << text;
    // Searching from just past the previous match enforces the order.
    from = at + std::string(b).size();
  }
}

// Unusual values render unchanged: a negative depth and age, and 9000000000 bytes, above the
// 32-bit range. inc_vacuum with 0 still creates its series at 0, and the two evicted_by_quota
// calls add 3 + 4 = 7.
TEST(Registry, EveryOperationUpdatesItsSeries) {
  Metrics m(host_uuid());
  m.inc_enqueue(EnqueueOutcome::RejectedByQuota);
  m.set_queue_depth(MessageStatus::InFlight, -1);
  m.set_queue_bytes(MessageStatus::DeadLetter, 9000000000);
  m.inc_claim();
  m.inc_claim();
  m.inc_ack();
  m.inc_retry(RetryClass::LeaseExpiring);
  m.inc_vacuum(VacuumKind::OrphanSpool, 0);
  m.inc_vacuum(VacuumKind::EvictedByQuota, 3);
  m.inc_vacuum(VacuumKind::EvictedByQuota, 4);
  m.inc_persistent_4xx(Persistent4xxStatus::S409);
  m.inc_persistent_4xx(Persistent4xxStatus::Other);
  m.inc_runs(RunStatus::SkippedByQuota);
  m.set_last_successful_send_seconds(1700000000);
  m.inc_scheduler_tick(TickResult::SkippedPeriod);
  m.set_last_build_bytes(123456);
  m.set_oldest_pending_age_seconds(-5);
  m.set_process_cpu_seconds(7);
  m.set_process_open_fds(12);
  m.set_process_resident_memory_bytes(4096);
  m.set_process_virtual_memory_bytes(8192);

  auto s = samples(render(m));
  const std::pair<const char*, const char*> expected[] = {
      {"ferrowick_enqueue_total{outcome=\"rejected_by_quota\"}", "1"},
      {"ferrowick_queue_depth{state=\"InFlight\"}", "-1"},
      {"ferrowick_queue_bytes{state=\"DeadLetter\"}", "9000000000"},
      {"ferrowick_claim_total", "2"},
      {"ferrowick_ack_total", "1"},
      {"ferrowick_retry_total{reason=\"lease_expiring\"}", "1"},
      {"ferrowick_vacuum_total{kind=\"orphan_spool\"}", "0"},
      {"ferrowick_vacuum_total{kind=\"evicted_by_quota\"}", "7"},
      {"ferrowick_persistent_4xx_total{status=\"409\"}", "1"},
      {"ferrowick_persistent_4xx_total{status=\"other\"}", "1"},
      {"ferrowick_ferrowick_runs_total{status=\"SkippedByQuota\"}", "1"},
      {"ferrowick_last_successful_send_seconds", "1700000000"},
      {"ferrowick_scheduler_tick_total{result=\"skipped_period\"}", "1"},
      {"ferrowick_last_build_bytes", "123456"},
      {"ferrowick_oldest_pending_age_seconds", "-5"},
      {"ferrowick_process_cpu_seconds_total", "7"},
      {"ferrowick_process_open_fds", "12"},
      {"ferrowick_process_resident_memory_bytes", "4096"},
      {"ferrowick_process_virtual_memory_bytes", "8192"},
  };
  for (auto [name, value] : expected) {
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s.at(name), value) << name;
  }
  // Series appear only when updated.
  EXPECT_FALSE(s.count("ferrowick_enqueue_total{outcome=\"ok\"}"));
  EXPECT_FALSE(s.count("ferrowick_queue_depth{state=\"Pending\"}"));
}

TEST(Registry, LabelTextsFollowTheEnumerations) {
  EXPECT_EQ(to_text(TickResult::Fired), "fired");
  EXPECT_EQ(to_text(TickResult::SkippedPeriod), "skipped_period");
  EXPECT_EQ(to_text(TickResult::SkippedQuota), "skipped_quota");
  EXPECT_EQ(to_text(TickResult::NoPlugins), "no_plugins");
  EXPECT_EQ(to_text(TickResult::Error), "error");
  EXPECT_EQ(to_text(TickResult::Deferred), "deferred");
  EXPECT_EQ(to_text(EnqueueOutcome::DuplicateRunId), "duplicate_run_id");
  EXPECT_EQ(to_text(RetryClass::HttpRetry), "http_retry");
  EXPECT_EQ(to_text(RetryClass::NetworkError), "network_error");
  EXPECT_EQ(to_text(RetryClass::Timeout), "timeout");
  EXPECT_EQ(to_text(VacuumKind::Acked), "acked");
  EXPECT_EQ(to_text(VacuumKind::Dead), "dead");
  EXPECT_EQ(to_text(VacuumKind::FerrowickRuns), "ferrowick_runs");
  EXPECT_EQ(to_text(Persistent4xxStatus::S401), "401");
  EXPECT_EQ(to_text(Persistent4xxStatus::S403), "403");
  EXPECT_EQ(to_text(Persistent4xxStatus::S404), "404");
  EXPECT_EQ(to_text(MessageStatus::Acked), "Acked");
  EXPECT_EQ(to_text(RunStatus::Failed), "Failed");
  EXPECT_EQ(to_text(RunStatus::EnqueueingReady), "EnqueueingReady");
  EXPECT_EQ(to_text(PluginStatus::FailedRun), "failed_run");
  EXPECT_EQ(to_text(PluginStatus::Killed), "killed");
}

// Every tick result is a series of its own: a collection skipped for want of disk space is not
// counted as a quota skip.
TEST(Registry, EveryTickResultHasASeriesOfItsOwn) {
  const std::pair<TickResult, const char*> results[] = {
      {TickResult::Fired, "fired"},         {TickResult::SkippedPeriod, "skipped_period"},
      {TickResult::SkippedQuota, "skipped_quota"}, {TickResult::NoPlugins, "no_plugins"},
      {TickResult::Error, "error"},         {TickResult::Deferred, "deferred"},
      {TickResult::SkippedLowDisk, "skipped_low_disk"},
  };
  Metrics m(host_uuid());
  for (size_t i = 0; i < std::size(results); ++i) {
    EXPECT_EQ(to_text(results[i].first), results[i].second);
    // Result i is counted i + 1 times, Fired 1 up to SkippedLowDisk 7, so two results sharing a
    // series would show a sum instead of their own counts.
    for (size_t n = 0; n <= i; ++n) m.inc_scheduler_tick(results[i].first);
  }
  auto s = samples(render(m));
  for (size_t i = 0; i < std::size(results); ++i) {
    const std::string name = std::string("ferrowick_scheduler_tick_total{result=\"") + results[i].second + "\"}";
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s.at(name), std::to_string(i + 1)) << name;
  }
}

TEST(Registry, PluginRunsCountPerStatusAndKeepTheLastDuration) {
  Metrics m(host_uuid());
  m.record_plugin_run("a", PluginStatus::Timeout, 0.5);
  m.record_plugin_run("a", PluginStatus::Ok, 2.0);
  std::string text = render(m);
  auto s = samples(text);
  EXPECT_EQ(s.at("ferrowick_plugin_run_total{plugin=\"a\",status=\"timeout\"}"), "1");
  EXPECT_EQ(s.at("ferrowick_plugin_run_total{plugin=\"a\",status=\"ok\"}"), "1");
  // The last call's 2.0 replaces the earlier 0.5, and an integral value keeps ".0".
  EXPECT_EQ(s.at("ferrowick_plugin_last_duration_seconds{plugin=\"a\"}"), "2.0");
  size_t duration_lines = 0;
  for (const auto& [k, v] : s)
    if (k.rfind("ferrowick_plugin_last_duration_seconds", 0) == 0) ++duration_lines;
  EXPECT_EQ(duration_lines, 1u);
}

TEST(Registry, EqualTextsFromDifferentBuffersAreOneSeries) {
  Metrics m(host_uuid());
  std::string a = "max_attempts";
  std::string b = std::string("max_") + "attempts";
  // The equal texts sit in separate buffers, so a count of 2 shows series are matched by content,
  // not by pointer.
  ASSERT_NE(a.data(), b.data());
  m.inc_dead_lettered(a);
  m.inc_dead_lettered(b);
  auto s = samples(render(m));
  EXPECT_EQ(s.at("ferrowick_dead_lettered_total{reason=\"max_attempts\"}"), "2");
}

TEST(Registry, LabelValuesAreEscaped) {
  Metrics m(host_uuid());
  m.record_plugin_run("say \"hi\"\\now\nnext", PluginStatus::Ok, 1.0);
  std::string text = render(m);
  // Worked escaping: a quote becomes \", a backslash \\, a line feed the two characters \n; the
  // source literal doubles each backslash again.
  EXPECT_NE(text.find("ferrowick_plugin_run_total{plugin=\"say \\\"hi\\\"\\\\now\\nnext\",status=\"ok\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(Registry, ConcurrentFirstUpdatesOfOneSeriesLoseNothing) {
  Metrics m(host_uuid());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> go{false};
  std::atomic<bool> stop_render{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::string own = "p" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        m.inc_retry(RetryClass::Timeout);
        m.inc_dead_lettered("shared_reason");
        m.record_plugin_run(own, PluginStatus::Ok, static_cast<double>(i));
      }
    });
  }
  // A scraper renders all along.
  std::thread renderer([&] {
    while (!go.load()) std::this_thread::yield();
    while (!stop_render.load()) render(m);
  });
  go = true;
  for (auto& th : threads) th.join();
  stop_render = true;
  renderer.join();

  std::string text = render(m);
  auto s = samples(text);
  // 8 threads times 20000 increments = 160000 for each shared series.
  EXPECT_EQ(s.at("ferrowick_retry_total{reason=\"timeout\"}"), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(s.at("ferrowick_dead_lettered_total{reason=\"shared_reason\"}"), std::to_string(kThreads * kPerThread));
  size_t retry_lines = 0;
  // HELP and TYPE lines name the family without "_total", so only sample lines are counted;
  // exactly one means racing first updates made no duplicate series.
  for (size_t at = text.find("ferrowick_retry_total"); at != std::string::npos;
       at = text.find("ferrowick_retry_total", at + 1))
    ++retry_lines;
  EXPECT_EQ(retry_lines, 1u);
  for (int t = 0; t < kThreads; ++t) {
    std::string p = "p" + std::to_string(t);
    EXPECT_EQ(s.at("ferrowick_plugin_run_total{plugin=\"" + p + "\",status=\"ok\"}"), std::to_string(kPerThread));
    // Each plugin is written by a single thread, whose last call passes i = 19999.
    EXPECT_EQ(s.at("ferrowick_plugin_last_duration_seconds{plugin=\"" + p + "\"}"),
              format_double(kPerThread - 1));
  }
}

struct DoubleCase {
  double v;
  const char* text;
};

// Integral values keep ".0"; plain notation holds from 1e-6 up to below 1e21, beyond which the
// shortest digits take an exponent with no plus sign or leading zeros. Negative zero prints as
// 0.0, infinities as +Inf and -Inf; 1/3 shows the shortest digits that round-trip.
TEST(Exposition, DoublesUseShortestDigitsInTheRequiredForm) {
  const DoubleCase cases[] = {
      {2.75, "2.75"},
      {3.0, "3.0"},
      {1500.0, "1500.0"},
      {0.25, "0.25"},
      {0.000125, "0.000125"},
      {0.000001, "0.000001"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "10000000000000000.0"},
      {1.5e10, "15000000000.0"},
      {1e20, "100000000000000000000.0"},
      {9.999999999999999e20, "999999999999999900000.0"},
      {1e21, "1e21"},
      {1.2345678901234569e23, "1.2345678901234569e23"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {9.99e-7, "9.99e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {-2.5, "-2.5"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace fw::metrics
