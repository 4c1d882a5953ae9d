#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/sha.hpp"
#include "config/config.hpp"
#include "outbox/migrations.hpp"
#include "outbox/sqlite_repo.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/process.hpp"

namespace fw::outbox {
namespace {

using test::TempDir;

TEST(OutboxDbPath, FollowsTheSpoolDirectorysParent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/lib/ferrowick/spool/", "/var/lib/ferrowick/state.db"},
      {"/var/lib/ferrowick/spool", "/var/lib/ferrowick/state.db"},
      {"/srv/x/spool//", "/srv/x/state.db"},
      {"/", "/var/lib/ferrowick/state.db"},
      {"", "/var/lib/ferrowick/state.db"},
      {"/spool", "/state.db"},
      {"spool", "state.db"},
      {"data/spool/", "data/state.db"},
  };
  for (const auto& [spool, db] : cases) EXPECT_EQ(outbox_db_path(spool), db) << "spool " << spool;
}

config::Config config_with_spool(const std::string& spool) {
  config::Config cfg;
  cfg.outbox.spool_dir = spool;
  return cfg;
}

struct MigrationRow {
  int64_t version;
  std::string description;
  int64_t success;
  std::string checksum;
  int64_t execution_time;
};

std::vector<MigrationRow> migration_rows(SqliteOutboxRepo& repo) {
  std::vector<MigrationRow> out;
  auto lease = repo.pool().acquire();
  EXPECT_TRUE(lease);
  auto st = lease->conn().prepare(
      "SELECT version, description, success, checksum, execution_time FROM schema_migrations ORDER BY version");
  EXPECT_TRUE(st);
  while (*st->step())
    out.push_back({st->column_int64(0), std::string(st->column_text(1)), st->column_int64(2), st->column_blob(3),
                   st->column_int64(4)});
  return out;
}

std::string hex_of(const std::string& bytes) {
  return to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(OpenOutbox, FirstStartAppliesEveryMigrationAndSecondStartNothing) {
  TempDir dir;
  const auto cfg = config_with_spool(dir.file("spool/"));
  {
    auto repo = open_outbox(cfg);
    ASSERT_TRUE(repo) << repo.error().to_string();
    auto* impl = repo->get();
    auto rows = migration_rows(*impl);
    ASSERT_EQ(rows.size(), 6u);
    const char* descriptions[] = {" outbox tables",        " ferrowick runs sent at", " ferrowick runs qoz rid",
                                  " outbox usage indexes", " outbox pending bytes",   " outbox dead letter list"};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(rows[i].version, static_cast<int64_t>(i + 1));
      EXPECT_EQ(rows[i].description, descriptions[i]);
      EXPECT_EQ(rows[i].success, 1);
      EXPECT_EQ(rows[i].checksum.size(), 48u);
      EXPECT_EQ(hex_of(rows[i].checksum), sha384_hex(embedded_migrations()[i].sql));
      EXPECT_GE(rows[i].execution_time, 0);
    }
    EXPECT_EQ(testing::query_text(*impl, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::query_int(*impl, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(testing::query_int(*impl, "PRAGMA busy_timeout"), 5000);
    // Both later columns exist.
    testing::exec_sql(*impl, "SELECT sent_at, qoz_rid FROM ferrowick_runs");
  }
  EXPECT_TRUE(test::file_exists(dir.file("state.db")));

  SqliteRepoOptions opts;
  auto again = SqliteOutboxRepo::open(dir.file("state.db"), opts);
  ASSERT_TRUE(again) << again.error().to_string();
  auto rows = migration_rows(**again);
  ASSERT_EQ(rows.size(), 6u);
}

TEST(OpenOutbox, IgnoresTheDbPathSetting) {
  TempDir dir;
  auto cfg = config_with_spool(dir.file("spool"));
  cfg.outbox.db_path = dir.file("elsewhere.db");
  ASSERT_TRUE(open_outbox(cfg));
  EXPECT_TRUE(test::file_exists(dir.file("state.db")));
  EXPECT_FALSE(test::file_exists(dir.file("elsewhere.db")));
}

TEST(OpenOutbox, RelativeSpoolGivesDatabaseInWorkingDirectory) {
  TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto repo = open_outbox(config_with_spool("spool"));
  EXPECT_EQ(::chdir(old), 0);
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_TRUE(test::file_exists(dir.file("state.db")));
}

TEST(OpenOutbox, FailuresCarryTheContext) {
  TempDir dir;
  ::mkdir(dir.file("garbage").c_str(), 0777);
  dir.write("garbage/state.db", std::string(4096, 'z'));
  struct Case {
    std::string spool;
    std::string db;
    std::string cause;
  };
  const Case cases[] = {
      {dir.file("missing/spool"), dir.file("missing/state.db"),
       "database error: unable to open database file: unable to open database file"},
      {dir.file("garbage/spool"), dir.file("garbage/state.db"),
       "database error: file is not a database: file is not a database"},
  };
  for (const auto& c : cases) {
    auto r = open_outbox(config_with_spool(c.spool));
    ASSERT_FALSE(r) << c.spool;
    EXPECT_EQ(r.error().to_string(), "opening outbox db at " + c.db + ": " + c.cause);
  }
  EXPECT_FALSE(test::file_exists(dir.file("missing")));
}

class RefusedDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = SqliteOutboxRepo::open(path);
    ASSERT_TRUE(r);
    repo = *r;
  }
  // Applies `sql` to the bookkeeping, then checks that a new open is refused with `message`
  // and changes nothing.
  void expect_refused(const std::string& sql, const std::string& message) {
    testing::exec_sql(*repo, sql);
    const auto before = migration_rows(*repo);
    auto again = open_outbox(config_with_spool(dir.file("spool")));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "opening outbox db at " + path + ": database error: " + message + ": " + message);
    const auto after = migration_rows(*repo);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].checksum, before[i].checksum);
  }
  TempDir dir;
  std::string path = dir.file("state.db");
  std::shared_ptr<SqliteOutboxRepo> repo;
};

