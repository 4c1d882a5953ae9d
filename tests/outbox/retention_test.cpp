#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "outbox/support/outbox_fixture.hpp"

namespace fw::outbox {
namespace {

using testing::OutboxTest;
using testing::exec_sql;
using test::file_exists;
using testing::make_run;
using testing::query_int;
using testing::query_text;

constexpr int64_t kDay = 86'400;

class Retention : public OutboxTest {
 protected:
  int64_t count_where(const std::string& cond) {
    return *query_int(*repo, "SELECT COUNT(*) FROM outbox_messages WHERE " + cond);
  }
  void set(const Uuid& id, const std::string& assignments) {
    exec_sql(*repo, "UPDATE outbox_messages SET " + assignments + " WHERE id = '" + id.to_string() + "'");
  }
  void ack_now(const Uuid& id) {
    set(id, "status = 'InFlight', lease_owner = 'o'");
    ASSERT_TRUE(repo->ack(id, "o", std::nullopt));
  }
};

TEST_F(Retention, VacuumAckedDeletesAckedRowsAndTheirArchives) {
  EXPECT_EQ(*vacuum_acked(), 0u);
  std::string a, b, c;
  const Uuid ia = enqueue(10, 10, &a), ib = enqueue(10, 10, &b), ic = enqueue(10, 10, &c);
  ack_now(ia);
  ack_now(ib);
  ASSERT_EQ(::unlink(b.c_str()), 0);  // an archive already removed does not matter
  EXPECT_EQ(*vacuum_acked(), 2u);
  EXPECT_FALSE(file_exists(a));
  EXPECT_EQ(status_of(ia), "(none)");
  EXPECT_EQ(status_of(ib), "(none)");
  EXPECT_EQ(status_of(ic), "Pending");
  EXPECT_TRUE(file_exists(c));
  EXPECT_EQ(*vacuum_acked(), 0u);
}

// A deletion the database's files may not keep (its log removed with the log's hidden name: a
// crash now would lose it, and the rows would come back) removes no archive: the orphan sweep
// does once the rows are gone for good. Its files mended, the next deletion removes them again.
TEST_F(Retention, NoArchiveIsRemovedWhileTheDeletionOfItsRowMayNotLast) {
  std::string a, b, c;
  const Uuid ia = enqueue(10, 10, &a), ib = enqueue(10, 10, &b), ic = enqueue(10, 10, &c);
  ack_now(ia);
  make_dead(ib, 20);
  const std::string db = dir.file("state.db");
  for (const std::string& name : {db + "-wal", dir.file(".state.db.held-wal")}) ASSERT_EQ(::unlink(name.c_str()), 0);
  EXPECT_EQ(*vacuum_acked(), 1u);
  ASSERT_TRUE(repo->dl_discard(ib));
  EXPECT_EQ(status_of(ia), "(none)");
  EXPECT_EQ(status_of(ib), "(none)");
  EXPECT_TRUE(file_exists(a));
  EXPECT_TRUE(file_exists(b));

  auto mended = repo->check_file();
  ASSERT_TRUE(mended) << mended.error().to_string();
  ASSERT_TRUE(repo->file_quiet());
  ack_now(ic);
  EXPECT_EQ(*vacuum_acked(), 1u);
  EXPECT_FALSE(file_exists(c));
}

// Acks arriving while the vacuum runs: no row is deleted with its archive left behind.
TEST_F(Retention, VacuumAckedRacingWithAcksRemovesEveryDeletedArchive) {
  constexpr int kRows = 40;
  std::vector<Uuid> ids;
  std::vector<std::string> files(kRows);
  for (int i = 0; i < kRows; ++i) {
    ids.push_back(enqueue(10, 10, &files[i]));
    set(ids.back(), "status = 'InFlight', lease_owner = 'o'");
  }
  // The acker keeps queueing for the connection, so its acks fall between the vacuum's calls.
  std::atomic<bool> acked_all{false};
  std::thread acker([&] {
    for (const auto& id : ids) EXPECT_TRUE(repo->ack(id, "o", std::nullopt));
    acked_all = true;
  });
  uint64_t deleted = 0;
  bool failed = false;
  do {
    auto n = vacuum_acked();
    if (!n) {
      ADD_FAILURE() << n.error().to_string();
      failed = true;
      break;
    }
    deleted += *n;
  } while (!acked_all || count_where("1") > 0);
  acker.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(deleted, static_cast<uint64_t>(kRows));
  EXPECT_EQ(count_where("1"), 0);
  for (const auto& f : files) EXPECT_FALSE(file_exists(f)) << f;
}

TEST_F(Retention, VacuumDeadHonoursRetainUntil) {
  std::string due_file, later_file, never_file;
  const Uuid due = enqueue(10, 10, &due_file), later = enqueue(10, 10, &later_file),
             never = enqueue(10, 10, &never_file);
  set(due, "status = 'DeadLetter', retain_until = 5000");
  set(later, "status = 'DeadLetter', retain_until = 5001");
  set(never, "status = 'DeadLetter', retain_until = NULL");
  EXPECT_EQ(*vacuum_dead(5000), 1u);
  EXPECT_EQ(status_of(due), "(none)");
  EXPECT_FALSE(file_exists(due_file));
  EXPECT_EQ(status_of(later), "DeadLetter");
  EXPECT_TRUE(file_exists(later_file));
  EXPECT_EQ(*vacuum_dead(kDay * 100000), 1u);
  EXPECT_EQ(status_of(never), "DeadLetter");
  EXPECT_TRUE(file_exists(never_file));
}

TEST_F(Retention, VacuumRunsDeletesOldRunsNoMessageNames) {
  auto add_run = [&](int64_t created, RunStatus status) {
    NewRun r = make_run(created);
    r.status = status;
    EXPECT_TRUE(repo->insert_run(r));
    return r.id;
  };
  const Uuid at_cutoff = add_run(1000, RunStatus::Failed);
  const Uuid old_failed = add_run(999, RunStatus::Failed);
  const Uuid old_skipped = add_run(10, RunStatus::SkippedByQuota);
  const Uuid named = enqueue(500);  // its run is old but named by a message
  const Uuid sent = enqueue(400);
  ack_now(sent);
  ASSERT_EQ(*vacuum_acked(), 1u);  // the sent run is named by no message now

  EXPECT_EQ(*vacuum_runs(1000), 3u);
  auto run_exists = [&](const Uuid& id) {
    return *query_int(*repo, "SELECT COUNT(*) FROM ferrowick_runs WHERE id = '" + id.to_string() + "'") == 1;
  };
  EXPECT_TRUE(run_exists(at_cutoff));
  EXPECT_FALSE(run_exists(old_failed));
  EXPECT_FALSE(run_exists(old_skipped));
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM ferrowick_runs"), 2);
  EXPECT_EQ(status_of(named), "Pending");
  EXPECT_EQ(*vacuum_runs(-5), 0u);
}

TEST_F(Retention, QuotaWithinLimitChangesNothing) {
  clock.set_wall({100 * kDay, 0});
  enqueue(10, 60);
  const Uuid d = enqueue(10, 40);
  make_dead(d, 1);  // long past half its retention
  EXPECT_EQ(*enforce_quota(100), 0u);
  EXPECT_EQ(status_of(d), "DeadLetter");
}

TEST_F(Retention, QuotaDeletesDeadLettersPastHalfTheirRetentionFirst) {
  const int64_t now = 1000 * kDay;
  clock.set_wall({now, 0});
  const Uuid p = enqueue(now - 10, 80);
  std::string old_file, young_file;
  const Uuid old_dead = enqueue(now - 50 * kDay, 50, &old_file);
  make_dead(old_dead, now - 46 * kDay);
  const Uuid young_dead = enqueue(now - 50 * kDay, 5, &young_file);
  make_dead(young_dead, now - 44 * kDay);
  const Uuid unbounded = enqueue(now - 50 * kDay, 5);
  make_dead(unbounded, now - 80 * kDay);
  set(unbounded, "retain_until = NULL");

  EXPECT_EQ(*enforce_quota(100), 1u);
  EXPECT_EQ(status_of(old_dead), "(none)");
  EXPECT_FALSE(file_exists(old_file));
  EXPECT_EQ(status_of(young_dead), "DeadLetter");
  EXPECT_TRUE(file_exists(young_file));
  EXPECT_EQ(status_of(unbounded), "DeadLetter");
  EXPECT_EQ(status_of(p), "Pending");
}

TEST_F(Retention, QuotaDeletesEveryDeadLetterPastHalfItsRetentionInOnePass) {
  const int64_t now = 1000 * kDay;
  clock.set_wall({now, 0});
  enqueue(now - 10, 10);
  std::vector<Uuid> old;
  std::vector<std::string> files(3);
  for (int i = 0; i < 3; ++i) {
    old.push_back(enqueue(now - 100 * kDay, 50, &files[i]));
    make_dead(old.back(), now - (46 + 10 * i) * kDay);
  }
  // Deleting one of them would already bring the total (160) within the quota; all go.
  EXPECT_EQ(*enforce_quota(120), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_of(old[i]), "(none)");
    EXPECT_FALSE(file_exists(files[i]));
  }
}

TEST_F(Retention, AnEvictedMessageKeepsItsAttemptsAndCreationTime) {
  clock.set_wall({5000, 0});
  std::string file;
  const Uuid m = enqueue(10, 60, &file);
  set(m, "attempts = 3");
  const Uuid newer = enqueue(20, 10);
  EXPECT_EQ(*enforce_quota(50), 1u);
  EXPECT_EQ(status_of(m), "DeadLetter");
  EXPECT_EQ(column_int(m, "attempts"), 3);
  EXPECT_EQ(column_int(m, "created_at"), 10);
  EXPECT_EQ(column_text(m, "payload_path"), file);
  EXPECT_TRUE(file_exists(file));
  EXPECT_EQ(status_of(newer), "Pending");
}

TEST_F(Retention, QuotaEvictsTheOldestPendingMessages) {
  clock.set_wall({5000, 0});
  std::string f10, f20, f30;
  const Uuid m10 = enqueue(10, 60, &f10), m20 = enqueue(20, 60, &f20), m30 = enqueue(30, 60, &f30);
  EXPECT_EQ(*enforce_quota(100), 2u);
  for (const Uuid& id : {m10, m20}) {
    EXPECT_EQ(status_of(id), "DeadLetter");
    EXPECT_EQ(column_text(id, "dead_letter_reason"), "evicted_by_quota");
    EXPECT_EQ(column_text(id, "last_error"), "evicted_by_quota");
    EXPECT_EQ(column_int(id, "dead_lettered_at"), 5000);
    EXPECT_EQ(column_int(id, "retain_until"), 5000 + 7'776'000);
  }
  EXPECT_EQ(status_of(m30), "Pending");
  EXPECT_TRUE(file_exists(f10));
  EXPECT_TRUE(file_exists(f20));
  // Pending bytes now fit; dead-letter bytes still count towards the total, but none is old
  // enough to delete.
  EXPECT_EQ(*enforce_quota(100), 0u);
}

TEST_F(Retention, QuotaNeverEvictsAClaimedMessage) {
  clock.set_wall({5000, 0});
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) enqueue(100 + i, 10);
  std::set<std::string> claimed;
  std::thread claimer([&] {
    for (;;) {
      auto c = repo->claim("sender", Duration::from_secs(600));
      ASSERT_TRUE(c);
      if (!*c) return;
      claimed.insert((*c)->id.to_string());
    }
  });
  uint64_t evicted = 0;
  while (count_where("status = 'Pending'") > 0) {
    auto n = enforce_quota(0);
    ASSERT_TRUE(n) << n.error().to_string();
    evicted += *n;
  }
  claimer.join();
  EXPECT_EQ(static_cast<int64_t>(evicted), count_where("status = 'DeadLetter'"));
  EXPECT_EQ(static_cast<int64_t>(claimed.size()), count_where("status = 'InFlight' AND lease_owner = 'sender'"));
  EXPECT_EQ(static_cast<int64_t>(claimed.size() + evicted), kMessages);
  for (const auto& id : claimed) EXPECT_EQ(status_of(*Uuid::parse(id)), "InFlight");
}

