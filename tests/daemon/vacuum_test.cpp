// The vacuum task over a real outbox: retention, quota, the orphan sweep and the gauges.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "collect/support/fakes.hpp"
#include "collect/support/log_capture.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/vacuum.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "outbox/support/statement_log.hpp"
#include "support/clock.hpp"
#include "support/poll.hpp"

namespace fw::daemon {
namespace {

namespace asio = boost::asio;
using outbox::testing::exec_sql;
using outbox::testing::make_run;
using outbox::testing::query_int;
using test::file_exists;

constexpr int64_t kDay = 86'400;

void set_mtime(const std::string& path, int64_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Vacuum : public outbox::testing::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // Late enough that a dead letter's retention reaches back to a time after 1970.
    clock.set_wall({kNow, 0});
    settings.spool_dir = dir.file("spool/");
    settings.spool_tmp_dir = dir.file("spool/.tmp");
    settings.interval = Duration::from_secs(3600);
    settings.runs_retention = Duration::from_secs(kDay);
    settings.disk_quota_bytes = 1'000'000;
    settings.clock = &test_clock;
    ASSERT_EQ(::mkdir(dir.file("spool").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(settings.spool_tmp_dir.c_str(), 0755), 0);
  }
  int64_t now() const { return clock.unix_secs(); }
  std::vector<std::string> pass() {
    outbox::AsyncOutbox ob(repo);
    Status s = test::run_coro(vacuum_pass(settings, ob, sink));
    EXPECT_TRUE(s);
    return sink.take();
  }
  std::string spool_file(const std::string& name, int64_t mtime) {
    const std::string p = dir.file("spool/" + name);
    test::write_file(p, "x");
    set_mtime(p, mtime);
    return p;
  }
  std::string run_of(const Uuid& msg) {
    return *outbox::testing::query_text(*repo, "SELECT run_id FROM outbox_messages WHERE id = '" + msg.to_string() + "'");
  }

  static constexpr int64_t kNow = 1'700'000'000;
  test::TestClock test_clock{{kNow, 0}};  // the vacuum's; the store's reads the same
  VacuumSettings settings;
  test::RecordingSink sink;
};

TEST_F(Vacuum, APassDeletesWhatRetentionEndsAndSweepsOldOrphans) {
  std::string acked_file, dead_file, kept_dead_file;
  const Uuid acked = enqueue(now() - 100, 10, &acked_file);
  const Uuid dead = enqueue(now() - 100, 20, &dead_file);
  const Uuid kept_dead = enqueue(now() - 100, 30, &kept_dead_file);
  const Uuid pending = enqueue(now() - 50, 40);
  exec_sql(*repo, "UPDATE outbox_messages SET status = 'Acked' WHERE id = '" + acked.to_string() + "'");
  make_dead(dead, now() - outbox::kDeadLetterRetentionSecs);  // retained until exactly now
  make_dead(kept_dead, now() - outbox::kDeadLetterRetentionSecs + 1);
  // A run older than the retention that no message names, and a younger one.
  ASSERT_TRUE(repo->insert_run(make_run(now() - 2 * kDay)));
  ASSERT_TRUE(repo->insert_run(make_run(now() - kDay + 1)));

  const std::string referenced = spool_file(run_of(pending) + ".tar.gz", now() - 2 * kDay);
  const std::string orphan = spool_file(Uuid::new_v7().to_string() + ".tar.gz", now() - 2 * kDay);
  const std::string young = spool_file(Uuid::new_v7().to_string() + ".tar.gz", now() - 10);
  const std::string partial = dir.file("spool/.tmp/" + Uuid::new_v7().to_string() + ".tar.gz.partial");
  test::write_file(partial, "p");
  set_mtime(partial, now() - 2 * kDay);
  const std::string young_partial = dir.file("spool/.tmp/" + Uuid::new_v7().to_string() + ".tar.gz.partial");
  test::write_file(young_partial, "p");
  set_mtime(young_partial, now());

  const std::vector<std::string> want = {
      // The gauges come from the outbox as it was when the pass began.
      "queue_depth Pending 1", "queue_depth InFlight 0", "queue_depth DeadLetter 2",
      "queue_bytes Pending 40", "queue_bytes InFlight 0", "queue_bytes DeadLetter 50",
      "oldest_pending 50",
      "vacuum acked 1", "vacuum dead 1", "vacuum ferrowick_runs 1", "vacuum evicted_by_quota 0",
      "vacuum orphan_spool 2",
  };
  EXPECT_EQ(pass(), want);

  EXPECT_EQ(status_of(acked), "(none)");
  EXPECT_EQ(status_of(dead), "(none)");
  EXPECT_EQ(status_of(kept_dead), "DeadLetter");
  EXPECT_EQ(status_of(pending), "Pending");
  EXPECT_FALSE(file_exists(acked_file));
  EXPECT_FALSE(file_exists(dead_file));
  EXPECT_TRUE(file_exists(kept_dead_file));
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM ferrowick_runs"), 5);  // four with messages, one young
  EXPECT_TRUE(file_exists(referenced));
  EXPECT_FALSE(file_exists(orphan));
  EXPECT_FALSE(file_exists(partial));
  EXPECT_TRUE(file_exists(young));
  EXPECT_TRUE(file_exists(young_partial));

  // The next pass finds nothing more to do, and still counts every kind.
  const std::vector<std::string> again = pass();
  for (const char* k : {"acked", "dead", "ferrowick_runs", "evicted_by_quota", "orphan_spool"})
    EXPECT_TRUE(contains(again, std::string("vacuum ") + k + " 0")) << k;
}

TEST_F(Vacuum, TheQuotaTurnsTheOldestPendingMessagesIntoDeadLetters) {
  settings.disk_quota_bytes = 100;
  std::string oldest_file;
  const Uuid oldest = enqueue(now() - 30, 60, &oldest_file);
  const Uuid middle = enqueue(now() - 20, 60);
  const Uuid newest = enqueue(now() - 10, 60);
  const std::vector<std::string> got = pass();
  EXPECT_TRUE(contains(got, "vacuum evicted_by_quota 2"));
  EXPECT_TRUE(contains(got, "queue_depth Pending 3"));  // read before the quota step
  EXPECT_EQ(status_of(oldest), "DeadLetter");
  EXPECT_EQ(status_of(middle), "DeadLetter");
  EXPECT_EQ(status_of(newest), "Pending");
  EXPECT_EQ(*column_text(oldest, "dead_letter_reason"), "evicted_by_quota");
  EXPECT_TRUE(file_exists(oldest_file));  // an evicted message keeps its archive
  // The gauges of the following pass show the eviction.
  const std::vector<std::string> next = pass();
  EXPECT_TRUE(contains(next, "queue_depth Pending 1"));
  EXPECT_TRUE(contains(next, "queue_depth DeadLetter 2"));
}

// Watches the statements the store runs during a pass and acts on the first one of the quota's
// eviction (the walk of the oldest Pending messages).
class PassWatch {
 public:
  PassWatch(outbox::SqliteOutboxRepo& repo, std::function<void()> at_first_eviction)
      : repo_(repo), act_(std::move(at_first_eviction)) {
    trace(true);
  }
  ~PassWatch() { trace(false); }
  // "usage" and "evict" in the order the store ran them.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static int on_statement(unsigned, void* ctx, void* stmt, void*) {
    auto* self = static_cast<PassWatch*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!sql) return 0;
    const char* kind = std::strstr(sql, "INDEXED BY idx_outbox_claim_inflight") ? "usage"
                       : std::strstr(sql, "WHERE status = 'Pending' ORDER BY created_at") ? "evict"
                                                                  : nullptr;
    if (!kind) return 0;
    bool first = false;
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(kind);
      first = std::strcmp(kind, "evict") == 0 && !std::exchange(self->acted_, true);
    }
    if (first) self->act_();
    return 0;
  }
  void trace(bool on) {
    auto lease = repo_.pool().acquire();
    ASSERT_TRUE(lease);
    sqlite3_trace_v2(lease->conn().handle(), on ? SQLITE_TRACE_STMT : 0, on ? &on_statement : nullptr, this);
  }

  outbox::SqliteOutboxRepo& repo_;
  std::function<void()> act_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  bool acted_ = false;
};