TEST_F(RefusedDatabase, UnknownRecordedVersion) {
  expect_refused(
      "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (7, ' later', TRUE, zeroblob(48), 1)",
      "migration 7 was previously applied but is missing in the resolved migrations");
}

TEST_F(RefusedDatabase, ModifiedChecksum) {
  expect_refused("UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 2",
                 "migration 2 was previously applied but has been modified");
}

TEST_F(RefusedDatabase, PartiallyAppliedMigration) {
  expect_refused("UPDATE schema_migrations SET success = FALSE WHERE version IN (2, 3)",
                 "migration 2 is partially applied; fix and remove row from `schema_migrations` table");
}

// A second store on a database that another one holds open reads through that one's log: in a
// directory whose name must be escaped when the log is read without writing to it.
TEST(OpenOutbox, SecondOpenerReadsTheLiveLogOfTheFirst) {
  TempDir dir;
  ::mkdir(dir.file("a?b#c%d").c_str(), 0777);
  const std::string path = dir.file("a?b#c%d/state.db");
  auto first = SqliteOutboxRepo::open(path);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(test::file_exists(path + "-wal"));
  ASSERT_TRUE(test::file_exists(path + "-shm"));
  {
    auto second = SqliteOutboxRepo::open(path);
    ASSERT_TRUE(second) << second.error().to_string();
  }
  testing::exec_sql(**first,
                    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                    "VALUES (7, ' later', TRUE, zeroblob(48), 1)");
  auto refused = SqliteOutboxRepo::open(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "database error: migration 7 was previously applied but is missing in the resolved migrations");
}

// Another store that closes as the last one while this one starts would fold the log in and
// remove it with its index between the look at them and the check: the check keeps both in place
// until it is done.
TEST(OpenOutbox, AnotherStoreClosingDuringTheStartIsNoFailure) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  auto first = SqliteOutboxRepo::open(path);
  ASSERT_TRUE(first) << first.error().to_string();
  std::shared_ptr<SqliteOutboxRepo> other = std::move(*first);
  ASSERT_TRUE(test::file_exists(path + "-shm"));
  int looks = 0;
  bool kept = false;
  testing::set_check_hook([&] {
    ++looks;
    other.reset();
    kept = test::file_exists(path + "-wal") && test::file_exists(path + "-shm");
  });
  auto second = SqliteOutboxRepo::open(path);
  testing::set_check_hook({});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(kept);
}

// A process that has just opened the database is the first to attach to the log's index: it
// cuts the index short and rebuilds it a moment later. The check reads an index cut short as one
// that does not describe the log, and lets SQLite rebuild it too (one cut after that look is
// told to be recovered, and the check tries again).
TEST(OpenOutbox, AnotherProcessRebuildingTheLogsIndexIsNoFailure) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  ASSERT_TRUE(SqliteOutboxRepo::open(path));
  {
    // A row in a log that its writer left behind, with the log's index.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h,
                           "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                           "status, created_at) VALUES ('r', 'h', 'Master', 1, 2, 'Failed', 3)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(h);
  }
  ASSERT_TRUE(test::file_exists(path + "-shm"));
  // The opener stands still between the two steps, as SQLite's unix file layer takes them: a
  // read lock on the byte that marks the index in use, and the index cut to three bytes.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t opener = ::fork();
  if (opener == 0) {
    ::close(done[1]);
    const int fd = ::open((path + "-shm").c_str(), O_RDWR);
    struct flock in_use {};
    in_use.l_type = F_RDLCK;
    in_use.l_whence = SEEK_SET;
    in_use.l_start = 128;
    in_use.l_len = 1;
    const bool attached = fd >= 0 && ::fcntl(fd, F_SETLK, &in_use) == 0 && ::ftruncate(fd, 3) == 0;
    if (!attached || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    char c;
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  int tries = 0;
  testing::set_check_hook([&] {
    // The opener ends after the first try.
    if (++tries == 2) {
      ::close(done[1]);
      ::waitpid(opener, nullptr, 0);
    }
  });
  auto second = SqliteOutboxRepo::open(path);
  testing::set_check_hook({});
  if (tries < 2) {
    ::close(done[1]);
    ::waitpid(opener, nullptr, 0);
  }
  ::close(ready[0]);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(testing::query_int(**second, "SELECT COUNT(*) FROM ferrowick_runs"), 1);
}

// Without a log the check opens the database for writing; closed, that connection removes the
// log it made, as the last one to close does.
TEST(CheckExistingDatabase, LeavesNoLogBesideADatabaseClosedCleanly) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  ASSERT_TRUE(SqliteOutboxRepo::open(path));
  ASSERT_FALSE(test::file_exists(path + "-wal"));
  ASSERT_TRUE(check_existing_database(ConnectionSettings{path}, embedded_migrations()));
  EXPECT_FALSE(test::file_exists(path + "-wal"));
  EXPECT_FALSE(test::file_exists(path + "-shm"));
}