// The sender claims the oldest waiting report just after the quota found the Pending bytes over
// the limit: the claimed report no longer counts, the rest fits, and no younger report is
// dead-lettered in its place.
TEST_F(Retention, AClaimWhileTheQuotaIsEnforcedSparesTheYoungerReport) {
  clock.set_wall({5000, 0});
  const Uuid older = enqueue(10, 60), younger = enqueue(20, 60);
  // After the quota has found the bytes over the limit and just before the eviction batch takes
  // the write lock, another connection claims the older one, as the sender's task would between
  // two store calls.
  struct Hook {
    std::string db, id;
    bool fired = false;
  } hook{dir.file("state.db"), older.to_string()};
  auto claim_first = [](unsigned, void* ctx, void* stmt, void*) -> int {
    auto* h = static_cast<Hook*>(ctx);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (h->fired || !sql || !std::strstr(sql, "BEGIN IMMEDIATE")) return 0;
    h->fired = true;
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(h->db.c_str(), &other), SQLITE_OK);
    const std::string claim = "UPDATE outbox_messages SET status = 'InFlight', lease_owner = 'sender', "
                              "lease_expires_at = 9999 WHERE id = '" + h->id + "'";
    EXPECT_EQ(sqlite3_exec(other, claim.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
    return 0;
  };
  auto trace = [&](bool on) {
    auto lease = repo->pool().acquire();
    ASSERT_TRUE(lease);
    sqlite3_trace_v2(lease->conn().handle(), on ? SQLITE_TRACE_STMT : 0, on ? +claim_first : nullptr, &hook);
  };
  trace(true);
  auto evicted = enforce_quota(100);
  trace(false);
  ASSERT_TRUE(evicted) << evicted.error().to_string();
  ASSERT_TRUE(hook.fired);
  EXPECT_EQ(*evicted, 0u);
  EXPECT_EQ(status_of(older), "InFlight");
  EXPECT_EQ(status_of(younger), "Pending");
}

// Deleting dead letters while an operator replays them: every message that ends up Pending
// keeps its archive, and the counts are the rows actually deleted.
TEST_F(Retention, DeletionsRacingWithReplayKeepReplayedArchives) {
  const int64_t now = 1000 * kDay;
  clock.set_wall({now, 0});
  constexpr int kRows = 40;
  for (const bool via_quota : {false, true}) {
    std::vector<Uuid> ids;
    std::vector<std::string> files(kRows);
    for (int i = 0; i < kRows; ++i) {
      ids.push_back(enqueue(now - 100 * kDay, 10, &files[i]));
      make_dead(ids.back(), now - 90 * kDay - i);  // expired, and past half its retention
      if (!via_quota) set(ids.back(), "retain_until = " + std::to_string(now));
    }
    // For the quota path: a fresh, large dead letter keeps the total over the quota while the
    // Pending bytes stay within it, so nothing is evicted.
    const Uuid big = enqueue(now, 100000);
    make_dead(big, now);

    // The replayer keeps queueing for the connection, so its replays fall between the
    // statements of the deleting operations.
    std::thread replayer([&] {
      for (const auto& id : ids) (void)repo->dl_replay(id);
    });
    ASSERT_TRUE(test::eventually([&] { return status_of(ids[0]) == "Pending"; }));
    uint64_t deleted = 0;
    auto expired_left = [&] {
      return count_where(via_quota ? "status = 'DeadLetter' AND dead_lettered_at < " + std::to_string(now)
                                   : "status = 'DeadLetter' AND retain_until <= " + std::to_string(now));
    };
    do {
      auto n = via_quota ? enforce_quota(kRows * 10) : vacuum_dead(now);
      ASSERT_TRUE(n) << n.error().to_string();
      deleted += *n;
    } while (expired_left() > 0 || count_where("status = 'Pending'") + static_cast<int64_t>(deleted) < kRows);
    replayer.join();

    uint64_t gone = 0;
    for (int i = 0; i < kRows; ++i) {
      const std::string st = status_of(ids[i]);
      if (st == "(none)") {
        ++gone;
        EXPECT_FALSE(file_exists(files[i]));
      } else {
        EXPECT_EQ(st, "Pending");
        EXPECT_TRUE(file_exists(files[i])) << "replayed message lost its archive";
      }
    }
    EXPECT_EQ(gone, deleted) << (via_quota ? "quota" : "vacuum_dead");
    exec_sql(*repo, "DELETE FROM outbox_messages");
  }
}

// The waiting bytes the quota's eviction reads are kept by the database: after every change a
// message can go through, by the store or by plain SQL, they are the sum over the Pending rows.
TEST_F(Retention, TheKeptPendingBytesFollowEveryChangeOfAMessage) {
  clock.set_wall({5000, 0});
  auto kept = [&] { return *query_int(*repo, "SELECT bytes FROM outbox_pending_bytes WHERE id = 0"); };
  auto summed = [&] {
    return *query_int(*repo, "SELECT COALESCE(SUM(payload_size), 0) FROM outbox_messages WHERE status = 'Pending'");
  };
  const Uuid a = enqueue(10, 100);
  enqueue(20, 200);  // claimed and acked below
  const Uuid c = enqueue(30, 400), d = enqueue(40, 800);
  auto claim = [&] {
    auto row = repo->claim("o", Duration::from_secs(600));
    EXPECT_TRUE(row && *row);
    return (**row).id;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"enqueued", [] {}},
      {"claimed", [&] { claim(); }},
      {"retried", [&] { ASSERT_TRUE(repo->retry(a, "o", "network_error", 0)); }},
      {"dead-lettered", [&] { ASSERT_TRUE(repo->dead_letter(claim(), "o", "max_attempts")); }},
      {"replayed", [&] { ASSERT_TRUE(repo->dl_replay(a)); }},
      {"acked", [&] { ASSERT_TRUE(repo->ack(claim(), "o", std::nullopt)); }},
      {"evicted", [&] { ASSERT_EQ(*enforce_quota(1200), 1u); }},  // a, the oldest
      {"discarded", [&] { ASSERT_TRUE(repo->dl_discard(a)); }},
      {"resized", [&] { set(d, "payload_size = 5"); }},
      {"made Pending again by SQL", [&] { set(c, "status = 'Pending'"); }},
      {"deleted by SQL", [&] { exec_sql(*repo, "DELETE FROM outbox_messages WHERE id = '" + d.to_string() + "'"); }},
      {"an insert rolled back", [&] {
         exec_sql(*repo, "BEGIN; INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                         "idempotency_key, next_attempt_at, created_at) SELECT 'rolled', run_id, 'p', 's', 1000, 'k', "
                         "0, 0 FROM outbox_messages WHERE id = '" + c.to_string() + "'; ROLLBACK");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(kept(), summed());
  }
  EXPECT_GT(summed(), 0);
}

// An operator's sqlite3 session that replaces a waiting report (INSERT OR REPLACE, REPLACE, UPDATE OR
// REPLACE onto another id) removes the row it replaces without any delete trigger: SQLite fires none
// for a REPLACE unless the session turned recursive triggers on, which sqlite3 does not. The kept
// waiting bytes then still count the replaced row. A restart must not leave the quota judging by
// bytes that no report holds: the eviction takes no report beyond those the quota needs gone.
TEST_F(Retention, AnOperatorsReplaceLeavesNoWaitingBytesThatNoReportHolds) {
  clock.set_wall({5000, 0});
  const std::string path = dir.file("state.db");
  auto operator_sql = [&](const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 10'000);
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  auto summed = [&] {
    return *query_int(*repo, "SELECT COALESCE(SUM(payload_size), 0) FROM outbox_messages WHERE status = 'Pending'");
  };
  struct Case {
    const char* what;
    const char* sql;  // A and B are the two oldest of three waiting reports
  };
  const Case cases[] = {
      {"INSERT OR REPLACE", "INSERT OR REPLACE INTO outbox_messages SELECT * FROM outbox_messages WHERE id = 'A'"},
      {"REPLACE", "REPLACE INTO outbox_messages SELECT * FROM outbox_messages WHERE id = 'A'"},
      {"UPDATE OR REPLACE", "UPDATE OR REPLACE outbox_messages SET id = 'A' WHERE id = 'B'"},
  };
  int64_t t = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid a = enqueue(t++, 100), b = enqueue(t++, 100);
    enqueue(t++, 100);
    std::string sql = c.sql;
    for (auto [name, id] : {std::pair{"'A'", a}, std::pair{"'B'", b}})
      for (size_t at; (at = sql.find(name)) != std::string::npos;) sql.replace(at, 3, "'" + id.to_string() + "'");
    operator_sql(sql);

    // The service restarts.
    repo.reset();
    SqliteRepoOptions opts;
    opts.clock = &clock;
    auto reopened = SqliteOutboxRepo::open(path, opts);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    repo = *reopened;
    ASSERT_TRUE(repo->startup_recovery());

    // The waiting reports exceed the quota by one byte: the oldest one alone goes.
    const int64_t pending = count_where("status = 'Pending'");
    auto evicted = enforce_quota(static_cast<uint64_t>(summed() - 1));
    ASSERT_TRUE(evicted) << evicted.error().to_string();
    EXPECT_EQ(*evicted, 1u);
    EXPECT_EQ(count_where("status = 'Pending'"), pending - 1);
  }
}

// A pass that evicts counts the waiting bytes anew before its batches judge by them: a row gone
// or holding a wrong count costs no report the quota would keep, and keeps none it would evict.
TEST_F(Retention, AnEvictingPassCountsTheWaitingBytesAnew) {
  clock.set_wall({5000, 0});
  for (const char* sql : {"DELETE FROM outbox_pending_bytes", "UPDATE outbox_pending_bytes SET bytes = 100000",
                          "UPDATE outbox_pending_bytes SET bytes = 0"}) {
    SCOPED_TRACE(sql);
    exec_sql(*repo, "DELETE FROM outbox_messages");
    const Uuid oldest = enqueue(10, 60);
    const Uuid younger = enqueue(20, 60);
    exec_sql(*repo, sql);
    auto evicted = enforce_quota(100);
    ASSERT_TRUE(evicted) << evicted.error().to_string();
    EXPECT_EQ(*evicted, 1u);
    EXPECT_EQ(status_of(oldest), "DeadLetter");
    EXPECT_EQ(status_of(younger), "Pending");
    EXPECT_EQ(*query_int(*repo, "SELECT bytes FROM outbox_pending_bytes WHERE id = 0"), 60);
  }
}

// The quota's test only reads, whatever it finds: the count of the waiting bytes is set right by
// the quota's recount, a step of its own.
TEST_F(Retention, TheQuotasTestWritesNothing) {
  enqueue(10, 60);
  enqueue(20, 60);
  exec_sql(*repo, "UPDATE outbox_pending_bytes SET bytes = 7");
  auto changes = [&] { return *query_int(*repo, "SELECT total_changes()"); };
  const int64_t before = changes();
  for (const uint64_t quota : {uint64_t{0}, uint64_t{119}, uint64_t{120}, uint64_t{1000}}) {
    SCOPED_TRACE(quota);
    auto over = repo->over_quota(quota);
    ASSERT_TRUE(over) << over.error().to_string();
    EXPECT_EQ(*over, quota < 120);
  }
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(*query_int(*repo, "SELECT bytes FROM outbox_pending_bytes WHERE id = 0"), 7);
  auto recount = repo->retention_batch({.step = RetentionStep::QuotaRecount});
  ASSERT_TRUE(recount) << recount.error().to_string();
  EXPECT_TRUE(recount->done);
  EXPECT_EQ(recount->count, 0u);
  EXPECT_EQ(*query_int(*repo, "SELECT bytes FROM outbox_pending_bytes WHERE id = 0"), 120);
}

// The quota's eviction in batches evicts exactly what evicting one message at a time, oldest
// first while the Pending bytes exceed the quota, evicts; what happens between two batches is
// judged as the next batch finds it.
TEST_F(Retention, EvictionBatchesEvictWhatTheOneByOneRuleEvicts) {
  clock.set_wall({5000, 0});
  enum class Between { Nothing, ClaimOldestPending, ReplayFirstEvicted, AckOldestPending, EnqueueOlder };
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;  // message i is created at 10 * (i + 1)
    uint64_t quota;
    uint32_t limit;
    Between between;              // done once, after the first batch
    std::vector<int> evicted;     // the indexes of the messages that end up evicted
    uint64_t count;               // what the batches count
  };
  constexpr uint64_t kHuge = UINT64_MAX;
  const std::vector<Case> cases = {
      {"within the quota", {60, 60}, 120, 1, Between::Nothing, {}, 0},
      {"one batch", {60, 60, 60}, 100, 10, Between::Nothing, {0, 1}, 2},
      {"batches of one", {60, 60, 60, 60, 60}, 100, 1, Between::Nothing, {0, 1, 2, 3}, 4},
      {"batches of two", {60, 60, 60, 60, 60}, 100, 2, Between::Nothing, {0, 1, 2, 3}, 4},
      {"exactly at the quota after an eviction", {50, 50, 50}, 100, 1, Between::Nothing, {0}, 1},
      // Older messages go first, however small: the large young one goes last.
      {"a large young message", {10, 10, 10, 500}, 400, 1, Between::Nothing, {0, 1, 2, 3}, 4},
      {"quota 0", {1, 1, 1}, 0, 2, Between::Nothing, {0, 1, 2}, 3},
      {"quota beyond the signed range", {60, 60}, kHuge, 1, Between::Nothing, {}, 0},
      // The sender claims the message the next batch would have evicted: it no longer counts,
      // and no younger message is evicted in its place.
      {"a claim between batches", {60, 60, 60, 60, 60}, 100, 2, Between::ClaimOldestPending, {0, 1, 3}, 3},
      {"an ack between batches", {60, 60, 60, 60, 60}, 100, 2, Between::AckOldestPending, {0, 1, 3}, 3},
      // A replayed message waits again with its own creation time: the oldest, evicted again.
      {"a replay between batches", {60, 60, 60, 60}, 100, 1, Between::ReplayFirstEvicted, {0, 1, 2}, 4},
      // A report older than every waiting one arrives (a recovered run): evicted first.
      {"an older report between batches", {60, 60, 60}, 100, 1, Between::EnqueueOlder, {0, 1, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec_sql(*repo, "DELETE FROM outbox_messages");
    std::vector<Uuid> ids;
    for (size_t i = 0; i < c.sizes.size(); ++i) ids.push_back(enqueue(10 * static_cast<int64_t>(i + 1), c.sizes[i]));
    RetentionBatchArgs args{.step = RetentionStep::QuotaEvict, .time = 5000, .quota = c.quota, .limit = c.limit};
    uint64_t count = 0;
    for (int batch = 0;; ++batch) {
      ASSERT_LT(batch, 100);
      auto b = repo->retention_batch(args);
      ASSERT_TRUE(b) << b.error().to_string();
      EXPECT_LE(b->count, c.limit);
      EXPECT_TRUE(b->archives.empty());  // an evicted message keeps its archive
      count += b->count;
      if (batch == 0) {
        auto oldest_pending = [&] {
          return *Uuid::parse(*query_text(
              *repo, "SELECT id FROM outbox_messages WHERE status = 'Pending' ORDER BY created_at LIMIT 1"));
        };
        switch (c.between) {
          case Between::Nothing: break;
          case Between::ClaimOldestPending: set(oldest_pending(), "status = 'InFlight', lease_owner = 'o'"); break;
          case Between::AckOldestPending: ack_now(oldest_pending()); break;
          case Between::ReplayFirstEvicted: ASSERT_TRUE(repo->dl_replay(ids[0])); break;
          case Between::EnqueueOlder: ids.push_back(enqueue(1, 60)); break;
        }
        if (c.between != Between::Nothing) b->done = false;  // the change may give the step more to do
      }
      if (b->done) break;
    }
    std::vector<int> evicted;
    for (size_t i = 0; i < ids.size(); ++i)
      if (status_of(ids[i]) == "DeadLetter") evicted.push_back(static_cast<int>(i));
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(count, c.count);
    for (int i : evicted) EXPECT_EQ(column_text(ids[i], "dead_letter_reason"), "evicted_by_quota");
  }
}

// Every retention step in batches deletes what the whole step deletes, with the archives of
// exactly the rows it deleted; rows that do not qualify stay however many batches pass them.
TEST_F(Retention, DeletionBatchesCoverTheWholeStep) {
  const int64_t now = 1000 * kDay;
  clock.set_wall({now, 0});
  constexpr int kEach = 7;
  std::vector<Uuid> acked, expired, half, young_dead, pending;
  std::vector<std::string> files;
  auto add = [&](std::vector<Uuid>& into, int64_t created) {
    std::string f;
    into.push_back(enqueue(created, 10, &f));
    files.push_back(f);
  };
  // Interleaved, so that every batch of the walks in row order meets rows that do not qualify.
  for (int i = 0; i < kEach; ++i) {
    add(pending, now - 10);
    add(acked, now - 10);
    add(expired, now - 100 * kDay);
    add(half, now - 100 * kDay);
    add(young_dead, now - 100 * kDay);
    ack_now(acked.back());
    make_dead(expired.back(), now - outbox::kDeadLetterRetentionSecs);
    make_dead(half.back(), now - 46 * kDay);
    make_dead(young_dead.back(), now - 44 * kDay);
  }
  std::vector<Uuid> old_runs;
  for (int i = 0; i < kEach; ++i) {
    NewRun r = make_run(now - 200 * kDay);
    ASSERT_TRUE(repo->insert_run(r));
    old_runs.push_back(r.id);
  }
  auto run_batches = [&](RetentionBatchArgs args, std::vector<std::string>* archives) {
    uint64_t count = 0;
    for (int batch = 0;; ++batch) {
      EXPECT_LT(batch, 100);
      auto b = repo->retention_batch(args);
      EXPECT_TRUE(b) << b.error().to_string();
      if (!b || batch >= 100) return count;
      EXPECT_LE(b->count, args.limit);
      count += b->count;
      archives->insert(archives->end(), b->archives.begin(), b->archives.end());
      if (b->done) return count;
      args.after = b->next;
    }
  };
  auto paths_of = [&](const std::vector<Uuid>& ids) {
    std::set<std::string> out;
    for (const Uuid& id : ids) out.insert(*column_text(id, "payload_path"));
    return out;
  };
  const std::set<std::string> acked_files = paths_of(acked), expired_files = paths_of(expired),
                              half_files = paths_of(half);
  for (uint32_t limit : {1u, 2u, 3u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> archives;
    if (limit == 1) {
      EXPECT_EQ(run_batches({.step = RetentionStep::Acked, .limit = limit}, &archives), uint64_t{kEach});
      EXPECT_EQ(std::set<std::string>(archives.begin(), archives.end()), acked_files);
    } else if (limit == 2) {
      EXPECT_EQ(run_batches({.step = RetentionStep::ExpiredDead, .time = now, .limit = limit}, &archives),
                uint64_t{kEach});
      EXPECT_EQ(std::set<std::string>(archives.begin(), archives.end()), expired_files);
      // Runs older than the cut-off that no message names: the old ones above and the runs of
      // the acked and expired messages just deleted.
      archives.clear();
      EXPECT_EQ(run_batches({.step = RetentionStep::Runs, .time = now - 150 * kDay, .limit = limit}, &archives),
                uint64_t{kEach});
      EXPECT_TRUE(archives.empty());
      EXPECT_EQ(run_batches({.step = RetentionStep::Runs, .time = now, .limit = limit}, &archives),
                uint64_t{2 * kEach});
    } else {
      EXPECT_EQ(run_batches({.step = RetentionStep::QuotaDeadLetters, .time = now, .limit = limit}, &archives),
                uint64_t{kEach});
      EXPECT_EQ(std::set<std::string>(archives.begin(), archives.end()), half_files);
    }
  }
  for (const Uuid& id : pending) EXPECT_EQ(status_of(id), "Pending");
  for (const Uuid& id : young_dead) EXPECT_EQ(status_of(id), "DeadLetter");
  for (const auto& group : {acked, expired, half})
    for (const Uuid& id : group) EXPECT_EQ(status_of(id), "(none)");
  EXPECT_EQ(count_where("1"), 2 * kEach);
  // The runs of the Pending and the young dead messages are left, and those of the half-retained
  // ones, deleted after the runs' step.
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM ferrowick_runs"), 3 * kEach);
}

class Recovery : public OutboxTest {
 protected:
  Uuid add_ready(std::function<void(NewRun&)> tweak) {
    NewRun r = make_run(500, dir.write("run-" + std::to_string(++seq) + ".tar.gz", "bytes"));
    r.status = RunStatus::EnqueueingReady;
    r.tarball_size_bytes = 5;
    tweak(r);
    EXPECT_TRUE(repo->insert_run(r));
    return r.id;
  }
  std::optional<std::string> run_text(const Uuid& id, const std::string& col) {
    return query_text(*repo, "SELECT " + col + " FROM ferrowick_runs WHERE id = '" + id.to_string() + "'");
  }
};

TEST_F(Recovery, NothingToRecoverChangesNothing) {
  const Uuid m = enqueue(10);
  ASSERT_TRUE(repo->startup_recovery());
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM outbox_messages"), 1);
  EXPECT_EQ(status_of(m), "Pending");
}

TEST_F(Recovery, ReadyRunsBecomeMessagesOrFailedRuns) {
  clock.set_wall({7777, 0});
  struct Case {
    std::string what;
    std::function<void(NewRun&)> tweak;
    std::optional<std::string> failure;  // none: recovered into a message
  };
  const std::vector<Case> cases = {
      {"complete run", [](NewRun&) {}, std::nullopt},
      {"no archive path", [](NewRun& r) { r.tarball_path.reset(); }, "EnqueueingReady with no tarball_path"},
      {"archive gone", [](NewRun& r) { r.tarball_path = "/nonexistent/x.tar.gz"; }, "tarball missing at recovery"},
      {"no digest", [](NewRun& r) { r.tarball_sha256.reset(); }, "EnqueueingReady with no tarball_sha256"},
      {"no size", [](NewRun& r) { r.tarball_size_bytes.reset(); }, "EnqueueingReady with no tarball_size_bytes"},
  };
  std::vector<Uuid> runs;
  for (const auto& c : cases) runs.push_back(add_ready(c.tweak));
  const Uuid bad_digest = add_ready([](NewRun&) {});
  exec_sql(*repo, "UPDATE ferrowick_runs SET tarball_sha256 = 'xyz' WHERE id = '" + bad_digest.to_string() + "'");
  const Uuid upper_digest = add_ready([](NewRun&) {});
  exec_sql(*repo, "UPDATE ferrowick_runs SET tarball_sha256 = upper(tarball_sha256) WHERE id = '" +
                      upper_digest.to_string() + "'");

  ASSERT_TRUE(repo->startup_recovery());

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string run = runs[i].to_string();
    const int64_t messages = *query_int(*repo, "SELECT COUNT(*) FROM outbox_messages WHERE run_id = '" + run + "'");
    if (c.failure) {
      EXPECT_EQ(run_text(runs[i], "status"), "Failed") << c.what;
      EXPECT_EQ(run_text(runs[i], "error"), *c.failure) << c.what;
      EXPECT_EQ(messages, 0) << c.what;
    } else {
      EXPECT_EQ(run_text(runs[i], "status"), "Enqueued") << c.what;
      EXPECT_EQ(messages, 1) << c.what;
    }
  }
  EXPECT_EQ(run_text(bad_digest, "error"), "EnqueueingReady with invalid tarball_sha256");
  EXPECT_EQ(run_text(upper_digest, "status"), "Enqueued");

  // Every recovered message can be claimed, and carries the run's data.
  std::vector<OutboxRow> claimed;
  for (;;) {
    auto c = repo->claim("o", Duration::from_secs(60));
    ASSERT_TRUE(c) << c.error().to_string();
    if (!*c) break;
    claimed.push_back(**c);
  }
  ASSERT_EQ(claimed.size(), 2u);
  for (const auto& row : claimed) {
    EXPECT_EQ(row.idempotency_key, row.run_id.to_string());
    EXPECT_EQ(row.payload_sha256, testing::digest_of(0xab));
    EXPECT_EQ(row.payload_size, 5u);
    EXPECT_EQ(row.created_at, 7777);
    EXPECT_EQ(row.attempts, 1u);
  }

  ASSERT_TRUE(repo->startup_recovery());  // a second pass finds nothing to do
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM outbox_messages"), 2);
}

TEST_F(Recovery, RecoveredMessageColumns) {
  clock.set_wall({7777, 0});
  const Uuid run = add_ready([](NewRun& r) {
    r.created_at = 100;
    r.completed_at = 200;
  });
  // A digest stored in upper case is recovered, and the message carries the canonical form.
  exec_sql(*repo, "UPDATE ferrowick_runs SET tarball_sha256 = upper(tarball_sha256) WHERE id = '" +
                      run.to_string() + "'");
  ASSERT_TRUE(repo->startup_recovery());

  const std::string id = *query_text(*repo, "SELECT id FROM outbox_messages WHERE run_id = '" + run.to_string() + "'");
  const Uuid msg = *Uuid::parse(id);
  EXPECT_EQ(status_of(msg), "Pending");
  EXPECT_EQ(column_int(msg, "attempts"), 0);
  EXPECT_EQ(column_int(msg, "next_attempt_at"), 7777);
  EXPECT_EQ(column_int(msg, "created_at"), 7777);
  EXPECT_EQ(column_text(msg, "payload_path"), run_text(run, "tarball_path"));
  std::string lower_digest;
  for (int i = 0; i < 32; ++i) lower_digest += "ab";
  EXPECT_EQ(column_text(msg, "payload_sha256"), lower_digest);
  EXPECT_EQ(column_int(msg, "payload_size"), 5);
  EXPECT_EQ(column_text(msg, "idempotency_key"), run.to_string());
  EXPECT_EQ(column_text(msg, "metadata"), "{}");
  EXPECT_EQ(column_int(msg, "partition"), 0);
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM outbox_messages WHERE id = '" + id +
                                  "' AND lease_owner IS NULL AND lease_expires_at IS NULL AND last_error IS NULL "
                                  "AND acked_at IS NULL AND dead_lettered_at IS NULL AND retain_until IS NULL"),
            1);
  EXPECT_EQ(run_text(run, "status"), "Enqueued");
}

