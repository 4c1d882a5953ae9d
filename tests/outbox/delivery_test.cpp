/*
 * Tests an SQLite-backed outbox store: atomic insertion of a run with its message, schema
 * refusals, usage totals, claiming due messages by next_attempt_at under a lease, and ack, retry
 * and dead_letter checked against the lease owner. Each test sets the fixture's wall clock before
 * enqueuing or claiming, since due times and lease expiry are compared with it. The Delivery
 * helpers build raw SQL to read or rewrite rows directly, so tests can put messages into states
 * the store's own calls would not produce. The last test opens a second store on the same database
 * file to race claims across stores.
 */
#include <atomic>
#include <map>
#include <set>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "outbox/support/outbox_fixture.hpp"

namespace fw::outbox {
namespace {

using testing::OutboxTest;
using testing::exec_sql;
using testing::make_message;
using testing::make_run;
using testing::query_int;
using testing::query_text;

// Half an hour, far beyond any clock move in these tests, so a lease taken with it never runs out
// mid-test.
constexpr Duration kLease = Duration::from_secs(1800);

class Delivery : public OutboxTest {
 protected:
  // Reads one column of a run row; nullopt stands for SQL NULL. The column name and id are pasted
  // into the SQL unescaped, so only fixed column names are passed.
  std::optional<int64_t> run_int(const Uuid& run_id, const std::string& col) {
    return query_int(*repo, "SELECT " + col + " FROM ferrowick_runs WHERE id = '" + run_id.to_string() + "'");
  }
  // Dereferences both the stored run_id text and its parse, so the message must exist and hold a
  // valid run id.
  Uuid run_of(const Uuid& msg) { return *Uuid::parse(*column_text(msg, "run_id")); }
  // The assignment is a raw SQL fragment such as "payload_size = 'ten'", applied to a single
  // message by id.
  void set_column(const Uuid& id, const std::string& assignment) {
    exec_sql(*repo, "UPDATE outbox_messages SET " + assignment + " WHERE id = '" + id.to_string() + "'");
  }
  int64_t count(const std::string& table) { return *query_int(*repo, "SELECT COUNT(*) FROM " + table); }
};

// Without completed_at, the run's own time (4000) is used for both next_attempt_at and created_at;
// with completed_at (5000), that value is used instead.
TEST_F(Delivery, InsertStoresRunAndPendingMessage) {
  struct Case {
    std::optional<int64_t> completed_at;
    int64_t expected_t;
  };
  for (const Case c : {Case{5000, 5000}, Case{std::nullopt, 4000}}) {
    NewRun run = make_run(4000, dir.write("a.tar.gz", "abc"));
    run.completed_at = c.completed_at;
    NewMessage msg = make_message(run, *run.tarball_path, 3);
    auto id = repo->insert_run_and_message(run, msg);
    ASSERT_TRUE(id) << id.error().to_string();
    const std::string sid = id->to_string();
    // In the 8-4-4-4-12 text form, character 14 is the UUID version digit.
    EXPECT_EQ(sid[14], '7');  // a time-ordered id
    EXPECT_EQ(status_of(*id), "Pending");
    EXPECT_EQ(column_int(*id, "next_attempt_at"), c.expected_t);
    EXPECT_EQ(column_int(*id, "created_at"), c.expected_t);
    EXPECT_EQ(column_int(*id, "attempts"), 0);
    EXPECT_EQ(column_int(*id, "partition"), 0);
    EXPECT_EQ(column_int(*id, "payload_size"), 3);
    EXPECT_EQ(column_text(*id, "metadata"), "{}");
    EXPECT_EQ(column_text(*id, "payload_sha256"), hex_sha256(msg.payload_sha256));
    // The run id doubles as the message's idempotency key.
    EXPECT_EQ(column_text(*id, "idempotency_key"), run.id.to_string());
    EXPECT_EQ(query_text(*repo, "SELECT status FROM ferrowick_runs WHERE id = '" + run.id.to_string() + "'"),
              "Enqueued");
    EXPECT_EQ(query_text(*repo, "SELECT tarball_sha256 FROM ferrowick_runs WHERE id = '" + run.id.to_string() + "'"),
              hex_sha256(*run.tarball_sha256));
  }
}

TEST_F(Delivery, FailedInsertStoresNeitherRow) {
  NewRun run = make_run(100, dir.write("a.tar.gz", "abc"));
  ASSERT_TRUE(repo->insert_run_and_message(run, make_message(run, *run.tarball_path)));

  // The same run id again: refused by the primary key.
  auto dup = repo->insert_run_and_message(run, make_message(run, *run.tarball_path));
  // The store reports a database error carrying SQLite's own constraint message.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<OutboxStoreError::Database>());
  EXPECT_NE(dup.error().to_string().find("UNIQUE constraint failed: ferrowick_runs.id"), std::string::npos);

  // A message naming another run: the run row is rolled back with it.
  NewRun other = make_run(100, dir.write("b.tar.gz", "abc"));
  NewMessage stray = make_message(other, *other.tarball_path);
  stray.run_id = Uuid::new_v7();
  // stray points at a run that was never stored, so the message insert breaks the foreign key and
  // the run insert in the same call is undone too.
  auto fk = repo->insert_run_and_message(other, stray);
  ASSERT_FALSE(fk);
  EXPECT_NE(fk.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos);

  // Only the first successful pair remains after both refused inserts.
  EXPECT_EQ(count("ferrowick_runs"), 1);
  EXPECT_EQ(count("outbox_messages"), 1);
}

TEST_F(Delivery, SchemaRefusesValuesOutsideItsEnumerations) {
  // Each statement must be refused: the first two by the run columns' allowed values, the third by
  // the message's foreign key to a run.
  const std::string statements[] = {
      "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
      "VALUES ('r', 'h', 'Master', 1, 2, 'Sent', 3)",
      "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
      "VALUES ('r', 'h', 'Leader', 1, 2, 'Failed', 3)",
      "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, idempotency_key, "
      "next_attempt_at, created_at) VALUES ('m', 'no-such-run', 'p', 's', 1, 'k', 1, 1)",
  };
  for (const auto& sql : statements) {
    // Runs each statement on a pooled connection, bypassing the store's methods, so any refusal
    // comes from the schema alone.
    auto lease = repo->pool().acquire();
    EXPECT_FALSE(lease->conn().exec(sql)) << sql;
  }
  EXPECT_EQ(count("ferrowick_runs"), 0);
}

TEST_F(Delivery, InsertRunAloneStoresNoMessageAndReplacesBadPathBytes) {
  NewRun run = make_run(100);
  run.status = RunStatus::SkippedByQuota;
  run.error = "outbox quota exhausted";
  // Byte 0xff is not valid UTF-8; it is stored as U+FFFD, whose UTF-8 form is EF BF BD.
  run.tarball_path = std::string("/spool/a\xff.tar.gz");
  ASSERT_TRUE(repo->insert_run(run));
  const std::string where = " FROM ferrowick_runs WHERE id = '" + run.id.to_string() + "'";
  EXPECT_EQ(query_text(*repo, "SELECT status" + where), "SkippedByQuota");
  EXPECT_EQ(query_text(*repo, "SELECT error" + where), "outbox quota exhausted");
  EXPECT_EQ(query_text(*repo, "SELECT tarball_path" + where), "/spool/a\xef\xbf\xbd.tar.gz");
  EXPECT_EQ(query_text(*repo, "SELECT tarball_sha256" + where), std::nullopt);
  EXPECT_EQ(count("outbox_messages"), 0);
  // insert_run fails on a repeated primary key just as insert_run_and_message does.
  EXPECT_FALSE(repo->insert_run(run));  // duplicate id
}

TEST_F(Delivery, UsageCountsByStatusAndAgesTheOldestPending) {
  // An empty outbox reports all-zero usage.
  EXPECT_EQ(*repo->usage(), OutboxUsage{});
  clock.set_wall({1000, 0});
  const Uuid p1 = enqueue(900, 10);
  enqueue(950, 20);
  const Uuid f = enqueue(800, 40);
  const Uuid d = enqueue(700, 80);
  const Uuid a = enqueue(600, 160);
  // Claims go by next_attempt_at: a (600), d (700), f (800).
  auto ca = repo->claim("o", kLease);
  ASSERT_TRUE(ca && *ca && (*ca)->id == a);
  ASSERT_TRUE(repo->ack(a, "o", std::nullopt));
  auto cd = repo->claim("o", kLease);
  ASSERT_TRUE(cd && *cd && (*cd)->id == d);
  ASSERT_TRUE(repo->dead_letter(d, "o", "max_age"));
  auto cf = repo->claim("o", kLease);
  ASSERT_TRUE(cf && *cf && (*cf)->id == f);

  auto u = repo->usage();
  ASSERT_TRUE(u);
  // Traced: Pending p1 and the 950 message give 2 and 10+20=30; InFlight f gives 1 and 40;
  // DeadLetter d gives 1 and 80; the oldest Pending is 900, aged 1000-900=100. The Acked message
  // (160) counts nowhere.
  EXPECT_EQ(*u, (OutboxUsage{2, 30, 1, 40, 1, 80, 100}));
  (void)p1;

  clock.set_wall({850, 0});  // the oldest Pending message lies in the future
  // Age is clamped to zero rather than going negative when the oldest Pending time is after now.
  EXPECT_EQ(repo->usage()->oldest_pending_age_seconds, 0u);
}

TEST_F(Delivery, ClaimTakesDueMessagesOnly) {
  clock.set_wall({1000, 0});
  EXPECT_EQ(*repo->claim("o", kLease), std::nullopt);  // empty outbox

  const Uuid later = enqueue(1001);
  // Due at 1001 while now is 1000, so nothing is claimable.
  EXPECT_EQ(*repo->claim("o", kLease), std::nullopt);

  clock.set_wall({1001, 0});  // due exactly now
  // A lease of 30.999 s from now (1001) should end at 1031.
  auto c = repo->claim("owner-1", Duration{30, 999'000'000});
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->id, later);
  // Claiming counts an attempt, taking attempts from 0 to 1.
  EXPECT_EQ((*c)->attempts, 1u);
  EXPECT_EQ((*c)->created_at, 1001);
  EXPECT_EQ((*c)->payload_size, 10u);
  // The digest the fixture's enqueue gives each payload.
  EXPECT_EQ((*c)->payload_sha256, testing::digest_of(0xab));
  EXPECT_EQ(status_of(later), "InFlight");
  EXPECT_EQ(column_text(later, "lease_owner"), "owner-1");
  EXPECT_EQ(column_int(later, "lease_expires_at"), 1031);  // the fraction is ignored
  EXPECT_EQ(*repo->claim("o", kLease), std::nullopt);  // leased, not expired
}

TEST_F(Delivery, ClaimPrefersTheSmallestNextAttemptTime) {
  clock.set_wall({1000, 0});
  const Uuid older_created = enqueue(10);
  const Uuid newer_created = enqueue(20);
  exec_sql(*repo, "UPDATE outbox_messages SET next_attempt_at = 500 WHERE id = '" + older_created.to_string() + "'");
  exec_sql(*repo, "UPDATE outbox_messages SET next_attempt_at = 400 WHERE id = '" + newer_created.to_string() + "'");
  // 400 beats 500 although this message was created later; creation order plays no part.
  EXPECT_EQ((*repo->claim("o", kLease))->id, newer_created);
  EXPECT_EQ((*repo->claim("o", kLease))->id, older_created);
}

// Claims come in next_attempt_at order across due Pending messages and InFlight messages whose
// lease ran out (each with the next_attempt_at it had when it was last Pending); messages not
// due are left. On equal times a Pending message comes before a re-claimed one.
TEST_F(Delivery, ClaimsComeInNextAttemptOrderAcrossPendingAndExpiredLeases) {
  clock.set_wall({1000, 0});
  struct Msg {
    const char* name;
    int64_t next_attempt_at;
    const char* state;  // assignments that put the message in its state
  };
  // At now = 1000: expired leases end at or before 1000 and are claimable; "leased 100" ends at
  // 1001 and is skipped; "future 1001" is not due; DeadLetter and Acked are never claimed,
  // whatever their time.
  const Msg msgs[] = {
      {"pending 300", 300, ""},
      {"expired 200", 200, "status = 'InFlight', lease_owner = 'x', lease_expires_at = 1000"},
      {"pending 500", 500, ""},
      {"leased 100", 100, "status = 'InFlight', lease_owner = 'x', lease_expires_at = 1001"},
      {"expired 400", 400, "status = 'InFlight', lease_owner = 'x', lease_expires_at = 10"},
      {"pending 400", 400, ""},
      {"future 1001", 1001, ""},
      {"dead 10", 10, "status = 'DeadLetter'"},
      {"acked 10", 10, "status = 'Acked'"},
  };
  std::map<std::string, std::string> name_of;
  for (const Msg& m : msgs) {
    const Uuid id = enqueue(m.next_attempt_at);
    name_of[id.to_string()] = m.name;
    // An empty state string leaves the message Pending as enqueued.
    if (*m.state)
      exec_sql(*repo, std::string("UPDATE outbox_messages SET ") + m.state + " WHERE id = '" + id.to_string() + "'");
  }
  std::vector<std::string> order;
  // Claims until the store returns none; each claimed message is now leased and cannot come back
  // in this loop.
  for (;;) {
    auto c = repo->claim("o", kLease);
    ASSERT_TRUE(c) << c.error().to_string();
    if (!*c) break;
    order.push_back(name_of[(*c)->id.to_string()]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"expired 200", "pending 300", "pending 400", "expired 400",
                                             "pending 500"}));
}

