#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "outbox/export_copy.hpp"
#include "outbox/support/outbox_fixture.hpp"

namespace fw::outbox {
namespace {

using testing::OutboxTest;
using testing::exec_sql;
using test::file_exists;
using testing::query_int;
using test::read_file;

class DeadLetters : public OutboxTest {
 protected:
  // A dead letter at `at`, inserted directly; `reason` may be absent.
  Uuid insert_dead(int64_t at, std::optional<std::string> reason = "max_attempts") {
    const Uuid id = enqueue(at - 10);
    const std::string r = reason ? "'" + *reason + "'" : "NULL";
    exec_sql(*repo, "UPDATE outbox_messages SET status = 'DeadLetter', attempts = 3, dead_lettered_at = " +
                        std::to_string(at) + ", retain_until = " + std::to_string(at + 7'776'000) +
                        ", dead_letter_reason = " + r + ", last_error = " + r + " WHERE id = '" + id.to_string() +
                        "'");
    return id;
  }
  std::vector<Uuid> ids_of(const std::vector<DeadLetterRow>& rows) {
    std::vector<Uuid> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  std::vector<Uuid> list(uint32_t limit, std::optional<Uuid> after = std::nullopt) {
    DlListFilter f;
    f.limit = limit;
    f.after_id = after;
    auto r = repo->dl_list(f);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? ids_of(*r) : std::vector<Uuid>{};
  }
};

TEST_F(DeadLetters, ListIsNewestFirstAndLimited) {
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(insert_dead(100 + i));
  EXPECT_EQ(list(3), (std::vector<Uuid>{ids[4], ids[3], ids[2]}));
  EXPECT_EQ(list(0).size(), 5u);
}

TEST_F(DeadLetters, LimitZeroMeansOneHundred) {
  for (int i = 0; i < 101; ++i) insert_dead(1000 + i);
  EXPECT_EQ(list(0).size(), 100u);
  EXPECT_EQ(list(500).size(), 101u);
}

TEST_F(DeadLetters, PagingContinuesStrictlyAfterTheCursorRow) {
  const Uuid at50 = insert_dead(50), at40 = insert_dead(40), at30 = insert_dead(30);
  EXPECT_EQ(list(2), (std::vector<Uuid>{at50, at40}));
  EXPECT_EQ(list(2, at40), (std::vector<Uuid>{at30}));
  EXPECT_EQ(list(2, at30), std::vector<Uuid>{});
}

TEST_F(DeadLetters, PagingNeverSkipsRowsSharingTheCursorsSecond) {
  std::vector<Uuid> all;
  all.push_back(insert_dead(90));
  for (int i = 0; i < 5; ++i) all.push_back(insert_dead(100));
  all.push_back(insert_dead(110));
  std::vector<Uuid> seen;
  std::optional<Uuid> after;
  for (int page = 0; page < 10; ++page) {
    auto ids = list(2, after);
    if (ids.empty()) break;
    seen.insert(seen.end(), ids.begin(), ids.end());
    after = ids.back();
  }
  // Every row exactly once, newest first; within one second the larger id first.
  std::vector<Uuid> same_second(all.begin() + 1, all.begin() + 6);
  std::sort(same_second.begin(), same_second.end(), [](const Uuid& a, const Uuid& b) { return a > b; });
  std::vector<Uuid> expected{all[6]};
  expected.insert(expected.end(), same_second.begin(), same_second.end());
  expected.push_back(all[0]);
  EXPECT_EQ(seen, expected);
}

TEST_F(DeadLetters, CursorThatIsNoDeadLetterGivesTheFirstPage) {
  const Uuid a = insert_dead(20), b = insert_dead(10);
  const Uuid pending = enqueue(5);
  EXPECT_EQ(list(10, Uuid::new_v7()), (std::vector<Uuid>{a, b}));
  EXPECT_EQ(list(10, pending), (std::vector<Uuid>{a, b}));
}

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
  auto rows = repo->dl_list({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().reason, "unknown");
}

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
  for (const auto& c : cases) {
    const Uuid dead = insert_dead(200);
    exec_sql(*repo, "UPDATE outbox_messages SET " + c.assignment + " WHERE id = '" + dead.to_string() + "'");
    auto r = repo->dl_inspect(dead);
    ASSERT_FALSE(r) << c.assignment;
    EXPECT_TRUE(r.error().is<OutboxStoreError::Database>());
    EXPECT_EQ(r.error().to_string().rfind(c.error_start, 0), 0u) << r.error().to_string();
  }
}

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
  std::optional<Lease> held(*repo->pool().acquire());
  std::optional<StoreResult<void>> discarded, replayed;
  std::thread discarder([&] { discarded = repo->dl_discard(id); });
  ASSERT_TRUE(test::eventually([&] { return repo->pool().waiting() == 1; }));
  std::thread replayer([&] { replayed = repo->dl_replay(id); });
  ASSERT_TRUE(test::eventually([&] { return repo->pool().waiting() == 2; }));
  held.reset();
  discarder.join();
  replayer.join();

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

class Export : public DeadLetters {
 protected:
  void SetUp() override {
    DeadLetters::SetUp();
    exports = dir.file("exports");
    ASSERT_EQ(::mkdir(exports.c_str(), 0700), 0);
    id = enqueue(100, 0, &payload);
    std::ofstream(payload, std::ios::binary) << std::string("\x1f\x8b archive bytes \0 end", 22);
    ASSERT_EQ(::chmod(payload.c_str(), 0640), 0);
    make_dead(id, 200);
  }
  std::string exports;
  std::string payload;
  Uuid id;
};

TEST_F(Export, CopiesTheArchiveWithItsPermissionBits) {
  ASSERT_EQ(::mkdir((exports + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((exports + "/x").c_str(), 0700), 0);
  for (const std::string dst : {"report.tar.gz", "sub/./report", "./x//y.bin"}) {
    auto r = repo->dl_export(id, exports, dst);
    ASSERT_TRUE(r) << dst << ": " << r.error().to_string();
    const std::string target = exports + "/" + dst;
    EXPECT_EQ(read_file(target), read_file(payload)) << dst;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << dst;
    EXPECT_FALSE(file_exists(target + ".partial")) << dst;
  }
  EXPECT_EQ(status_of(id), "DeadLetter");
}

TEST_F(Export, ErrorsOfTheStore) {
  auto unknown = repo->dl_export(Uuid::new_v7(), exports, "a");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<OutboxStoreError::NotFound>());

  ASSERT_EQ(::unlink(payload.c_str()), 0);
  auto missing = repo->dl_export(id, exports, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "dead-letter export I/O failed: No such file or directory (os error 2)");
  EXPECT_FALSE(file_exists(exports + "/a.partial"));

  auto no_dir = repo->dl_export(id, exports, "nowhere/a");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().is<OutboxStoreError::ExportIo>());
}

TEST_F(Export, AFailedExportRemovesItsPartialFile) {
  // The copy succeeds and the rename fails: a directory occupies the destination's name.
  ASSERT_EQ(::mkdir((exports + "/taken").c_str(), 0700), 0);
  auto r = repo->dl_export(id, exports, "taken");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "dead-letter export I/O failed: Is a directory (os error 21)");
  EXPECT_FALSE(file_exists(exports + "/taken.partial"));

