/*
 * Hooks a SQLite profile trace onto the store's pooled connection. Each finished statement is
 * recorded with its SQL text and its VM-step and sort counters, which are read and reset at the
 * same time. The callback can fire on whatever thread runs the statement, so runs_ is guarded by
 * mu_. stop detaches the hook. query_plan runs EXPLAIN QUERY PLAN and collects its detail column.
 */
#include "outbox/support/statement_log.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace fw::outbox::testing {

StatementLog::StatementLog(SqliteOutboxRepo& repo) : repo_(repo) {
  auto lease = repo_.pool().acquire();
  EXPECT_TRUE(lease);
  if (!lease) return;
  sqlite3* db = lease->conn().handle();
  // The counters of a statement add up over its runs: those of the statements the connection
  // keeps prepared start again from here.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) {
    // A reset flag of 1 zeroes the counter, so counts left over from earlier runs do not leak into
    // the first recorded run.
    sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 1);
  }
  // SQLITE_TRACE_PROFILE fires as each statement finishes. on_ is set only after the hook is
  // installed, so stop detaches only a hook that exists.
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &StatementLog::on_event, this);
  on_ = true;
}

StatementLog::~StatementLog() { stop(); }

void StatementLog::stop() {
  if (!on_) return;
  auto lease = repo_.pool().acquire();
  EXPECT_TRUE(lease);
  if (!lease) return;
  // A zero mask with a null callback removes the trace from the connection.
  sqlite3_trace_v2(lease->conn().handle(), 0, nullptr, nullptr);
  on_ = false;
}

std::vector<StatementRun> StatementLog::runs() {
  // The log is returned as a copy taken under the lock.
  std::lock_guard lock(mu_);
  return runs_;
}

int StatementLog::on_event(unsigned, void* ctx, void* p, void*) {
  auto* self = static_cast<StatementLog*>(ctx);
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  const char* sql = sqlite3_sql(stmt);
  // Resetting here means the next run of the same prepared statement counts from zero. A null SQL
  // text becomes an empty string.
  StatementRun run{sql ? sql : "", sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1),
                   sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1)};
  std::lock_guard lock(self->mu_);
  self->runs_.push_back(std::move(run));
  return 0;
}

std::vector<std::string> query_plan(SqliteOutboxRepo& repo, const std::string& sql) {
  std::vector<std::string> rows;
  auto lease = repo.pool().acquire();
  EXPECT_TRUE(lease);
  if (!lease) return rows;
  sqlite3_stmt* st = nullptr;
  const std::string explain = "EXPLAIN QUERY PLAN " + sql;
  if (sqlite3_prepare_v2(lease->conn().handle(), explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << explain << ": " << sqlite3_errmsg(lease->conn().handle());
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  return rows;
}

}  // namespace fw::outbox::testing