TEST_F(Delivery, ExpiredLeaseIsClaimedByAnyOwner) {
  clock.set_wall({1000, 0});
  const Uuid id = enqueue(1000);
  // A 60 s lease from 1000 ends at 1060.
  ASSERT_TRUE(*repo->claim("first", Duration::from_secs(60)));

  clock.set_wall({1059, 0});
  EXPECT_EQ(*repo->claim("second", Duration::from_secs(60)), std::nullopt);

  clock.set_wall({1060, 0});  // expiry equal to now counts as run out
  auto c = repo->claim("second", Duration::from_secs(60));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->id, id);
  // The re-claim counts a second attempt, and the new lease ends at 1060+60=1120.
  EXPECT_EQ((*c)->attempts, 2u);
  EXPECT_EQ(column_text(id, "lease_owner"), "second");
  EXPECT_EQ(column_int(id, "lease_expires_at"), 1120);

  // The first owner's lease is gone.
  auto stale = repo->ack(id, "first", 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), "lease stolen on message " + id.to_string() +
                                           ": expected owner first, found Some(\"second\")");
}

TEST_F(Delivery, AckRecordsTheSendOnTheRun) {
  clock.set_wall({1000, 0});
  const Uuid id = enqueue(1000);
  ASSERT_TRUE(*repo->claim("o", kLease));
  clock.set_wall({1234, 0});
  ASSERT_TRUE(repo->ack(id, "o", uint64_t{987654321}));
  EXPECT_EQ(status_of(id), "Acked");
  EXPECT_EQ(column_int(id, "acked_at"), 1234);
  EXPECT_EQ(column_text(id, "lease_owner"), std::nullopt);
  EXPECT_EQ(column_int(id, "lease_expires_at"), std::nullopt);
  // The run records the ack time as sent_at and the report id passed to ack as qoz_rid.
  EXPECT_EQ(run_int(run_of(id), "sent_at"), 1234);
  EXPECT_EQ(run_int(run_of(id), "qoz_rid"), 987654321);
  EXPECT_EQ(*repo->last_sent_at(), 1234);

  // A later ack of the same run without a report id clears the old one.
  exec_sql(*repo, "UPDATE outbox_messages SET status = 'InFlight', lease_owner = 'o' WHERE id = '" +
                      id.to_string() + "'");
  ASSERT_TRUE(repo->ack(id, "o", std::nullopt));
  EXPECT_EQ(run_int(run_of(id), "qoz_rid"), std::nullopt);
}

