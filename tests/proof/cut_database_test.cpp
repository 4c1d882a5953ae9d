// The built service started on a database file shorter than its header counts, beside a log
// whose frames of the missing pages SQLite does not read: the frames a writer killed before its
// commit left (a transaction large enough to spill its pages into the log).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

// What no later change of the service alters in the runs stored so far (their identity, times
// and sizes), for the runs up to `max_run`.
std::string stored_runs(const std::string& db, const std::string& max_run) {
  return db_value(db,
                  "SELECT group_concat(r, ';') FROM (SELECT id || '|' || created_at || '|' || period_start || '|' || "
                  "period_end || '|' || coalesce(tarball_sha256, '') || '|' || coalesce(tarball_size_bytes, '') AS r "
                  "FROM ferrowick_runs WHERE rowid <= " + max_run + " ORDER BY rowid)");
}

// In a child process, as another program on the database would: a commit of the first page alone,
// written into the file by a checkpoint while a reader keeps the log from being begun anew; then a
// transaction that rewrites every run and message and spills its pages into the log, and is killed
// before its commit. Its frames hold the file's last pages; SQLite's recovery reads none of them.
void leave_uncommitted_frames(const std::string& db) {
  const pid_t p = ::fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;
    auto run = [](sqlite3* c, const char* sql) {
      if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
    };
    if (sqlite3_open(db.c_str(), &writer) != SQLITE_OK || sqlite3_open(db.c_str(), &reader) != SQLITE_OK) ::_exit(2);
    run(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    sqlite3_stmt* uv = nullptr;
    if (sqlite3_prepare_v2(writer, "PRAGMA user_version", -1, &uv, nullptr) != SQLITE_OK || sqlite3_step(uv) != SQLITE_ROW)
      ::_exit(2);
    const std::string same = "PRAGMA user_version=" + std::to_string(sqlite3_column_int64(uv, 0));
    sqlite3_finalize(uv);
    run(writer, same.c_str());
    run(reader, "BEGIN; SELECT count(*) FROM sqlite_master");
    run(writer, "PRAGMA wal_checkpoint(PASSIVE)");
    run(writer,
        "PRAGMA cache_size=10; PRAGMA cache_spill=10; BEGIN;"
        "UPDATE ferrowick_runs SET error = coalesce(error, '') || 'x';"
                "CREATE TABLE spill(x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO spill SELECT randomblob(3000) FROM n");
    ::_exit(0);  // killed before the commit: nothing is rolled back, the frames stay
  }
  int status = 0;
  ::waitpid(p, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The operator's `truncate -s` takes the last bytes of the file (the end of its last page, where
// a b-tree page keeps the content of its cells). The frames of that page in the log are the
// killed transaction's only: SQLite reads the file's page, zeros past its end. The start must
// refuse that file (as SQLite's quick check does not see a cell's content zeroed), or open it
// with everything it stored.
TEST(CutDatabase, AFileCutShortWhoseMissingBytesOnlyUncommittedFramesHoldIsNotOpenedWithThemLost) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"loopback\"\n");
  write_file(cfg, read_file(cfg) + "[scheduler]\nreport_period = \"2s\"\n");
  const std::string db = setup.db();
  {
    DaemonProcess d(setup.run(cfg, 2));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    // Until the database's last page is one of the runs' (the table that grows the most).
    ASSERT_TRUE(eventually([&] {
      return setup.value("SELECT count(*) >= 12 FROM ferrowick_runs") == "1" &&
             setup.value("SELECT name FROM dbstat ORDER BY pageno DESC LIMIT 1") == "ferrowick_runs";
    }, std::chrono::milliseconds(20)))
        << d.stderr_text();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  ASSERT_FALSE(file_exists(db + "-wal")) << "the service's stop leaves its log folded in";
  // The file's last page is one of the runs' pages, which the killed transaction rewrote.
  ASSERT_EQ(db_value(db, "SELECT name FROM dbstat ORDER BY pageno DESC LIMIT 1"), "ferrowick_runs");
  const std::string max_run = db_value(db, "SELECT max(rowid) FROM ferrowick_runs");
  const std::string before = stored_runs(db, max_run);

  leave_uncommitted_frames(db);
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  ASSERT_EQ(::truncate(db.c_str(), st.st_size - 60), 0);

  DaemonProcess again(setup.run(cfg, 2));
  const auto ready = again.wait_for_event([](const nlohmann::json& e) {
    const std::string m = e.contains("fields") ? e["fields"].value("message", "") : "";
    return m == "ready" || e.contains("raw");
  });
  ASSERT_TRUE(ready) << again.stderr_text();
  if (ready->contains("raw")) {
    // Refused: the file and its log are left as they were.
    EXPECT_NE(again.wait_exit(), 0);
    struct stat now {};
    EXPECT_EQ(::stat(db.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, st.st_size - 60);
    return;
  }
  EXPECT_EQ(stored_runs(db, max_run), before) << "opened with what it stored lost";
  again.signal(SIGTERM);
  (void)again.wait_exit();
}

// A file whose header counts far more pages than it holds (its count damaged: four bytes of ones,
// the change counter it belongs to intact) is refused at the start. Finding that out takes what
// any start takes, not memory in proportion to the count: a service under a memory limit must
// say why it does not start rather than be killed for it.
TEST(CutDatabase, AHeaderCountingFourBillionPagesIsRefusedWithoutMemoryForThem) {
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/time";
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  const std::string db = setup.db();
  {
    DaemonProcess d(setup.run(cfg, 2));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  {
    const int f = ::open(db.c_str(), O_WRONLY);
    ASSERT_GE(f, 0);
    const unsigned char ones[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(::pwrite(f, ones, sizeof ones, 28), 4);
    ::close(f);
  }
  auto opts = setup.run(cfg, 2);
  opts.prefix = {"/usr/bin/time", "-f", "peak-kib=%M"};
  DaemonProcess d(opts);
  EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
  const std::string err = d.stderr_text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("peak-kib=([0-9]+)"))) << err;
  // Some 20 MiB; some 200 MiB under the address sanitizer.
  EXPECT_LT(std::stoll(m[1]), 384LL << 10) << "peak resident memory of the refused start, KiB";
  EXPECT_EQ(err.find("bad_alloc"), std::string::npos) << err;
}

}  // namespace
}  // namespace fw::test
