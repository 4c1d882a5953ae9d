/*
 * Tests the outbox store's dead-letter operations: listing with filters and a cursor, inspecting,
 * replaying, discarding, and exporting a copy of a message's archive. The DeadLetters fixture
 * makes a dead letter by enqueuing a message through OutboxTest and then rewriting its row with
 * SQL, so each test sets dead_lettered_at and the reason itself. The listing tests check that rows
 * come newest first by (dead_lettered_at, id), that a cursor continues strictly after its row, and
 * that a page costs the same work however many dead letters exist. The Export fixture adds a
 * directory of exports and a dead letter whose archive holds 22 known bytes with mode 0640. Its
 * tests cover checks on the destination path, refusal to replace any existing name, removal of
 * what interrupted exports left in ".partial", and two exports racing for one name.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "outbox/export_copy.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "outbox/support/statement_log.hpp"
#include "support/impostors.hpp"

namespace fw::outbox {
namespace {

using testing::OutboxTest;
using testing::exec_sql;
using test::file_exists;
using testing::query_int;
using test::read_file;

// Helpers that make dead letters and return listed ids in the order the store gives them, so tests
// can compare order as well as membership.
class DeadLetters : public OutboxTest {
 protected:
  // A dead letter at `at`, inserted directly; `reason` may be absent.
  Uuid insert_dead(int64_t at, std::optional<std::string> reason = "max_attempts") {
    // The message is created 10 seconds before it is dead-lettered; the replay test relies on
    // this, expecting created_at 3990 for a dead letter at 4000.
    const Uuid id = enqueue(at - 10);
    // The reason becomes a quoted SQL literal, or NULL when absent. It is written to both
    // dead_letter_reason and last_error, so a reasonless dead letter has neither.
    const std::string r = reason ? "'" + *reason + "'" : "NULL";
    // retain_until is the dead-letter time plus 7'776'000, the same offset the inspect test
    // expects from make_dead (4500 + 7'776'000).
    exec_sql(*repo, "UPDATE outbox_messages SET status = 'DeadLetter', attempts = 3, dead_lettered_at = " +
                        std::to_string(at) + ", retain_until = " + std::to_string(at + 7'776'000) +
                        ", dead_letter_reason = " + r + ", last_error = " + r + " WHERE id = '" + id.to_string() +
                        "'");
    return id;
  }
  // Keeps the rows' order so that tests check ordering and not only the set of ids.
  std::vector<Uuid> ids_of(const std::vector<DeadLetterRow>& rows) {
    std::vector<Uuid> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  // On a store error the failure is recorded and an empty list is returned, so the test fails on
  // the comparison that follows instead of crashing.
  std::vector<Uuid> list(uint32_t limit, std::optional<Uuid> after = std::nullopt) {
    DlListFilter f;
    f.limit = limit;
    f.after_id = after;
    auto r = repo->dl_list(f);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<Uuid>{};
  }
};

// Dead letters at 100..104 with a limit of 3 give the three newest, 104, 103 and 102, in that
// order. A limit of 0 returns all five.
TEST_F(DeadLetters, ListIsNewestFirstAndLimited) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(insert_dead(100 + i));
  EXPECT_EQ(list(3), (std::vector<Uuid>{ids[4], ids[3], ids[2]}));
  EXPECT_EQ(list(0).size(), 5u);
}

// With 101 rows, a limit of 0 stops at 100. An explicit 500 is not reduced to 100 and returns all
// 101.
TEST_F(DeadLetters, LimitZeroMeansOneHundred) {
  for (int i = 0; i < 101; ++i) insert_dead(1000 + i);
  EXPECT_EQ(list(0).size(), 100u);
  EXPECT_EQ(list(500).size(), 101u);
}

// The cursor row itself is never repeated. After at40 only at30 remains, and after the oldest row
// the page is empty.
TEST_F(DeadLetters, PagingContinuesStrictlyAfterTheCursorRow) {
  const Uuid at50 = insert_dead(50), at40 = insert_dead(40), at30 = insert_dead(30);
  EXPECT_EQ(list(2), (std::vector<Uuid>{at50, at40}));
  EXPECT_EQ(list(2, at40), (std::vector<Uuid>{at30}));
  EXPECT_EQ(list(2, at30), std::vector<Uuid>{});
}

// One row at 90, five sharing second 100, and one at 110, read in pages of two, so page boundaries
// fall inside the shared second. Since the cursor is only an id, the store must break ties by id
// to avoid skipping or repeating rows.
TEST_F(DeadLetters, PagingNeverSkipsRowsSharingTheCursorsSecond) {
  std::vector<Uuid> all;
  all.push_back(insert_dead(90));
  for (int i = 0; i < 5; ++i) all.push_back(insert_dead(100));
  all.push_back(insert_dead(110));
  std::vector<Uuid> seen;
  std::optional<Uuid> after;
  // At most ten pages; seven rows in pages of two need four pages, so the cap only stops a cursor
  // that never advances.
  for (int page = 0; page < 10; ++page) {
    auto ids = list(2, after);
    if (ids.empty()) break;
    seen.insert(seen.end(), ids.begin(), ids.end());
    after = ids.back();
  }
  // Every row exactly once, newest first; within one second the larger id first.
  std::vector<Uuid> same_second(all.begin() + 1, all.begin() + 6);
  // Expected order: 110 first, then the five second-100 rows by descending id, then 90.
  std::sort(same_second.begin(), same_second.end(), [](const Uuid& a, const Uuid& b) { return a > b; });
  std::vector<Uuid> expected{all[6]};
  expected.insert(expected.end(), same_second.begin(), same_second.end());
  expected.push_back(all[0]);
  EXPECT_EQ(seen, expected);
}

// Neither an id absent from the table nor the id of a Pending message acts as a cursor; each gives
// the first page.
TEST_F(DeadLetters, CursorThatIsNoDeadLetterGivesTheFirstPage) {
  const Uuid a = insert_dead(20), b = insert_dead(10);
  const Uuid pending = enqueue(5);
  EXPECT_EQ(list(10, Uuid::new_v7()), (std::vector<Uuid>{a, b}));
  EXPECT_EQ(list(10, pending), (std::vector<Uuid>{a, b}));
}

// The row without a reason appears in the result of every reason filter. It is `none` at 300, the
// newest, so it leads each of those lists.
TEST_F(DeadLetters, FiltersByTimeAndReason) {
  const Uuid quota = insert_dead(100, "evicted_by_quota");
  const Uuid age = insert_dead(200, "max_age");
  const Uuid none = insert_dead(300, std::nullopt);
  struct Case {
    std::optional<int64_t> min, max;
    std::optional<std::string> reason;
    std::vector<Uuid> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "quota", {none, quota}},
      {std::nullopt, std::nullopt, "QUOTA", {none, quota}},  // LIKE ignores ASCII case
      {std::nullopt, std::nullopt, "max_", {none, age}},
      {std::nullopt, std::nullopt, "m_x", {none, age}},  // "_" is a wildcard
      {std::nullopt, std::nullopt, "nothing", {none}},
      {100, 200, std::nullopt, {age, quota}},  // both bounds inclusive
      {101, 299, std::nullopt, {age}},
  };
  for (const auto& c : cases) {
    DlListFilter f;
    f.min_dead_lettered_at = c.min;
    f.max_dead_lettered_at = c.max;
    f.reason_contains = c.reason;
    auto r = repo->dl_list(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids_of(*r), c.expected) << c.reason.value_or("(no reason filter)");
  }
  // With the default filter the first row is the newest, `none` at 300. Its NULL reason is
  // reported as "unknown".
  auto rows = repo->dl_list({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().reason, "unknown");
}

// Paging with every filter: the pages together list each matching dead letter once, newest first
// by (dead_lettered_at, id), whatever the cursor row's place against the time bounds.
TEST_F(DeadLetters, PagesWithFiltersListEveryMatchingRowOnceInOrder) {
  // Each dead letter is recorded with its time and reason, so the expected pages can be worked out
  // independently of the store.
  struct Dead {
    Uuid id;
    int64_t at;
    std::optional<std::string> reason;
  };
  std::vector<Dead> all;
  const std::optional<std::string> reasons[] = {"max_attempts", "evicted_by_quota", std::nullopt};
  for (int i = 0; i < 18; ++i) {
    // i / 3 groups rows in threes: i = 0..2 at 100, up to i = 15..17 at 150. Because reasons cycle
    // with i % 3, each second has one row of each reason.
    const int64_t at = 100 + 10 * (i / 3);  // three dead letters a second, 100 to 150
    const auto& reason = reasons[i % 3];
    all.push_back({insert_dead(at, reason), at, reason});
  }
  // Puts `all` in the store's listing order, newest second first and then larger id first, so
  // positions in `all` match positions in the listing.
  std::sort(all.begin(), all.end(),
            [](const Dead& a, const Dead& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; });
  struct Case {
    const char* what;
    DlListFilter filter;        // its limit is the page size
    std::optional<int> start;   // the first page's cursor: the row at this place of `all`
  };
  auto filter = [](uint32_t limit, std::optional<int64_t> min, std::optional<int64_t> max,
                   std::optional<std::string> reason) {
    DlListFilter f;
    f.limit = limit;
    f.min_dead_lettered_at = min;
    f.max_dead_lettered_at = max;
    f.reason_contains = std::move(reason);
    return f;
  };
  // `any` is just a shorter way to write nullopt in the case table.
  constexpr std::nullopt_t any = std::nullopt;
  // Start positions follow the sort: indices 0-2 are at 150, 3-5 at 140, 6-8 at 130 and 9-11 at
  // 120. Start 0 is above a bound of 120. Start 7 lies inside the last second of a range ending at
  // 130. Start 10, at 120, lies below a lower bound of 150, so nothing follows it.
  const Case cases[] = {
      {"no filter, pages of one", filter(1, any, any, any), any},
      {"no filter, pages of two", filter(2, any, any, any), any},
      {"a time range", filter(2, 110, 130, any), any},
      {"a reason", filter(2, any, any, "quota"), any},
      {"a reason that no row has", filter(2, any, any, "nothing"), any},
      {"every filter", filter(4, 120, 150, "MAX"), any},
      // A cursor row later than the upper bound: the range from its top.
      {"a cursor above the range", filter(2, any, 120, any), 0},
      // A cursor row within the second that the range ends with.
      {"a cursor inside the range's last second", filter(2, any, 130, any), 7},
      {"a cursor below the range", filter(2, 150, any, any), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DlListFilter& f = c.filter;
    std::vector<Uuid> expected;
    // The model takes every row after the start position that is within both inclusive bounds and
    // whose reason contains the filter, ignoring ASCII case. A NULL reason always passes, as the
    // earlier test showed. The filters here contain no "_" or "%", so a plain substring search
    // gives the same result as LIKE.
    for (size_t i = c.start ? static_cast<size_t>(*c.start) + 1 : 0; i < all.size(); ++i) {
      const Dead& d = all[i];
      const bool in_time = d.at >= f.min_dead_lettered_at.value_or(INT64_MIN) &&
                           d.at <= f.max_dead_lettered_at.value_or(INT64_MAX);
      std::string reason = d.reason.value_or(""), wanted = f.reason_contains.value_or("");
      for (auto* text : {&reason, &wanted})
        for (char& ch : *text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool reason_ok = !d.reason || reason.find(wanted) != std::string::npos;
      if (in_time && reason_ok) expected.push_back(d.id);
    }
    std::vector<Uuid> seen;
    DlListFilter page = f;
    if (c.start) page.after_id = all[static_cast<size_t>(*c.start)].id;
    // Forty pages is more than the 19 calls that pages of one need for 18 rows, so the cap only
    // ends a cursor that never advances.
    for (int n = 0; n < 40; ++n) {
      auto rows = repo->dl_list(page);
      ASSERT_TRUE(rows) << rows.error().to_string();
      // No page may exceed the requested limit, even when filters drop rows.
      EXPECT_LE(rows->size(), f.limit);
      if (rows->empty()) break;
      for (const auto& r : *rows) seen.push_back(r.id);
      page.after_id = rows->back().id;
    }
    EXPECT_EQ(seen, expected);
  }
}

// A page of the listing reads the rows it shows and its cursor row: its statements do no more
// work for ten times as many dead letters, also when they all share one second (as the quota's
// evictions of one pass do) and the page starts in the middle of them.
TEST_F(DeadLetters, APageDoesNoMoreWorkForALargerBacklog) {
  // Three shapes of backlog. In the hardest, every row shares one second and the cursor sits among
  // them, so only the id can place the page.
  struct Shape {
    const char* what;
    bool one_second;  // every dead letter at the same second
    bool from_middle;  // the page's cursor is the middle row, else the first page
  };
  const Shape shapes[] = {
      {"the first page", false, false},
      {"a page from the middle", false, true},
      {"a page from the middle of one second", true, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    // Rebuilds the tables with n runs and n dead letters, lists one page of five, and returns the
    // total VM steps of the statements that listing ran.
    auto page_steps = [&](int n) {
      exec_sql(*repo, "DELETE FROM outbox_messages");
      exec_sql(*repo, "DELETE FROM ferrowick_runs");
      const std::string rows = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                               std::to_string(n) + ") ";
      // A recursive CTE counts i from 1 to n. Each run's id is i zero-padded into a fixed UUID
      // shape, so id order follows i, and each message's run_id names the run with the same i.
      exec_sql(*repo, rows + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                             "status, created_at) SELECT printf('00000000-0000-7000-8000-%012d', i), 'h', 'Master', "
                             "0, 0, 'Enqueued', 0 FROM c");
      // Rows are made wide, with a 64-character digest and a 2048-character last_error. The
      // dead-letter time is 5000 for every row, or 5000 + i so that each row has its own second.
      exec_sql(*repo, rows + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                             "idempotency_key, status, attempts, next_attempt_at, created_at, dead_lettered_at, "
                             "dead_letter_reason, retain_until, last_error) SELECT "
                             "printf('00000000-0000-7000-9000-%012d', i), printf('00000000-0000-7000-8000-%012d', i), "
                             "'/nonexistent/' || i, printf('%.64c', 'a'), 4096, 'k', 'DeadLetter', 24, 0, 0, " +
                          std::string(shape.one_second ? "5000" : "5000 + i") +
                          ", 'max_attempts', 7781000, printf('%.2048c', 'e') FROM c");
      DlListFilter f;
      f.limit = 5;
      // The cursor is the message with i = n / 2; for n = 400 that is the id ending in
      // 000000000200.
      if (shape.from_middle) {
        char middle[40];
        std::snprintf(middle, sizeof middle, "00000000-0000-7000-9000-%012d", n / 2);
        f.after_id = *Uuid::parse(middle);
      }
      // The log records each statement's sort count and VM steps while dl_list runs, and stops
      // before the checks so that they are not counted.
      testing::StatementLog log(*repo);
      auto page = repo->dl_list(f);
      log.stop();
      EXPECT_TRUE(page) << page.error().to_string();
      EXPECT_EQ(page ? page->size() : 0u, 5u);
      int64_t steps = 0;
      for (const auto& run : log.runs()) {
        // No statement may sort, so the listing's order must come from the way rows are read
        // rather than from sorting every match.
        EXPECT_EQ(run.sorts, 0) << run.sql;
        steps += run.vm_steps;
      }
      return steps;
    };
    // Ten times the backlog may cost at most half again the steps. For example, 1000 steps at 400
    // rows allows at most 1500 steps at 4000.
    const int small = 400;
    const int64_t small_steps = page_steps(small), large_steps = page_steps(10 * small);
    EXPECT_LE(large_steps, small_steps * 3 / 2) << "with " << small << " dead letters " << small_steps
                                                << " steps, with " << 10 * small << " " << large_steps;
  }
}

// enqueue takes the creation time, the recorded size and a place to return the archive path.
// Inspecting a Pending message or an unknown id gives an empty result, not an error.
TEST_F(DeadLetters, InspectReturnsDeadLettersOnly) {
  clock.set_wall({5000, 0});
  std::string payload;
  const Uuid id = enqueue(4000, 10, &payload);
  EXPECT_EQ(*repo->dl_inspect(id), std::nullopt);  // Pending
  make_dead(id, 4500, "rejected_by_server");
  auto row = repo->dl_inspect(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->id, id);
  EXPECT_EQ((*row)->payload_path, payload);
  EXPECT_EQ((*row)->payload_sha256, testing::digest_of(0xab));
  EXPECT_EQ((*row)->reason, "rejected_by_server");
  EXPECT_EQ((*row)->last_error, "rejected_by_server");
  EXPECT_EQ((*row)->dead_lettered_at, 4500);
  EXPECT_EQ((*row)->retain_until, 4500 + 7'776'000);
  EXPECT_EQ((*row)->created_at, 4000);
  EXPECT_EQ(*repo->dl_inspect(Uuid::new_v7()), std::nullopt);

  // A stored id that does not parse as a UUID makes the whole listing fail with "bad id: " instead
  // of the row being skipped.
  exec_sql(*repo, "UPDATE outbox_messages SET id = 'bad' WHERE id = '" + id.to_string() + "'");
  auto listed = repo->dl_list({});
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().to_string().find("bad id: "), std::string::npos);
}

TEST_F(DeadLetters, InspectReportsARowItCannotRead) {
  // dl_inspect looks a row up by the canonical text of a UUID, so a stored id that is not a
  // UUID is never found; what it finds can still hold a run id or digest that does not read.
  const Uuid id = insert_dead(100);
  exec_sql(*repo, "UPDATE outbox_messages SET id = 'not-a-uuid' WHERE id = '" + id.to_string() + "'");
  // The lookup of a corrupted id comes back empty rather than with an error.
  EXPECT_EQ(*repo->dl_inspect(id), std::nullopt);

  struct Case {
    std::string assignment;
    std::string error_start;
  };
  const Case cases[] = {
      {"run_id = 'zz'", "database error: bad run_id: "},
      {"payload_sha256 = 'abc'", "database error: expected 64 hex chars for sha256, got 3"},
  };
  // A run whose id is not a UUID, for the message to name.
  exec_sql(*repo,
           "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
           "VALUES ('zz', 'h', 'Master', 0, 0, 'Enqueued', 0)");
  // Each case corrupts a fresh dead letter. The error must be of the Database kind, and
  // rfind(prefix, 0) == 0 checks that the message starts with the expected text.
  for (const auto& c : cases) {
    const Uuid dead = insert_dead(200);
    exec_sql(*repo, "UPDATE outbox_messages SET " + c.assignment + " WHERE id = '" + dead.to_string() + "'");
    auto r = repo->dl_inspect(dead);
    ASSERT_FALSE(r) << c.assignment;
    EXPECT_TRUE(r.error().is<OutboxStoreError::Database>());
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
  }
}

// The clock reads 5000 when the dead letter is made and 6000 at replay. The message becomes due at
// the replay time, and its creation time (3990) is kept.
TEST_F(DeadLetters, ReplayMakesTheMessageDueAgain) {
  clock.set_wall({5000, 0});
  const Uuid id = insert_dead(4000);
  clock.set_wall({6000, 0});
  ASSERT_TRUE(repo->dl_replay(id));
  EXPECT_EQ(status_of(id), "Pending");
  EXPECT_EQ(column_int(id, "attempts"), 0);
  EXPECT_EQ(column_int(id, "next_attempt_at"), 6000);
  EXPECT_EQ(column_int(id, "created_at"), 3990);
  for (const char* col : {"last_error", "dead_letter_reason", "lease_owner"})
    EXPECT_EQ(column_text(id, col), std::nullopt) << col;
  for (const char* col : {"dead_lettered_at", "retain_until", "lease_expires_at"})
    EXPECT_EQ(column_int(id, col), std::nullopt) << col;
  // A claim right after the replay reports attempts 1, which shows the count started again from 0.
  auto c = repo->claim("o", Duration::from_secs(60));
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->attempts, 1u);

  // Not a dead letter any more (claimed, or delivered), and an unknown id: not found.
  const Uuid acked = enqueue(10);
  exec_sql(*repo, "UPDATE outbox_messages SET status = 'Acked', acked_at = 20 WHERE id = '" + acked.to_string() + "'");
  for (const Uuid& other : {id, acked, Uuid::new_v7()}) {
    auto r = repo->dl_replay(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "outbox message not found: " + other.to_string());
  }
}

// Discarding removes both the row and the archive file. A second discard of the same id reports
// NotFound.
TEST_F(DeadLetters, DiscardDeletesTheRowAndItsArchive) {
  std::string payload;
  const Uuid id = enqueue(100, 10, &payload);
  make_dead(id, 200);
  ASSERT_TRUE(repo->dl_discard(id));
  EXPECT_EQ(status_of(id), "(none)");
  EXPECT_FALSE(file_exists(payload));
  auto again = repo->dl_discard(id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<OutboxStoreError::NotFound>());

  // The archive is already gone: still succeeds.
  std::string gone;
  const Uuid id2 = enqueue(100, 10, &gone);
  make_dead(id2, 200);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  EXPECT_TRUE(repo->dl_discard(id2));
  EXPECT_EQ(status_of(id2), "(none)");
}

TEST_F(DeadLetters, DiscardNeverRemovesTheArchiveOfAReplayedMessage) {
  // The discard asks for the connection first and the replay right behind it, so the replay
  // runs at the earliest point the discard lets go of the connection.
  std::string payload;
  const Uuid id = enqueue(100, 10, &payload);
  make_dead(id, 200);
  // Taking a connection makes both operations queue. The waiting() counts confirm the discard is
  // queued first, and releasing the connection lets them proceed.
  std::optional<Lease> held(*repo->pool().acquire());
  std::optional<StoreResult<void>> discarded, replayed;
  std::thread discarder([&] { discarded = repo->dl_discard(id); });
  ASSERT_TRUE(test::eventually([&] { return repo->pool().waiting() == 1; }));
  std::thread replayer([&] { replayed = repo->dl_replay(id); });
  ASSERT_TRUE(test::eventually([&] { return repo->pool().waiting() == 2; }));
  held.reset();
  discarder.join();
  replayer.join();

  // Whatever the order, the row and its archive end up together: the message is Pending with its
  // file, or both are gone and the replay reports NotFound.
  ASSERT_TRUE(*discarded) << discarded->error().to_string();
  if (*replayed) {
    EXPECT_EQ(status_of(id), "Pending");
    EXPECT_TRUE(file_exists(payload)) << "replayed message lost its archive";
  } else {
    EXPECT_TRUE(replayed->error().is<OutboxStoreError::NotFound>());
    EXPECT_EQ(status_of(id), "(none)");
    EXPECT_FALSE(file_exists(payload));
  }
}

// SetUp records the archive's size as kContent.size(), then writes the archive with mode 0640 and
// dead-letters the message at 200.
class Export : public DeadLetters {
 protected:
  void SetUp() override {
    DeadLetters::SetUp();
    exports = dir.file("exports");
    ASSERT_EQ(::mkdir(exports.c_str(), 0700), 0);
    id = enqueue(100, kContent.size(), &payload);
    test::write_file(payload, kContent, 0640);
    make_dead(id, 200);
  }
  // Nothing of an export is left in the directory of exports in progress.
  void expect_no_partial() { EXPECT_EQ(test::list_dir(exports + "/.partial"), std::vector<std::string>{}); }

  // The explicit length of 22 keeps the embedded NUL and the " end" after it, which would be lost
  // if construction stopped at the NUL.
  const std::string kContent = std::string("\x1f\x8b archive bytes \0 end", 22);
  std::string exports;
  std::string payload;
  Uuid id;
};

// Destinations with "./", a doubled slash, or a name ending in ".partial" are all accepted. Each
// copy has the same bytes and the 0640 permission bits, and the message stays a dead letter.
TEST_F(Export, CopiesTheArchiveWithItsPermissionBits) {
  ASSERT_EQ(::mkdir((exports + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((exports + "/x").c_str(), 0700), 0);
  for (const std::string dst : {"report.tar.gz", "sub/./report", "./x//y.bin", "named.partial"}) {
    auto r = repo->dl_export(id, exports, dst);
    ASSERT_TRUE(r) << dst << ": " << r.error().to_string();
    const std::string target = exports + "/" + dst;
    EXPECT_EQ(read_file(target), kContent) << dst;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << dst;
  }
  expect_no_partial();
  EXPECT_EQ(status_of(id), "DeadLetter");
}

// An unknown id gives NotFound. A missing archive or a missing parent directory gives an ExportIo
// error, and the failed export leaves no file behind.
TEST_F(Export, ErrorsOfTheStore) {
  auto unknown = repo->dl_export(Uuid::new_v7(), exports, "a");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<OutboxStoreError::NotFound>());

  ASSERT_EQ(::unlink(payload.c_str()), 0);
  auto missing = repo->dl_export(id, exports, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "dead-letter export I/O failed: No such file or directory (os error 2)");
  EXPECT_FALSE(file_exists(exports + "/a"));

  auto no_dir = repo->dl_export(id, exports, "nowhere/a");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().is<OutboxStoreError::ExportIo>());
}

// The cases are listed in the order of kImpostors, so index i picks the impostor that replaces the
// archive. The size cases compare against the recorded 22 bytes: 23 with a "+" appended, 21 with
// the first byte dropped.
TEST_F(Export, OnlyTheStoredArchiveOfTheRecordedSizeIsCopied) {
  struct Case {
    std::string what;
    std::string error;
  };
  std::vector<Case> cases;
  for (const test::Impostor what : test::kImpostors) {
    cases.push_back({test::impostor_name(what), what == test::Impostor::Fifo
                                                    ? "not a regular file"
                                                    : "a symbolic link, not a regular file"});
  }
  cases.push_back({"a larger file", "23 bytes, not the recorded 22"});
  cases.push_back({"a smaller file", "21 bytes, not the recorded 22"});
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each round writes a fresh archive before changing it, and the unlink at the end leaves the
    // path free for the next round.
    test::write_file(payload, kContent, 0640);
    if (i < std::size(test::kImpostors)) test::replace_with_impostor(payload, test::kImpostors[i]);
    if (cases[i].what == "a larger file") test::write_file(payload, kContent + "+");
    if (cases[i].what == "a smaller file") test::write_file(payload, kContent.substr(1));
    const std::string dst = "copy" + std::to_string(i);
    auto r = repo->dl_export(id, exports, dst);
    ASSERT_FALSE(r) << cases[i].what;
    EXPECT_EQ(r.error().to_string(), "dead-letter export I/O failed: " + cases[i].error) << cases[i].what;
    EXPECT_FALSE(file_exists(exports + "/" + dst)) << cases[i].what;
    ::unlink(payload.c_str());
  }
}

// "out" is a link leading outside the directory of exports and "in" is a link to a directory
// inside it. Both are refused, since any link on the path is refused.
TEST_F(Export, DestinationStaysBeneathTheExportsDirectory) {
  test::TempDir outside;
  ASSERT_EQ(::mkdir((exports + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (exports + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((exports + "/real").c_str(), (exports + "/in").c_str()), 0);

  struct Case {
    std::string dst;
    std::string error;
  };
  const Case cases[] = {
      {"/tmp/abs", "destination must be a relative path"},
      {"", "destination must be a relative path"},
      {".", "destination names a directory"},
      {"./", "destination names a directory"},
      {"real/", "destination names a directory"},
      {"real/.", "destination names a directory"},
      {"../escape", "destination must not contain '..'"},
      {"real/../../escape", "destination must not contain '..'"},
      {".partial/file", "destination lies in the directory of exports in progress"},
      {"./.partial", "destination lies in the directory of exports in progress"},
      {"out/file", "destination passes through a symbolic link"},
      {"in/file", "destination passes through a symbolic link"},
  };
  // Both ResolveMode values must refuse every case with the same message, held in error().source.
  for (auto mode : {ResolveMode::Auto, ResolveMode::Walk}) {
    for (const auto& c : cases) {
      auto r = export_copy(payload, kContent.size(), exports, c.dst, mode);
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error().source, c.error) << c.dst << (mode == ResolveMode::Walk ? " (walk)" : "");
    }
  }
  // No refused export created anything, either outside or in the directory that "in" points to.
  EXPECT_TRUE(test::list_dir(outside.path()).empty());
  EXPECT_TRUE(test::list_dir(exports + "/real").empty());

  // Through the store, a refusal is an export I/O error.
  auto r = repo->dl_export(id, exports, "out/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "dead-letter export I/O failed: destination passes through a symbolic link");
}

// An existing file, a directory, a link to a file outside, and a dangling link are all kept. Each
// export fails with EEXIST and destination_exists set, and the dangling link's target is never
// created.
TEST_F(Export, WhatHasTheDestinationsNameIsNeverReplaced) {
  test::TempDir outside;
  const std::string victim = outside.write("victim", "keep");
  test::write_file(exports + "/file", "an earlier export");
  ASSERT_EQ(::mkdir((exports + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (exports + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/nothing").c_str(), (exports + "/dangling").c_str()), 0);
  for (const std::string dst : {"file", "dir", "link", "dangling"}) {
    auto r = repo->dl_export(id, exports, dst);
    ASSERT_FALSE(r) << dst;
    const auto* io = r.error().get_if<OutboxStoreError::ExportIo>();
    ASSERT_NE(io, nullptr) << dst;
    EXPECT_TRUE(io->destination_exists) << dst;
    EXPECT_EQ(r.error().to_string(), "dead-letter export I/O failed: File exists (os error 17)") << dst;
  }
  EXPECT_EQ(read_file(exports + "/file"), "an earlier export");
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat((exports + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(test::list_dir(exports + "/dir").empty());
  EXPECT_FALSE(file_exists(outside.file("nothing")));
  expect_no_partial();
}

// Only ".partial" inside the directory of exports is cleaned, so the finished export named
// "z.partial" must survive.
TEST_F(Export, OnlyWhatAnInterruptedExportLeftIsRemoved) {
  // A finished export whose name ends in ".partial", beside the name of the next export.
  ASSERT_TRUE(repo->dl_export(id, exports, "z.partial"));
  // Files left in the directory of exports in progress: one of an export that was interrupted,
  // and one that a running export holds locked.
  const std::string stale = exports + "/.partial/stale.partial";
  // No process holds this file, so the next export removes it.
  test::write_file(stale, std::string(4096, 'z'));
  const std::string live = exports + "/.partial/live.partial";
  test::write_file(live, "being written");
  // The exclusive flock stands for a running export; while it is held, the file must be left
  // alone.
  fs::UniqueFd holder(::open(live.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  auto r = repo->dl_export(id, exports, "z");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(exports + "/z"), kContent);
  EXPECT_EQ(read_file(exports + "/z.partial"), kContent);
  EXPECT_FALSE(file_exists(stale));
  EXPECT_EQ(read_file(live), "being written");

  // Once the export that held it has ended, its file goes too.
  holder.reset();
  ASSERT_TRUE(repo->dl_export(id, exports, "z2"));
  expect_no_partial();
}

// Both 1 MiB copies run at once, in 20 rounds with fresh names. Exactly one must succeed, the
// loser must report destination_exists, and the destination must hold the winner's bytes entirely,
// never a mix of the two.
TEST_F(Export, OfConcurrentExportsToOneDestinationExactlyOneWins) {
  // Two archives of the same size with different bytes, large enough for the copies to overlap.
  const std::string a = dir.write("a.bin", std::string(1 << 20, 'a'));
  const std::string b = dir.write("b.bin", std::string(1 << 20, 'b'));
  for (int round = 0; round < 20; ++round) {
    const std::string dst = "same" + std::to_string(round);
    Result<void, OutboxStoreError::ExportIo> ra, rb;
    std::thread ta([&] { ra = export_copy(a, 1 << 20, exports, dst); });
    std::thread tb([&] { rb = export_copy(b, 1 << 20, exports, dst); });
    ta.join();
    tb.join();
    ASSERT_NE(bool(ra), bool(rb)) << round;
    const auto& lost = ra ? rb : ra;
    EXPECT_TRUE(lost.error().destination_exists) << lost.error().source;
    EXPECT_EQ(read_file(exports + "/" + dst), read_file(ra ? a : b)) << round;
  }
  expect_no_partial();
}

}  // namespace
}  // namespace fw::outbox
