// The one-shot run against a real outbox in a temporary directory, with /bin/sh plugins.
#include "daemon/run_once.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "collect/support/log_capture.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/sql.hpp"

namespace fw::daemon {
namespace {

namespace stdfs = std::filesystem;

using test::query;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The configuration is built in code, with every path under one temporary directory. TMPDIR is
// pointed at dir_/tmp for the length of each test, so the tests can inspect where dry-run archives
// go.
class RunOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.builder.preliminary_dir = dir_.file("var/work/preliminary");
    cfg_.builder.final_dir = dir_.file("var/work/final");
    cfg_.outbox.spool_dir = dir_.file("var/spool/");
    cfg_.plugins.scripts_dir = dir_.file("scripts");
    cfg_.plugins.python_bin = "/bin/sh";
    stdfs::create_directories(cfg_.plugins.scripts_dir);
    stdfs::create_directories(dir_.file("var"));  // the database's directory must exist
    host_.host_uuid = *Uuid::parse("9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    stdfs::create_directories(dir_.file("tmp"));
    // ScopedEnv sits in an optional so TearDown can restore TMPDIR explicitly, by resetting it, at
    // the end of each test.
    tmpdir_.emplace("TMPDIR", dir_.file("tmp"));
  }
  void TearDown() override { tmpdir_.reset(); }

  // The body is wrapped with a /bin/sh shebang and a trailing newline, and the file is made
  // executable.
  void plugin(const std::string& file, const std::string& body) {
    write_file(cfg_.plugins.scripts_dir + "/" + file, "#!/bin/sh\n" + body + "\n", 0755);
  }
  // The database sits in the parent of spool_dir. Here "var/spool/" gives var/state.db, and in the
  // last test "blocker/spool" gives blocker/state.db.
  std::string db() const { return dir_.file("var/state.db"); }
  // Counts rows by fetching them all. The table name is pasted into the SQL text, so pass only
  // fixed table names.
  size_t count(const std::string& table) { return query(db(), "SELECT * FROM " + table).size(); }

  TempDir dir_;
  config::Config cfg_;
  config::HostIdentity host_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(RunOnce, EnqueuesOneRunAndOnePendingMessage) {
  plugin("a.py", "echo '{\"a\": 1}' > \"$1/a.json\"");
  // Its non-zero exit still counts toward script_count, which makes that count 2.
  plugin("bad.py", "exit 4");  // a forced run builds the report anyway
  // The two flags are dry run and keep tarball, as the dry-run tests below use them.
  ASSERT_TRUE(run_once_blocking(cfg_, host_, false, false));
  auto runs = query(db(), "SELECT id, status, script_count, tarball_size_bytes FROM ferrowick_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][1], "Enqueued");
  EXPECT_EQ(runs[0][2], "2");
  auto msgs = query(db(), "SELECT run_id, status, payload_path, idempotency_key FROM outbox_messages");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0][0], runs[0][0]);
  EXPECT_EQ(msgs[0][1], "Pending");
  // The message's idempotency key is the run's own id.
  EXPECT_EQ(msgs[0][3], runs[0][0]);
  // The spooled payload must be exactly the size recorded on the run. The empty .tmp directory
  // then shows that no partial archive was left behind.
  EXPECT_EQ(stdfs::file_size(msgs[0][2]), std::stoull(runs[0][3]));
  EXPECT_TRUE(stdfs::is_empty(dir_.file("var/spool/.tmp")));
}

TEST_F(RunOnce, DryRunCreatesTheDatabaseButStoresNothing) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  ASSERT_FALSE(stdfs::exists(db()));
  std::vector<std::string> kept;
  ASSERT_TRUE(run_once_blocking(cfg_, host_, true, false, [&](const std::string& p) { kept.push_back(p); }));
  EXPECT_TRUE(kept.empty()) << "nothing is kept to be named";
  EXPECT_TRUE(stdfs::exists(db()));
  EXPECT_EQ(count("ferrowick_runs"), 0u);
  EXPECT_EQ(count("outbox_messages"), 0u);
  // The dry run's archive was made under TMPDIR and removed afterwards, since nothing asked for it
  // to be kept.
  EXPECT_TRUE(stdfs::is_empty(dir_.file("tmp")));
  // A dry run does not create the builder's work directories.
  EXPECT_FALSE(stdfs::exists(cfg_.builder.preliminary_dir));
}

// The kept archive is handed over once, between the iteration's event and the built report's.
TEST_F(RunOnce, DryRunKeepsTheTarballOnRequest) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  test::LogCapture log;
  std::vector<std::string> kept;
  // The callback checks the log at the moment it is called. The "preserved" event must already be
  // there, exactly once, and the built event must not yet be.
  auto name_it = [&](const std::string& p) {
    kept.push_back(p);
    EXPECT_EQ(log.with_message("dry-run tarball preserved (use --keep-tarball)").size(), 1u);
    EXPECT_TRUE(log.with_message("run --once: built tarball").empty());
  };
  ASSERT_TRUE(run_once_blocking(cfg_, host_, true, true, name_it));
  ASSERT_EQ(kept.size(), 1u);
  const std::string& path = kept[0];
  auto built = log.one("run --once: built tarball");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["fields"]["path"], path);
  EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
  // rfind with position 0 is a prefix test. The kept archive must lie under the TMPDIR set in
  // SetUp.
  EXPECT_EQ(path.rfind(dir_.file("tmp/ferrowick-dryrun-"), 0), 0u);
  EXPECT_EQ(count("ferrowick_runs"), 0u);
}

TEST_F(RunOnce, NoPluginsSucceeds) {
  EXPECT_TRUE(run_once_blocking(cfg_, host_, false, false));
  EXPECT_EQ(count("ferrowick_runs"), 0u);
}

