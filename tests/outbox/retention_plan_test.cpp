// The statements of the retention batches and of the dead-letter listing as SQLite plans them:
// each reaches its rows through an index range (or, for a total, through a covering partial
// index), never by reading a whole table or sorting what it found, so that a batch examines a
// bounded number of rows, and a page of the listing the rows it shows, however many the outbox
// holds. The service's database has no statistics; an operator may have run ANALYZE on it, over a
// backlog of any shape, and the plans stay the same then.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox/support/outbox_fixture.hpp"
#include "outbox/support/statement_log.hpp"

namespace fw::outbox {
namespace {

using testing::OutboxTest;
using testing::StatementLog;
using testing::exec_sql;
using testing::make_run;
using testing::query_int;
using testing::query_plan;

constexpr int64_t kDay = 86'400;

class RetentionPlans : public OutboxTest {};

TEST_F(RetentionPlans, EveryStatementReadsItsIndexRangeAndNoWholeTable) {
  const int64_t now = 1000 * kDay;
  clock.set_wall({now, 0});
  // Something for every statement to do: an Acked message, an expired dead letter, one past half
  // its retention, one that no step deletes, Pending bytes over the quota, an old run that no
  // message names.
  NewRun lone;
  std::optional<Uuid> listed;  // a dead letter, for a later page of the listing
  auto fill = [&] {
    exec_sql(*repo, "DELETE FROM outbox_messages");
    exec_sql(*repo, "DELETE FROM ferrowick_runs");
    const Uuid acked = enqueue(now - 10);
    exec_sql(*repo, "UPDATE outbox_messages SET status = 'Acked', acked_at = " + std::to_string(now) +
                        " WHERE id = '" + acked.to_string() + "'");
    make_dead(enqueue(now - 200 * kDay), now - kDeadLetterRetentionSecs);
    make_dead(enqueue(now - 100 * kDay), now - 50 * kDay);
    listed = enqueue(now - 20 * kDay);
    make_dead(*listed, now - 10 * kDay);
    enqueue(now - 5, 100);
    enqueue(now - 4, 100);
    lone = make_run(now - 10 * kDay);
    ASSERT_TRUE(repo->insert_run(lone));
  };
  // ANALYZE over a backlog of `n` messages of this status (and their runs), then the rows above.
  auto analyze_over = [&](int n, const std::string& status) {
    exec_sql(*repo, "DELETE FROM outbox_messages");
    exec_sql(*repo, "DELETE FROM ferrowick_runs");
    const std::string rows =
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) + ") ";
    exec_sql(*repo, rows + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                           "status, created_at) SELECT 'run-' || i, 'h', 'Master', 0, 0, 'Enqueued', " +
                        std::to_string(now - 30 * kDay) + " + i FROM c");
    const bool dead = status == "DeadLetter";
    exec_sql(*repo, rows + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                           "idempotency_key, status, next_attempt_at, created_at, acked_at, dead_lettered_at, "
                           "dead_letter_reason, retain_until) SELECT 'msg-' || i, 'run-' || i, '/nonexistent/' || i, "
                           "'x', 4096, 'k', '" + status + "', i, i, " +
                        (status == "Acked" ? std::to_string(now) : "NULL") + ", " +
                        (dead ? std::to_string(now - 10 * kDay) + " + i" : "NULL") + ", " +
                        (dead ? "'max_attempts'" : "NULL") + ", " +
                        (dead ? std::to_string(now + 80 * kDay) + " + i" : "NULL") + " FROM c");
    exec_sql(*repo, "ANALYZE");
    ASSERT_GT(*query_int(*repo, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'outbox_messages'"), 0);
    fill();
  };

  auto batch = [&](RetentionStep step, int64_t time, uint64_t quota = 0) {
    return [this, step, time, quota] {
      auto b = repo->retention_batch({.step = step, .time = time, .quota = quota});
      ASSERT_TRUE(b) << b.error().to_string();
    };
  };
  auto page = [](uint32_t limit, std::optional<Uuid> after = std::nullopt) {
    DlListFilter f;
    f.limit = limit;
    f.after_id = after;
    return f;
  };
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<std::string> uses;       // each is in a row of the plans of the call's statements
    const char* read_whole = nullptr;    // a partial index of which every entry qualifies
  };
  const std::vector<Case> cases = {
      // The totals read only the entries of their partial indexes, and the rows of the InFlight
      // messages (the few the sender holds).
      {"usage", [this] { ASSERT_TRUE(repo->usage()); },
       {"COVERING INDEX idx_outbox_pending_age", "INDEX idx_outbox_claim_inflight (status=?)",
        "COVERING INDEX idx_outbox_dead_size"}},
      {"acked messages", batch(RetentionStep::Acked, 0), {"USING INDEX idx_outbox_acked"}, "idx_outbox_acked"},
      {"expired dead letters", batch(RetentionStep::ExpiredDead, now), {"INDEX idx_outbox_retention (retain_until"}},
      {"old runs", batch(RetentionStep::Runs, now - kDay),
       {"INDEX idx_ferrowick_runs_created (created_at=? AND rowid>?)",
        "INDEX idx_ferrowick_runs_created (created_at>? AND created_at<?)", "INTEGER PRIMARY KEY (rowid=?)",
        "COVERING INDEX idx_outbox_run_id (run_id=?)"}},
      {"the quota's test", [this] { ASSERT_TRUE(repo->over_quota(100)); },
       {"COVERING INDEX idx_outbox_pending_age", "COVERING INDEX idx_outbox_dead_size"}},
      {"the quota's count of the waiting bytes", batch(RetentionStep::QuotaRecount, now),
       {"COVERING INDEX idx_outbox_pending_age"}},
      {"dead letters past half their retention", batch(RetentionStep::QuotaDeadLetters, now),
       {"INDEX idx_outbox_retention (retain_until=? AND rowid>?)", "INDEX idx_outbox_retention (retain_until>?",
        "INTEGER PRIMARY KEY (rowid=?)"}},
      // The waiting bytes come from the one row the database keeps for them.
      {"eviction", batch(RetentionStep::QuotaEvict, now, 100),
       {"SEARCH outbox_pending_bytes USING INTEGER PRIMARY KEY (rowid=?)", "COVERING INDEX idx_outbox_pending_age",
        "SEARCH outbox_messages USING INTEGER PRIMARY KEY (rowid=?)"}},
      {"referenced runs", [&] { ASSERT_TRUE(repo->referenced_among({lone.id.to_string(), "x"})); },
       {"COVERING INDEX idx_outbox_run_id (run_id=?)"}},
      // A page of the dead-letter listing walks its index down from the upper end of its range,
      // a later one from its cursor row, which is found by its id.
      {"the dead-letter listing", [&] { ASSERT_TRUE(repo->dl_list(page(5))); },
       {"INDEX idx_outbox_dead_list (dead_lettered_at>? AND dead_lettered_at<?)"}},
      {"the dead-letter listing with every filter",
       [&] {
         DlListFilter f = page(5);
         f.min_dead_lettered_at = now - 60 * kDay;
         f.max_dead_lettered_at = now;
         f.reason_contains = "max";
         ASSERT_TRUE(repo->dl_list(f));
       },
       {"INDEX idx_outbox_dead_list (dead_lettered_at>? AND dead_lettered_at<?)"}},
      {"a later page of the dead-letter listing", [&] { ASSERT_TRUE(repo->dl_list(page(5, listed))); },
       {"INDEX sqlite_autoindex_outbox_messages_1 (id=?)",
        "INDEX idx_outbox_dead_list (dead_lettered_at>? AND (dead_lettered_at,id)<(?,?))"}},
  };
  struct Statistics {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Statistics> statistics = {
      {"no statistics", fill},
      {"ANALYZE over these rows", [&] {
         fill();
         exec_sql(*repo, "ANALYZE");
       }},
      {"ANALYZE over a dead-letter backlog", [&] { analyze_over(3000, "DeadLetter"); }},
      {"ANALYZE over a waiting backlog", [&] { analyze_over(3000, "Pending"); }},
      {"ANALYZE over an acknowledged backlog", [&] { analyze_over(3000, "Acked"); }},
  };
  for (const Statistics& stats : statistics) {
    SCOPED_TRACE(stats.what);
    stats.make();
    if (::testing::Test::HasFatalFailure()) return;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      StatementLog log(*repo);
      c.call();
      log.stop();
      std::string plans;  // for the failure messages
      std::vector<std::string> rows;
      for (const auto& run : log.runs()) {
        plans += run.sql + "\n";
        for (const std::string& row : query_plan(*repo, run.sql)) {
          plans += "  " + row + "\n";
          rows.push_back(row);
        }
      }
      ASSERT_FALSE(rows.empty()) << plans;
      for (const std::string& row : rows) {
        EXPECT_EQ(row.find("USE TEMP B-TREE"), std::string::npos) << plans;
        // An open range of rowids walks the table from there to its end.
        EXPECT_EQ(row.find("(rowid>?)"), std::string::npos) << plans;
        if (row.rfind("SCAN ", 0) == 0) {
          const bool bounded = row.find("json_each") != std::string::npos || row == "SCAN CONSTANT ROW" ||
                               (c.read_whole && row.find(c.read_whole) != std::string::npos);
          EXPECT_TRUE(bounded) << row << "\n" << plans;
        }
      }
      for (const std::string& use : c.uses) {
        bool found = false;
        for (const std::string& row : rows) found = found || row.find(use) != std::string::npos;
        EXPECT_TRUE(found) << use << "\n" << plans;
      }
    }
  }
}

}  // namespace
}  // namespace fw::outbox