TEST_F(Delivery, LeaseErrorsChangeNothing) {
  clock.set_wall({1000, 0});
  const Uuid held = enqueue(1000);
  ASSERT_TRUE(*repo->claim("holder", kLease));
  const Uuid acked = enqueue(1000);
  ASSERT_TRUE(*repo->claim("o", kLease));
  ASSERT_TRUE(repo->ack(acked, "o", 1));
  const Uuid unknown = Uuid::new_v7();
  // The expected error text for a call by the wrong owner; the held message's owner is filled in
  // per case.
  const std::string prefix_held = "lease stolen on message " + held.to_string() + ": expected owner intruder, found ";
  // An acked message has no lease owner, so these errors end in None.
  const std::string prefix_acked = "lease stolen on message " + acked.to_string() + ": expected owner o, found ";

  struct Case {
    std::string what;
    std::function<StoreResult<void>()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ack by another owner", [&] { return repo->ack(held, "intruder", 5); }, prefix_held + "Some(\"holder\")"},
      {"retry by another owner", [&] { return repo->retry(held, "intruder", "e", 1); }, prefix_held + "Some(\"holder\")"},
      {"dead_letter by another owner", [&] { return repo->dead_letter(held, "intruder", "r"); },
       prefix_held + "Some(\"holder\")"},
      {"ack of an acked message", [&] { return repo->ack(acked, "o", 5); }, prefix_acked + "None"},
      {"retry of an acked message", [&] { return repo->retry(acked, "o", "e", 1); }, prefix_acked + "None"},
      {"ack of an unknown id", [&] { return repo->ack(unknown, "o", 5); },
       "outbox message not found: " + unknown.to_string()},
      {"retry of an unknown id", [&] { return repo->retry(unknown, "o", "e", 1); },
       "outbox message not found: " + unknown.to_string()},
      {"dead_letter of an unknown id", [&] { return repo->dead_letter(unknown, "o", "r"); },
       "outbox message not found: " + unknown.to_string()},
  };
  // Every call must fail with exactly the expected text.
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.what;
  }
  // None of the refused calls changed the message, its lease or its run.
  EXPECT_EQ(status_of(held), "InFlight");
  EXPECT_EQ(column_text(held, "lease_owner"), "holder");
  EXPECT_EQ(status_of(acked), "Acked");
  EXPECT_EQ(run_int(run_of(acked), "qoz_rid"), 1);
  EXPECT_EQ(run_int(run_of(held), "sent_at"), std::nullopt);
}