TEST_F(Recovery, LastPeriodEndAndLastSentAt) {
  EXPECT_EQ(*repo->last_period_end(), std::nullopt);
  EXPECT_EQ(*repo->last_sent_at(), std::nullopt);
  auto add = [&](int64_t period_end, RunStatus status) {
    NewRun r = make_run(period_end);
    r.period_end = period_end;
    r.status = status;
    ASSERT_TRUE(repo->insert_run(r));
  };
  add(100, RunStatus::Enqueued);
  add(300, RunStatus::EnqueueingReady);
  add(500, RunStatus::Failed);
  add(600, RunStatus::SkippedByQuota);
  EXPECT_EQ(*repo->last_period_end(), 300);
  EXPECT_EQ(*repo->last_sent_at(), std::nullopt);

  clock.set_wall({900, 0});
  const Uuid m = enqueue(800);
  ASSERT_TRUE(*repo->claim("o", Duration::from_secs(60)));
  ASSERT_TRUE(repo->ack(m, "o", std::nullopt));
  EXPECT_EQ(*repo->last_sent_at(), 900);
  ASSERT_EQ(*vacuum_acked(), 1u);
  EXPECT_EQ(*repo->last_sent_at(), 900);  // kept on the run after the message is gone
}

TEST_F(Retention, ReferencedAmongNamesTheRunsOfMessagesWhateverTheirStatus) {
  EXPECT_TRUE(repo->referenced_among({})->empty());
  const Uuid pending = enqueue(10), dead = enqueue(10), acked = enqueue(10);
  make_dead(dead, 20);
  ack_now(acked);
  auto run_of = [&](const Uuid& m) {
    return *query_text(*repo, "SELECT run_id FROM outbox_messages WHERE id = '" + m.to_string() + "'");
  };
  NewRun lone = make_run(10);
  ASSERT_TRUE(repo->insert_run(lone));
  const std::vector<std::string> asked = {run_of(pending), lone.id.to_string(), run_of(dead), run_of(acked),
                                          Uuid::new_v7().to_string(), run_of(pending), "not \"a\" uuid"};
  auto named = repo->referenced_among(asked);
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(std::set<std::string>(named->begin(), named->end()),
            (std::set<std::string>{run_of(pending), run_of(dead), run_of(acked)}));
  EXPECT_EQ(named->size(), 3u);
}

}  // namespace
}  // namespace fw::outbox