// The first run leaves a pending report in the outbox, which the quota of 1 byte set afterwards
// cannot hold.
TEST_F(RunOnce, ExhaustedQuotaIsAnErrorAfterRecordingTheSkippedRun) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  ASSERT_TRUE(run_once_blocking(cfg_, host_, false, false));
  cfg_.outbox.disk_quota_bytes = 1;  // the pending report now exceeds it
  auto r = run_once_blocking(cfg_, host_, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no report was made: the outbox quota is exhausted");
  // The refused run is still stored, as SkippedByQuota, with its own short error text.
  auto skipped = query(db(), "SELECT error FROM ferrowick_runs WHERE status = 'SkippedByQuota'");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0][0], "outbox quota exhausted");
}

// Statements run on the test database with SQLite itself, as another program would.
void exec_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_ in a void helper returns from exec_sql only. The calling test goes on, with the
  // failure recorded.
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST_F(RunOnce, DryRunRecoversRunsLeftReadyToEnqueue) {
  // This first dry run stores no run; it only leaves a database with its tables for the inserts
  // below.
  ASSERT_TRUE(run_once_blocking(cfg_, host_, true, false));  // creates the database
  const std::string archive = dir_.file("var/spool/ready.tar.gz");
  write_file(archive, "archive bytes");
  // A 64-character hex digest, copied unchanged onto the message.
  const std::string sha(64, 'a');
  // The first row names an existing archive; its 13 bytes are the length of "archive bytes". The
  // second row names no archive at all.
  exec_sql(db(),
           "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, "
           "tarball_path, tarball_sha256, tarball_size_bytes, created_at) VALUES "
           "('01890a5d-ac96-774b-bcce-b302099a8057', 'h', 'Master', 1, 2, 'EnqueueingReady', '" + archive +
           "', '" + sha + "', 13, 3), "
           "('01890a5d-ac96-774b-bcce-b302099a8058', 'h', 'Master', 1, 2, 'EnqueueingReady', NULL, NULL, NULL, 3)");
  plugin("a.py", "echo '{}' > \"$1/a.json\"");

  // Recovery happens even in a dry run. The row with an archive becomes Enqueued with a Pending
  // message carrying its path, digest and size. The other row becomes Failed.
  ASSERT_TRUE(run_once_blocking(cfg_, host_, true, false));
  // The two ids differ only in their last digit, so ORDER BY id puts the row with the archive
  // first.
  auto runs = query(db(), "SELECT id, status, error FROM ferrowick_runs ORDER BY id");
  ASSERT_EQ(runs.size(), 2u) << "the dry run stored no run of its own";
  EXPECT_EQ(runs[0][1], "Enqueued");
  EXPECT_EQ(runs[1], (std::vector<std::string>{"01890a5d-ac96-774b-bcce-b302099a8058", "Failed",
                                               "EnqueueingReady with no tarball_path"}));
  auto msgs = query(db(), "SELECT run_id, status, payload_path, payload_sha256, payload_size FROM outbox_messages");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], (std::vector<std::string>{"01890a5d-ac96-774b-bcce-b302099a8057", "Pending", archive, sha, "13"}));
}

TEST_F(RunOnce, FailedRecoveryIsReportedWithItsContext) {
  ASSERT_TRUE(run_once_blocking(cfg_, host_, true, false));  // creates the database
  // A row another program wrote with text where a number belongs cannot be read back.
  exec_sql(db(),
           "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
           "VALUES ('01890a5d-ac96-774b-bcce-b302099a8057', 'h', 'Master', 'yesterday', 2, 'EnqueueingReady', 3)");
  // If any plugin ran, it would leave the file "ran" behind. The check at the end relies on that.
  plugin("a.py", "touch \"" + dir_.file("ran") + "\"");
  // Recovery fails the same way whether or not the run is dry. The top-level message names the
  // step, and the full chain names the unreadable column.
  for (bool dry : {true, false}) {
    auto r = run_once_blocking(cfg_, host_, dry, false);
    ASSERT_FALSE(r) << dry;
    EXPECT_EQ(r.error().message(), "outbox startup_recovery") << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("period_start"), std::string::npos) << r.error().to_string();
  }
  EXPECT_FALSE(stdfs::exists(dir_.file("ran"))) << "no plugin runs after a failed recovery";
}

TEST_F(RunOnce, HeldWorkDirectoryLockFailsAtOnce) {
  plugin("a.py", "echo '{}' > \"$1/a.json\"");
  const std::string lock = dir_.file("var/work/collect.lock");
  // The lock file is created first because this open has no O_CREAT.
  write_file(lock, "");
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = run_once_blocking(cfg_, host_, false, false);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "another collection is using the work directories (lock " + lock + " is held)");
  EXPECT_EQ(count("ferrowick_runs"), 0u);
}

TEST_F(RunOnce, UnrunnableBalancerModeFailsAfterOpeningTheOutbox) {
  cfg_.scheduler.balancer_mode = config::BalancerMode::LastDay;
  auto r = run_once_blocking(cfg_, host_, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "balancer_mode = LastDay is not yet implemented in sub-project C (lands in J)");
  // The database exists although the run failed, which shows the outbox is opened before the
  // balancer mode is checked.
  EXPECT_TRUE(stdfs::exists(db()));
}

TEST_F(RunOnce, UnopenableOutboxIsReportedWithItsPath) {
  // A regular file where a directory is needed means neither the spool nor the database beside it
  // can be created.
  write_file(dir_.file("blocker"), "not a directory");
  cfg_.outbox.spool_dir = dir_.file("blocker/spool");
  auto r = run_once_blocking(cfg_, host_, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening outbox db at " + dir_.file("blocker/state.db"));
}

}  // namespace
}  // namespace fw::daemon
