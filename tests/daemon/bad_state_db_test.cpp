// A state.db that is damaged, belongs to another program or to a later release: `run --once` and
// `run` end with status 1 and one line under "opening outbox db at {path}", and leave the file
// (and a journal beside it) exactly as it was.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace fw::test {
namespace {

namespace stdfs = std::filesystem;

// Runs `sql` on the database at `path`. With `keep_wal`, the connection is closed without
// folding its write-ahead log into the file, as after a crash of the program that wrote it.
void exec_sql(const std::string& path, const std::string& sql, bool keep_wal = false) {
  sqlite3* db = nullptr;
  // An ASSERT here returns from this void helper only; callers see it through HasFatalFailure.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // EXPECT rather than ASSERT, so a failing statement still reaches the free and the close below.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  sqlite3_free(err);
  // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE stops the last close from checkpointing, so the -wal file
  // stays beside the database; it matters only when the SQL has switched the journal to WAL.
  if (keep_wal) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// An outbox database made by this program, closed cleanly (no journal beside it).
void make_outbox(const std::string& path) {
  // Opening through the program's own repository gives the migrated schema that the refusal cases
  // then alter; the handle goes out of scope at once.
  auto repo = outbox::SqliteOutboxRepo::open(path);
  ASSERT_TRUE(repo) << repo.error().to_string();
}

std::string random_bytes(size_t n) {
  // The fixed seed makes every call return the same bytes, so a failing case reproduces run after
  // run.
  std::mt19937 gen(13);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Case {
  std::string name;
  // Makes state.db at the path given.
  std::function<void(const std::string&)> make;
  // The error after "opening outbox db at {path}: database error: ", shown once.
  std::string cause;
};

// Records a version 7 with a zeroed checksum, a migration the binary cannot resolve; a fresh
// outbox holds six successful migrations.
const std::string kRecordFourth =
    "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
    "VALUES (7, ' later', TRUE, zeroblob(48), 1)";

std::vector<Case> cases() {
  return {
      {"truncated to 60 bytes",
       [](const std::string& p) {
         make_outbox(p);
         // 60 bytes cuts into SQLite's 100-byte header.
         stdfs::resize_file(p, 60);
       },
       "database disk image is malformed"},
      {"truncated in the middle of a page",
       [](const std::string& p) {
         make_outbox(p);
         // With 4096-byte pages this keeps three whole pages and 1500 bytes of a fourth.
         stdfs::resize_file(p, 4096 * 3 + 1500);
       },
       "database disk image is malformed"},
      {"random bytes", [](const std::string& p) { write_file(p, random_bytes(16384)); },
       "file is not a database"},
      {"random pages behind a valid header",
       [](const std::string& p) {
         make_outbox(p);
         // The first 100 bytes are SQLite's header, so the file is still recognised as a database
         // and the damage shows only once pages are read.
         const std::string header = read_file(p).substr(0, 100);
         write_file(p, header + random_bytes(stdfs::file_size(p) - 100));
       },
       "database disk image is malformed"},
      {"tables of another program",
       [](const std::string& p) {
         // No schema_migrations table, so the message names the tables it did find.
         exec_sql(p, "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO users VALUES (1, 'a');");
       },
       "not an outbox database: it holds tables (users) but no table schema_migrations"},
      {"tables of another program, with a write-ahead log not yet folded in",
       [](const std::string& p) {
         // The view v is listed beside users, and because the log is kept on close, both are
         // visible only by reading the -wal file.
         exec_sql(p,
                  "PRAGMA journal_mode = WAL; CREATE TABLE users (id INTEGER PRIMARY KEY); "
                  "CREATE VIEW v AS SELECT 1; INSERT INTO users VALUES (1);",
                  true);
       },
       "not an outbox database: it holds tables (users, v) but no table schema_migrations"},
      {"a table named like ours with other columns",
       [](const std::string& p) { exec_sql(p, "CREATE TABLE ferrowick_runs (a, b); INSERT INTO ferrowick_runs VALUES (1, 2);"); },
       "not an outbox database: it holds tables (ferrowick_runs) but no table schema_migrations"},
      {"migration bookkeeping of another program",
       [](const std::string& p) {
         // A schema_migrations table of another shape: the check fails on the missing description
         // column.
         exec_sql(p, "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY); INSERT INTO schema_migrations "
                     "VALUES ('20240101');");
       },
       "not an outbox database: its table schema_migrations has no column description"},
      {"a migration of a later release",
       [](const std::string& p) {
         make_outbox(p);
         exec_sql(p, kRecordFourth);
       },
       "migration 7 was previously applied but is missing in the resolved migrations"},
      {"a migration of a later release, in a write-ahead log not yet folded in",
       [](const std::string& p) {
         make_outbox(p);
         exec_sql(p, "PRAGMA journal_mode = WAL; " + kRecordFourth, true);
       },
       "migration 7 was previously applied but is missing in the resolved migrations"},
      {"a modified migration",
       [](const std::string& p) {
         make_outbox(p);
         // A zeroed checksum on version 2 no longer matches the migration the binary carries.
         exec_sql(p, "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 2");
       },
       "migration 2 was previously applied but has been modified"},
      {"a partially applied migration",
       [](const std::string& p) {
         make_outbox(p);
         // success FALSE marks version 3 as not finished.
         exec_sql(p, "UPDATE schema_migrations SET success = FALSE WHERE version = 3");
       },
       "migration 3 is partially applied; fix and remove row from `schema_migrations` table"},
  };
}

class BadStateDb : public ::testing::Test {
 protected:
  BadStateDb() {
    // The plugin writes a.json into the directory given as its first argument; python_bin being
    // /bin/sh runs it as a shell script.
    write_file(dir_ + "/scripts/a.py", "#!/bin/sh\necho '{}' > \"$1/a.json\"\n", 0755);
    // All paths point into the temporary directory, and the sender and metrics are disabled, so a
    // start needs nothing outside it.
    std::ofstream(dir_ + "/config.toml") << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\n"
                                         << "final_dir = \"" << dir_ << "/work/final\"\n"
                                         << "[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n"
                                         << "[plugins]\nscripts_dir = \"" << dir_ << "/scripts\"\n"
                                         << "python_bin = \"/bin/sh\"\n[sender]\nkind = \"disabled\"\n"
                                         << "[operator]\nsocket_path = \"" << dir_ << "/control.sock\"\n"
                                         << "[metrics]\nenabled = false\n[logging]\nformat = \"text\"\n";
  }

  // Removes every file of the database and makes it anew.
  void remake(const Case& c) {
    // Each entry of database_files is a name with its sum; removing every one clears state.db and
    // any journal left by the previous case before the next is made.
    for (const auto& [name, sum] : database_files(dir_)) stdfs::remove(dir_ + "/" + name);
    c.make(db_);
  }

  void expect_refused(const Case& c, const std::vector<std::string>& command) {
    remake(c);
    // A fatal assertion inside make leaves a half-made file, so the case stops before the binary
    // runs on it.
    if (HasFatalFailure()) return;
    // Taken after making and before running; any changed sum, new journal or removed file makes
    // the later comparison fail.
    const auto before = database_files(dir_);
    SpawnOptions opts;
    // Without inheriting, the child sees only these three variables, so the runner's own
    // environment cannot change the outcome.
    opts.inherit_env = false;
    opts.env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    std::vector<std::string> args = {"--config", dir_ + "/config.toml"};
    args.insert(args.end(), command.begin(), command.end());
    const ProcessResult r = ferrowick(args, opts);
    // Both parts are needed: exited rules out death by a signal, and the status must then be
    // exactly 1.
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    // Only the last stderr line is compared, so earlier log lines may vary.
    EXPECT_EQ(last_line(r.err), "ferrowick: opening outbox db at " + db_ + ": database error: " + c.cause + ": " +
                                    c.cause);
    EXPECT_EQ(database_files(dir_), before);
  }

  TempDir tmp_;
  // dir_ and db_ are initialised in declaration order, after tmp_, whose path they read.
  const std::string dir_ = tmp_.path();
  const std::string db_ = dir_ + "/state.db";
};

TEST_F(BadStateDb, RunOnceRefusesAndLeavesTheFileAsItWas) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_refused(c, {"run", "--once"});
  }
}

TEST_F(BadStateDb, DryRunRefusesAndLeavesTheFileAsItWas) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Even with --dry-run the database is refused rather than migrated.
    expect_refused(c, {"run", "--once", "--dry-run"});
  }
}