class VacuumAtScale : public Vacuum {
 protected:
  // `n` Pending messages of one byte each, oldest first, with their runs.
  void seed_pending(int n) {
    const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                             std::to_string(n) + ") ";
    exec_sql(*repo, rows + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                           "status, created_at) SELECT 'run-' || i, 'h', 'Master', 0, 0, 'Enqueued', " +
                        std::to_string(now()) + " FROM c");
    exec_sql(*repo, rows + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                           "idempotency_key, status, next_attempt_at, created_at) SELECT 'msg-' || i, 'run-' || i, "
                           "'/nonexistent/' || i, 'x', 1, 'k', 'Pending', 0, i FROM c");
  }
  int64_t pending() { return *query_int(*repo, "SELECT COUNT(*) FROM outbox_messages WHERE status = 'Pending'"); }
};

// A status request that arrives while the quota evicts is answered before the eviction ends:
// the pass gives the store back between its batches.
TEST_F(VacuumAtScale, OtherStoreCallsAreServedBetweenTheBatchesOfAPass) {
  const int total = 3 * static_cast<int>(outbox::kRetentionBatchRows);
  seed_pending(total);
  settings.disk_quota_bytes = 0;
  asio::io_context io;
  const outbox::AsyncOutbox ob(repo);
  std::atomic<bool> answered{false};
  PassWatch watch(*repo, [&] {
    // Runs on the store's worker, inside the first eviction: a status request arrives...
    asio::co_spawn(
        io,
        [ob, &answered]() -> asio::awaitable<void> {
          auto u = co_await ob.call(&outbox::OutboxRepo::usage);
          EXPECT_TRUE(u);
          answered = true;
        },
        asio::detached);
    // ... and waits for the store behind the batch in progress.
    EXPECT_TRUE(test::eventually([&] { return BlockingService::of(io.get_executor()).jobs() >= 2; }));
  });
  Status result;
  asio::co_spawn(io, vacuum_pass(settings, ob, sink), [&](std::exception_ptr e, Status s) {
    EXPECT_FALSE(e);
    result = std::move(s);
  });
  io.run();
  EXPECT_TRUE(result);
  EXPECT_TRUE(answered);
  EXPECT_EQ(pending(), 0);
  EXPECT_TRUE(contains(sink.take(), "vacuum evicted_by_quota " + std::to_string(total)));
  const std::vector<std::string> seen = watch.seen();
  // The pass's own usage first, then the evictions with the status request among them.
  ASSERT_GE(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "usage");
  EXPECT_EQ(seen[1], "evict");
  EXPECT_EQ(seen[2], "usage") << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), "evict") << ::testing::PrintToString(seen);
}

