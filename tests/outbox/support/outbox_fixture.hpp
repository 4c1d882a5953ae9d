// Test helpers for the outbox store: a store on a fresh database in a temporary directory with
// a clock the test sets, builders for runs and messages, and direct SQL access for setting up
// and checking rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "outbox/sqlite_repo.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::outbox::testing {

// A digest whose bytes are all `b`.
Sha256Digest digest_of(uint8_t b);

// A run in status Enqueued with an archive path; created_at and completed_at set to `t`.
NewRun make_run(int64_t t, std::optional<std::string> tarball = std::nullopt);
NewMessage make_message(const NewRun& run, const std::string& payload_path, uint64_t size = 10);

// Runs SQL on the store's own connection (never while the test holds it).
void exec_sql(SqliteOutboxRepo& repo, const std::string& sql);
std::optional<int64_t> query_int(SqliteOutboxRepo& repo, const std::string& sql);
std::optional<std::string> query_text(SqliteOutboxRepo& repo, const std::string& sql);

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Enqueues one report whose archive is a real file in the temporary directory; the
  // message's created_at and next_attempt_at are `t`.
  Uuid enqueue(int64_t t, uint64_t size = 10, std::string* payload_out = nullptr);
  std::string status_of(const Uuid& id);
  std::optional<int64_t> column_int(const Uuid& id, const std::string& column);
  std::optional<std::string> column_text(const Uuid& id, const std::string& column);
  // Makes a message a dead letter at `at` with reason `reason` (through claim and dead_letter).
  void make_dead(const Uuid& id, int64_t at, const std::string& reason = "max_attempts");

  // The retention steps and the quota of a vacuum pass, each run to its end through the loop
  // the vacuum runs (outbox/retention.hpp) on an I/O context of its own; the quota at the
  // clock's now.
  StoreResult<uint64_t> vacuum_acked();
  StoreResult<uint64_t> vacuum_dead(int64_t now);
  StoreResult<uint64_t> vacuum_runs(int64_t cutoff);
  StoreResult<uint64_t> enforce_quota(uint64_t quota_bytes);

  test::TempDir dir;
  test::TestClock clock{{1'000'000, 0}};
  std::shared_ptr<SqliteOutboxRepo> repo;
  int seq = 0;
};

}  // namespace fw::outbox::testing