TEST_F(BadStateDb, DaemonRefusesAndLeavesTheFileAsItWas) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expect_refused(c, {"run"});
  }
}

// What may be opened is opened: an empty file, a database without tables, and an outbox whose
// last writer ended before folding its write-ahead log in (the row in the log is kept).
TEST_F(BadStateDb, OpensAnEmptyFileAnEmptyDatabaseAndAnUnfoldedLog) {
  struct Openable {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string runs;  // rows of ferrowick_runs afterwards
  };
  const Openable openable[] = {
      {"an empty file", [](const std::string& p) { write_file(p, ""); }, "0"},
      {"a database without tables", [](const std::string& p) { exec_sql(p, "PRAGMA user_version = 7; VACUUM;"); },
       "0"},
      {"an outbox with a log not yet folded in",
       [](const std::string& p) {
         make_outbox(p);
         exec_sql(p,
                  "PRAGMA journal_mode = WAL; INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, "
                  "period_start, period_end, status, created_at) VALUES ('r', 'h', 'Master', 1, 2, 'Failed', 3)",
                  true);
       },
       "1"},
  };
  for (const Openable& c : openable) {
    SCOPED_TRACE(c.name);
    // The empty cause is never read; the wrapper only lets remake clear and make the file.
    remake(Case{c.name, c.make, ""});
    ASSERT_TRUE(stdfs::exists(db_));
    const ProcessResult r = ferrowick({"--config", dir_ + "/config.toml", "run", "--once", "--dry-run"},
                                      SpawnOptions{{"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"}, true, false, ""});
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    // Each openable input ends with six successful migrations, so the binary migrates it in place.
    EXPECT_EQ(query(db_, "SELECT COUNT(*) FROM schema_migrations WHERE success"),
              (std::vector<std::vector<std::string>>{{"6"}}));
    // For the unfolded log the count is 1: the row written only to the -wal file survives the
    // open.
    EXPECT_EQ(query(db_, "SELECT COUNT(*) FROM ferrowick_runs"), (std::vector<std::vector<std::string>>{{c.runs}}));
  }
}

}  // namespace
}  // namespace fw::test