  // Nothing left behind blocks the next attempt.
  ASSERT_EQ(::rmdir((exports + "/taken").c_str()), 0);
  ASSERT_TRUE(repo->dl_export(id, exports, "taken"));
  EXPECT_EQ(read_file(exports + "/taken"), read_file(payload));
}

TEST_F(Export, DestinationStaysBeneathTheExportsDirectory) {
  test::TempDir outside;
  ASSERT_EQ(::mkdir((exports + "/real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (exports + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((exports + "/real").c_str(), (exports + "/in").c_str()), 0);
  // A partial file that already exists, and one that is a link to a file outside.
  const std::string victim = outside.write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (exports + "/linked.partial").c_str()), 0);

  struct Case {
    std::string dst;
    std::string error;
  };
  const Case cases[] = {
      {"/tmp/abs", "destination must be a relative path"},
      {"", "destination must be a relative path"},
      {"./", "destination names no file"},
      {"../escape", "destination must not contain '..'"},
      {"real/../../escape", "destination must not contain '..'"},
      {"out/file", "destination passes through a symbolic link"},
      {"in/file", "destination passes through a symbolic link"},
      {"linked", "File exists (os error 17)"},
  };
  for (auto mode : {ResolveMode::Auto, ResolveMode::Walk}) {
    for (const auto& c : cases) {
      auto r = export_copy(payload, exports, c.dst, mode);
      ASSERT_FALSE(r) << c.dst;
      EXPECT_EQ(r.error(), c.error) << c.dst << (mode == ResolveMode::Walk ? " (walk)" : "");
    }
  }
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(file_exists(outside.file("file")));

  // Through the store, a refusal is an export I/O error.
  auto r = repo->dl_export(id, exports, "out/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "dead-letter export I/O failed: destination passes through a symbolic link");

  // A link at the destination itself is replaced, its target left alone.
  ASSERT_EQ(::symlink(victim.c_str(), (exports + "/dest").c_str()), 0);
  ASSERT_TRUE(export_copy(payload, exports, "dest", ResolveMode::Walk));
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat((exports + "/dest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Export, APartialLeftByAnEndedAttemptIsReplaced) {
  // A crash in the middle of an earlier export left more bytes than the archive has.
  const std::string stale = exports + "/report.tar.gz.partial";
  std::ofstream(stale, std::ios::binary) << std::string(4096, 'z');
  ASSERT_EQ(::chmod(stale.c_str(), 0666), 0);

  auto r = repo->dl_export(id, exports, "report.tar.gz");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_file(exports + "/report.tar.gz"), read_file(payload));
  struct stat st {};
  ASSERT_EQ(::stat((exports + "/report.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(file_exists(stale));
}

TEST_F(Export, APartialThatIsNotAnEndedAttemptIsLeftAlone) {
  // An export in progress holds a lock on its partial file for as long as it runs.
  const std::string live = exports + "/live.partial";
  std::ofstream(live) << "being written";
  fs::UniqueFd holder(::open(live.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  // A second name for a file elsewhere, and a FIFO: neither is a file an export left behind.
  test::TempDir elsewhere;
  const std::string other = elsewhere.write("other", "not an export");
  if (::link(other.c_str(), (exports + "/linked.partial").c_str()) != 0) {
    // Another file system: a second name inside the exports directory instead.
    std::ofstream(exports + "/second") << "not an export";
    ASSERT_EQ(::link((exports + "/second").c_str(), (exports + "/linked.partial").c_str()), 0);
  }
  ASSERT_EQ(::mkfifo((exports + "/fifo.partial").c_str(), 0600), 0);

  const std::pair<std::string, std::string> cases[] = {
      {"live", "another export to this destination is in progress"},
      {"linked", "File exists (os error 17)"},
      {"fifo", "File exists (os error 17)"},
  };
  for (const auto& [dst, error] : cases) {
    auto r = export_copy(payload, exports, dst);
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(r.error(), error) << dst;
    EXPECT_FALSE(file_exists(exports + "/" + dst)) << dst;
  }
  EXPECT_EQ(read_file(live), "being written");
  EXPECT_EQ(read_file(exports + "/linked.partial"), "not an export");

  // Once the export that held it has ended, the same file is taken over.
  holder.reset();
  ASSERT_TRUE(export_copy(payload, exports, "live"));
  EXPECT_EQ(read_file(exports + "/live"), read_file(payload));
  EXPECT_FALSE(file_exists(live));
}

TEST_F(Export, ConcurrentExportsToOneDestinationNeverMixTheirFiles) {
  // Two archives of the same size with different bytes, large enough for the copies to overlap.
  const std::string a = dir.write("a.bin", std::string(1 << 20, 'a'));
  const std::string b = dir.write("b.bin", std::string(1 << 20, 'b'));
  const std::string want_a = read_file(a), want_b = read_file(b);
  for (int round = 0; round < 20; ++round) {
    const std::string dst = "same" + std::to_string(round);
    Result<void, std::string> ra, rb;
    std::thread ta([&] { ra = export_copy(a, exports, dst); });
    std::thread tb([&] { rb = export_copy(b, exports, dst); });
    ta.join();
    tb.join();
    for (const auto* r : {&ra, &rb}) {
      if (!*r) {
        EXPECT_EQ(r->error(), "another export to this destination is in progress");
      }
    }
    ASSERT_TRUE(ra || rb) << round;
    const std::string got = read_file(exports + "/" + dst);
    EXPECT_TRUE(got == want_a || got == want_b) << round;
    EXPECT_FALSE(file_exists(exports + "/" + dst + ".partial")) << round;
  }
}

}  // namespace
}  // namespace fw::outbox