TEST_F(Delivery, RetryReturnsTheMessageToPendingWithItsAttempts) {
  clock.set_wall({1000, 0});
  const Uuid id = enqueue(1000);
  ASSERT_TRUE(*repo->claim("o", kLease));
  ASSERT_TRUE(repo->retry(id, "o", "http_503", 999));  // in the past: due at once
  EXPECT_EQ(status_of(id), "Pending");
  EXPECT_EQ(column_text(id, "last_error"), "http_503");
  EXPECT_EQ(column_int(id, "next_attempt_at"), 999);
  // retry keeps the attempt count; only a claim raises it, which the next claim shows by giving 2.
  EXPECT_EQ(column_int(id, "attempts"), 1);
  EXPECT_EQ(column_text(id, "lease_owner"), std::nullopt);

  auto again = repo->claim("o", kLease);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->attempts, 2u);
  EXPECT_EQ(column_text(id, "last_error"), std::nullopt);  // cleared by the claim
}

TEST_F(Delivery, DeadLetterKeepsTheArchiveForNinetyDays) {
  clock.set_wall({5000, 0});
  std::string payload;
  const Uuid id = enqueue(5000, 10, &payload);
  ASSERT_TRUE(*repo->claim("o", kLease));
  clock.set_wall({6000, 0});
  ASSERT_TRUE(repo->dead_letter(id, "o", "rejected_by_server"));
  EXPECT_EQ(status_of(id), "DeadLetter");
  EXPECT_EQ(column_int(id, "dead_lettered_at"), 6000);
  // 7,776,000 seconds is 90 days of 86,400 seconds.
  EXPECT_EQ(column_int(id, "retain_until"), 6000 + 7'776'000);
  EXPECT_EQ(column_text(id, "dead_letter_reason"), "rejected_by_server");
  EXPECT_EQ(column_text(id, "last_error"), "rejected_by_server");
  EXPECT_EQ(column_text(id, "lease_owner"), std::nullopt);
  // Dead-lettering leaves the payload file on disk.
  EXPECT_TRUE(test::file_exists(payload));
}