// Released, the check's lock takes none of this process's connections' locks with it: another
// process that opens and closes the database (here the sqlite3 shell) still finds the store's
// connection there, and leaves the log it reads through.
TEST(CheckExistingDatabase, ReleasingItsLockKeepsTheLocksOfTheStoresConnection) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  auto first = SqliteOutboxRepo::open(path);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(SqliteOutboxRepo::open(path));
  const test::ProcessResult r = test::run_command({"sqlite3", path, "SELECT count(*) FROM sqlite_master"});
  ASSERT_TRUE(r.exited && r.status == 0) << test::describe(r);
  EXPECT_TRUE(test::file_exists(path + "-wal"));
  EXPECT_EQ(testing::query_int(**first, "SELECT COUNT(*) FROM schema_migrations"), 6);
}

TEST(Migrations, FailedMigrationIsRolledBackAndRetriedNextTime) {
  TempDir dir;
  auto pool = Pool::open(ConnectionSettings{dir.file("m.db")});
  ASSERT_TRUE(pool);
  const Migration broken[] = {
      {1, " one", "CREATE TABLE a (x INTEGER);"},
      {2, " two", "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
  };
  auto r = run_migrations(**pool, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "while executing migration 2: no such table: nowhere");
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->conn().exec("SELECT * FROM b"));  // rolled back
    EXPECT_TRUE(lease->conn().exec("SELECT * FROM a"));
    auto st = lease->conn().prepare("SELECT COUNT(*) FROM schema_migrations");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 1);
  }
  const Migration fixed[] = {
      {1, " one", "CREATE TABLE a (x INTEGER);"},
      {2, " two", "CREATE TABLE b (x INTEGER);"},
  };
  ASSERT_TRUE(run_migrations(**pool, fixed));
  auto lease = (*pool)->acquire();
  EXPECT_TRUE(lease->conn().exec("SELECT * FROM b"));
}

TEST(Migrations, VersionOneDatabaseKeepsItsRowsThroughLaterMigrations) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    auto pool = Pool::open(ConnectionSettings{path});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(run_migrations(**pool, embedded_migrations().first(1)));
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease->conn().exec(
        "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
        "VALUES ('r1', 'h', 'Master', 1, 2, 'Failed', 3)"));
  }
  auto repo = SqliteOutboxRepo::open(path);
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(testing::query_int(**repo, "SELECT COUNT(*) FROM ferrowick_runs WHERE sent_at IS NULL AND "
                                       "qoz_rid IS NULL AND id = 'r1'"),
            1);
  EXPECT_EQ(migration_rows(**repo).size(), 6u);
}

// A database that already holds waiting reports starts the kept waiting bytes at their sum.
TEST(Migrations, TheKeptPendingBytesStartAtTheWaitingReportsOfAnOlderDatabase) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    auto pool = Pool::open(ConnectionSettings{path});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(run_migrations(**pool, embedded_migrations().first(4)));
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease->conn().exec(
        "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
        "VALUES ('r1', 'h', 'Master', 1, 2, 'Enqueued', 3)"));
    for (const char* row : {"('m1', 'Pending', 100)", "('m2', 'Pending', 20)", "('m3', 'DeadLetter', 4000)",
                            "('m4', 'InFlight', 500)"})
      ASSERT_TRUE(lease->conn().exec(
          std::string("INSERT INTO outbox_messages (id, status, payload_size, run_id, payload_path, payload_sha256, "
                      "idempotency_key, next_attempt_at, created_at) SELECT column1, column2, column3, 'r1', 'p', "
                      "'s', 'k', 0, 0 FROM (VALUES ") + row + ")"));
  }
  auto repo = SqliteOutboxRepo::open(path);
  ASSERT_TRUE(repo) << repo.error().to_string();
  EXPECT_EQ(testing::query_int(**repo, "SELECT bytes FROM outbox_pending_bytes WHERE id = 0"), 120);
}

}  // namespace
}  // namespace fw::outbox