// At shutdown a pass ends after the batch in progress; the steps after it wait for the next
// start.
TEST_F(VacuumAtScale, APassEndsAfterTheBatchInProgressAtShutdown) {
  const int total = 3 * static_cast<int>(outbox::kRetentionBatchRows);
  seed_pending(total);
  settings.disk_quota_bytes = 0;
  const std::string orphan = spool_file(Uuid::new_v7().to_string() + ".tar.gz", now() - 2 * kDay);
  ShutdownToken stop;
  PassWatch watch(*repo, [&] { stop.cancel(); });
  Status s = test::run_coro(vacuum_pass(settings, outbox::AsyncOutbox(repo), sink, stop));
  EXPECT_TRUE(s);
  EXPECT_EQ(pending(), total - static_cast<int64_t>(outbox::kRetentionBatchRows));
  const std::vector<std::string> got = sink.take();
  EXPECT_TRUE(contains(got, "vacuum evicted_by_quota " + std::to_string(outbox::kRetentionBatchRows)))
      << ::testing::PrintToString(got);
  for (const auto& c : got) EXPECT_EQ(c.find("orphan_spool"), std::string::npos) << c;
  EXPECT_TRUE(file_exists(orphan));
}

// The backlog a long-refusing endpoint leaves: dead letters, none due for deletion and none
// past half its retention, each with a long last error, whose runs are older than the run
// retention; the quota is exceeded, so the quota's deletions look for candidates too. No
// statement of a pass may examine more rows for ten times that backlog: each reaches its rows
// through an index range, a bounded number at a time. The totals (usage, the quota's test, the
// Pending bytes of the eviction) are left out: they read every entry of their partial index,
// and no message row.
TEST_F(VacuumAtScale, NoStatementOfAPassExaminesMoreRowsForALargerBacklog) {
  settings.disk_quota_bytes = 1;
  auto most_steps = [&](int n) {
    exec_sql(*repo, "DELETE FROM outbox_messages");
    exec_sql(*repo, "DELETE FROM ferrowick_runs");
    const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                             std::to_string(n) + ") ";
    exec_sql(*repo, rows + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                           "status, created_at) SELECT 'run-' || i, 'h', 'Master', 0, 0, 'Enqueued', " +
                        std::to_string(now() - 30 * kDay) + " + i % 7 FROM c");
    const int64_t dead_at = now() - 10 * kDay;
    exec_sql(*repo, rows + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                           "idempotency_key, status, next_attempt_at, created_at, dead_lettered_at, "
                           "dead_letter_reason, retain_until, last_error) SELECT 'msg-' || i, 'run-' || i, "
                           "'/nonexistent/' || i, 'x', 4096, 'k', 'DeadLetter', 0, 0, " +
                        std::to_string(dead_at) + " + i % 5, 'max_attempts', " +
                        std::to_string(dead_at + outbox::kDeadLetterRetentionSecs) +
                        " + i % 5, printf('%.2048c', 'e') FROM c");
    outbox::testing::StatementLog log(*repo);
    pass();
    log.stop();
    int64_t most = 0;
    std::string busiest;
    int statements = 0;
    for (const auto& run : log.runs()) {
      EXPECT_EQ(run.sorts, 0) << run.sql;
      if (run.sql.find("SUM(") != std::string::npos) continue;
      ++statements;
      if (run.vm_steps > most) {
        most = run.vm_steps;
        busiest = run.sql;
      }
    }
    EXPECT_GT(statements, 4);
    // Nothing qualified: the backlog is all still there.
    EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM outbox_messages"), n);
    EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM ferrowick_runs"), n);
    return std::make_pair(most, busiest);
  };
  const int small = 2 * static_cast<int>(outbox::kRetentionBatchRows);
  const auto [small_most, small_busiest] = most_steps(small);
  const auto [large_most, large_busiest] = most_steps(10 * small);
  EXPECT_LE(large_most, small_most * 3 / 2) << "with " << small << " dead letters at most " << small_most
                                            << " steps (" << small_busiest << "), with " << 10 * small
                                            << " at most " << large_most << " (" << large_busiest << ")";
}