TEST_F(Delivery, UnreadableClaimedRowIsReportedAfterItsClaim) {
  clock.set_wall({1000, 0});
  const Uuid id = enqueue(1000);
  // Rewrites the primary key to text that is not a UUID, so only reading the claimed row back can
  // fail.
  exec_sql(*repo, "UPDATE outbox_messages SET id = 'not-a-uuid' WHERE id = '" + id.to_string() + "'");
  auto c = repo->claim("o", kLease);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().to_string().find("bad id uuid: "), std::string::npos) << c.error().to_string();
  // The row stayed InFlight: the claim took hold before its id failed to parse, unlike the
  // mistyped-column case below.
  EXPECT_EQ(query_text(*repo, "SELECT status FROM outbox_messages WHERE id = 'not-a-uuid'"), "InFlight");
}

TEST_F(Delivery, ClaimedRowWithAMistypedColumnIsNotClaimed) {
  clock.set_wall({1000, 0});
  const Uuid id = enqueue(1000);
  set_column(id, "payload_size = 'ten'");  // not a number: stays text in the INTEGER column
  auto c = repo->claim("o", kLease);
  ASSERT_FALSE(c);
  // The error names the column together with its stored and expected types.
  EXPECT_EQ(c.error().to_string(),
            "database error: mismatched types in column \"payload_size\": stored TEXT, expected INTEGER");
  // Nothing was kept: the row is still Pending and attempts is still 0.
  EXPECT_EQ(status_of(id), "Pending");  // the reading failed inside the claim's transaction
  EXPECT_EQ(column_int(id, "attempts"), 0);
}