// The quota evicting a large backlog: no statement of its batches examines more rows for a
// larger backlog, so that a pass that evicts ten times as many reports does about ten times the
// work rather than a hundred times. (The pass's own totals, usage, the quota's test and its count
// of the waiting bytes, run once per pass.)
TEST_F(VacuumAtScale, NoStatementOfTheEvictionExaminesMoreRowsForALargerBacklog) {
  auto most_steps = [&](int n) {
    exec_sql(*repo, "DELETE FROM outbox_messages");
    exec_sql(*repo, "DELETE FROM ferrowick_runs");
    seed_pending(n);
    settings.disk_quota_bytes = static_cast<uint64_t>(n / 2);  // half the reports go
    outbox::testing::StatementLog log(*repo);
    pass();
    log.stop();
    EXPECT_EQ(pending(), n / 2);
    int64_t most = 0;
    std::string busiest;
    for (const auto& run : log.runs()) {
      const bool pass_total = run.sql.rfind("SELECT 0, COUNT(*)", 0) == 0 || run.sql.rfind("SELECT (SELECT", 0) == 0 ||
                              run.sql.rfind("INSERT OR REPLACE INTO outbox_pending_bytes", 0) == 0;
      if (pass_total || run.vm_steps <= most) continue;
      most = run.vm_steps;
      busiest = run.sql;
    }
    return std::make_pair(most, busiest);
  };
  const int small = 4 * static_cast<int>(outbox::kRetentionBatchRows);
  const auto [small_most, small_busiest] = most_steps(small);
  const auto [large_most, large_busiest] = most_steps(10 * small);
  EXPECT_LE(large_most, small_most * 3 / 2) << "evicting " << small / 2 << " of " << small << ": at most "
                                            << small_most << " steps (" << small_busiest << "); evicting "
                                            << 5 * small << " of " << 10 * small << ": at most " << large_most
                                            << " (" << large_busiest << ")";
}

TEST_F(Vacuum, FailedStepsAreWarnedAndThePassGoesOnWithoutRemovingFiles) {
  test::LogCapture log;
  auto fake = std::make_shared<test::FakeRepo>();
  fake->fail_usage = true;
  const std::string orphan = spool_file(Uuid::new_v7().to_string() + ".tar.gz", now() - 2 * kDay);
  Status s = test::run_coro(vacuum_pass(settings, outbox::AsyncOutbox(fake), sink));
  EXPECT_TRUE(s);
  EXPECT_TRUE(sink.take().empty());  // no gauge and no counter for a failed step
  for (const char* m : {"outbox.usage() failed", "vacuum_acked failed", "vacuum_dead failed", "vacuum_runs failed",
                        "enforce_quota failed", "vacuum_orphan_spool failed"}) {
    auto e = log.one(m);
    ASSERT_TRUE(e) << m;
    EXPECT_EQ((*e)["level"], "WARN") << m;
    EXPECT_EQ((*e)["target"], "ferrowick.vacuum");
    EXPECT_FALSE((*e)["fields"]["error"].get<std::string>().empty()) << m;
  }
  EXPECT_EQ(log.one("vacuum_acked failed").value()["fields"]["error"], "database error: disk I/O error");
  // Without the referenced set the sweep removes nothing.
  EXPECT_TRUE(file_exists(orphan));
}