TEST_F(Delivery, ConcurrentClaimersNeverShareAMessage) {
  clock.set_wall({1000, 0});
  constexpr int kMessages = 60;
  // Next-attempt times 1000 down to 941, all due at 1000.
  for (int i = 0; i < kMessages; ++i) enqueue(1000 - i);
  // A second store on the same file stands for another process.
  SqliteRepoOptions opts;
  opts.clock = &clock;
  auto second = SqliteOutboxRepo::open(dir.file("state.db"), opts);
  ASSERT_TRUE(second);
  std::mutex mu;
  // A multiset keeps duplicates, so a message claimed twice would show up in the count.
  std::multiset<std::string> claimed;
  auto worker = [&](OutboxRepo* r, std::string owner) {
    for (;;) {
      auto c = r->claim(owner, kLease);
      // A failing ASSERT here ends only this worker's lambda, not the whole test.
      ASSERT_TRUE(c) << c.error().to_string();
      if (!*c) return;
      ASSERT_TRUE(r->ack((*c)->id, owner, std::nullopt));
      std::lock_guard lk(mu);
      claimed.insert((*c)->id.to_string());
    }
  };
  // Two threads share one store and a third uses the second store, so claims race both within a
  // store and across stores.
  std::thread t1(worker, repo.get(), "a");
  std::thread t2(worker, repo.get(), "b");
  std::thread t3(worker, second->get(), "c");
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kMessages));
  // 60 entries and 60 distinct ids mean each message was claimed exactly once.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kMessages));
  // An attempt count of 1 on every message shows none was claimed and then claimed again.
  EXPECT_EQ(*query_int(*repo, "SELECT COUNT(*) FROM outbox_messages WHERE status = 'Acked' AND attempts = 1"),
            kMessages);
}

}  // namespace
}  // namespace fw::outbox