TEST(VacuumPeriod, AZeroIntervalWaitsOneSecond) {
  EXPECT_EQ(vacuum_period(Duration::from_secs(0)), std::chrono::seconds(1));
  EXPECT_EQ(vacuum_period(Duration::from_secs(60)), std::chrono::seconds(60));
  EXPECT_EQ(vacuum_period(Duration::from_millis(1500)), std::chrono::milliseconds(1500));
}


TEST_F(Vacuum, TheTaskPassesAtOnceAndStopsWhenCancelled) {
  test::LogCapture log;
  auto recorder = std::make_shared<test::RecordingSink>();
  ShutdownToken token;
  asio::io_context io;
  std::atomic<bool> ended{false};
  asio::co_spawn(io, vacuum_task_entry(settings, outbox::AsyncOutbox(repo), recorder, token),
                 [&](std::exception_ptr) { ended = true; });
  std::thread runner([&io] { io.run(); });
  // The first pass runs right away, long before the interval of an hour.
  std::vector<std::string> seen;
  ASSERT_TRUE(test::eventually([&] {
    for (auto& c : recorder->take()) seen.push_back(c);
    return contains(seen, "vacuum orphan_spool 0");
  }));
  token.cancel();
  runner.join();
  EXPECT_TRUE(ended);
  auto start = log.one("starting");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["fields"]["interval_s"], 3600);
  EXPECT_TRUE(log.one("stopping"));
  EXPECT_TRUE(log.with_message("vacuum pass failed").empty());
}

// A sink whose first queue gauge throws, as a failure outside every step would.
class FailingOnceSink final : public metrics::MetricsSink {
 public:
  std::atomic<int> passes{0};
  void set_queue_depth(metrics::MessageStatus, int64_t) override {
    if (!thrown.exchange(true)) throw std::runtime_error("gauge exploded");
  }
  void inc_vacuum(metrics::VacuumKind k, uint64_t) override {
    if (k == metrics::VacuumKind::OrphanSpool) ++passes;
  }
  void inc_enqueue(metrics::EnqueueOutcome) override {}
  void set_queue_bytes(metrics::MessageStatus, int64_t) override {}
  void inc_claim() override {}
  void inc_ack() override {}
  void inc_retry(metrics::RetryClass) override {}
  void inc_dead_lettered(std::string_view) override {}
  void inc_persistent_4xx(metrics::Persistent4xxStatus) override {}
  void inc_runs(metrics::RunStatus) override {}
  void set_last_successful_send_seconds(int64_t) override {}
  void inc_scheduler_tick(metrics::TickResult) override {}
  void set_last_build_bytes(int64_t) override {}
  void set_oldest_pending_age_seconds(int64_t) override {}
  void record_plugin_run(std::string_view, metrics::PluginStatus, double) override {}

 private:
  std::atomic<bool> thrown{false};
};

TEST_F(Vacuum, AFailedPassIsLoggedOnceAsAnErrorAndTheLoopGoesOn) {
  test::LogCapture log;
  settings.interval = Duration::from_millis(10);
  auto failing = std::make_shared<FailingOnceSink>();
  ShutdownToken token;
  asio::io_context io;
  asio::co_spawn(io, vacuum_task_entry(settings, outbox::AsyncOutbox(repo), failing, token), [](std::exception_ptr) {});
  std::thread runner([&io] { io.run(); });
  // The first pass fails as a whole; the next one, a period later, runs to its end.
  ASSERT_TRUE(test_clock.await_sleepers());
  EXPECT_EQ(failing->passes.load(), 0);
  test_clock.advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(test::eventually([&] { return failing->passes.load() == 1; }));
  token.cancel();
  runner.join();
  auto e = log.one("vacuum pass failed");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["level"], "ERROR");
  EXPECT_EQ((*e)["target"], "ferrowick.vacuum");
  EXPECT_EQ((*e)["fields"]["error"], "gauge exploded");
  EXPECT_TRUE(log.one("stopping"));
}

}  // namespace
}  // namespace fw::daemon
