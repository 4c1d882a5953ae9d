// The built service under what a hostile host does to its database file at the worst moment: a
// SIGKILL while the copy kept beside a file put at the path is being written, and `run --once`
// whose database is removed while the copy that would put it back cannot be written.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
#include "support/mount.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

// Runs `sql` on a new database at `path` in the rollback-journal mode, as an operator's
// sqlite3 would make one, and closes it: one file, nothing beside it.
void operators_database(const std::string& path, const std::string& sql) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
}

// The text of the file at `path`; empty while there is none.
std::string read_file_or_empty(const std::string& path) { return file_exists(path) ? read_file(path) : ""; }

// The reports the database at `db` holds; 0 while it cannot be read.
int runs_stored(const std::string& db) {
  const std::string v = db_value(db, "SELECT count(*) FROM ferrowick_runs");
  return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos ? std::stoi(v) : 0;
}

// Whether the database's log holds pages past the end of its file (its page count as read with
// the log is more than the file holds).
bool grown_in_log(const std::string& db) {
  const std::string pages = db_value(db, "PRAGMA page_count");
  struct stat st {};
  if (pages.empty() || pages.find_first_not_of("0123456789") != std::string::npos || ::stat(db.c_str(), &st) != 0)
    return false;
  return std::stoll(pages) * 4096 > st.st_size;
}

std::vector<std::string> names_ending(const std::string& dir, const std::string& tail) {
  std::vector<std::string> out;
  for (const std::string& n : list_dir(dir))
    if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) out.push_back(n);
  return out;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts the operator's `sqlite3 db sql` under the crash preload with `env` added.
pid_t start_operators_sqlite3(const std::string& db, const std::string& sql, const Env& env) {
  const pid_t p = ::fork();
  if (p == 0) {
    ::setenv("LD_PRELOAD", FW_CRASHPOINT, 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execlp("sqlite3", "sqlite3", db.c_str(), sql.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return p;
}

// The same, waited for: its exit status, or 128 + the signal that ended it.
int operators_sqlite3(const std::string& db, const std::string& sql, const Env& env) {
  const pid_t p = start_operators_sqlite3(db, sql, env);
  int status = 0;
  ::waitpid(p, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The crash preload's word on where to kill the process: at the `at`-th call of the kinds
// `calls`, `when` it is made, on a name that begins with `paths` and not with one of `ignore`,
// once the file `arm` exists (when one is given).
struct CrashPoint {
  std::string calls, when, paths, ignore, arm;
  int at = 1;
};

// The environment for the crash preload at `point`. The sanitizer's runtime must let the
// preloaded library come first.
std::vector<std::string> crash_env(const CrashPoint& point) {
  std::vector<std::string> env{std::string("LD_PRELOAD=") + FW_CRASHPOINT};
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
  env.push_back("FW_CRASH_CALLS=" + point.calls);
  env.push_back("FW_CRASH_WHEN=" + point.when);
  env.push_back("FW_CRASH_PATHS=" + point.paths);
  env.push_back("FW_CRASH_AT=" + std::to_string(point.at));
  if (!point.ignore.empty()) env.push_back("FW_CRASH_IGNORE=" + point.ignore);
  if (!point.arm.empty()) env.push_back("FW_CRASH_ARM=" + point.arm);
  return env;
}

// A service that sends nothing and builds a report every two seconds.
std::string reporting_every_two_seconds(ServiceSetup& setup) {
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  write_file(cfg, read_file(cfg) + "[scheduler]\nreport_period = \"2s\"\n");
  return cfg;
}

constexpr const char* kChangedInPlace = "outbox database was changed in place; stopping without writing its log into it";

// Whether the service has said `message`.
bool said(const DaemonProcess& d, const std::string& message) {
  const auto m = d.messages();
  return std::find(m.begin(), m.end(), message) != m.end();
}

// An operator renames their own database onto the path; the service keeps a copy of its own
// beside it and stops, and is killed while the copy is written (which takes as long as the
// database is large) or just after it got its final name. Until the service has removed them,
// its log and index lie under the names that pair with the operator's file: the next program to
// open that file (the operator's sqlite3, or the restarted service once the operator has
// removed the copy, as its refusal to start offers) must find exactly what the operator put
// there.
TEST(DbFileAttack, AKillWhileTheKeptCopyIsMadeLeavesTheFilePutAtThePathAsItWas) {
  struct Case {
    const char* name;
    const char* calls;  // the kind of call killed at, the first one on the copy's names
    const char* when;
  };
  const Case cases[] = {
      {"at the copy's first write", "write", "before"},
      {"once the copy has its final name", "rename", "after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup setup;
    const std::string cfg = setup.config("kind = \"disabled\"\n");
    const std::string db = setup.db();
    DaemonProcess::Options o = setup.run(cfg, 3600);
    // The store's lock and hidden names are not the copy's.
    for (std::string e : crash_env({c.calls, c.when, setup.dir() + "/.state.db.", ".state.db.lock:.state.db.held", ""}))
      o.env.push_back(std::move(e));
    DaemonProcess d(o);
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    // Everything the service has written so far, its tables included, is in its log.
    ASSERT_TRUE(file_exists(db + "-wal"));

    const std::string staged = setup.dir() + "/staged.db";
    operators_database(staged, "CREATE TABLE mine (x); INSERT INTO mine VALUES ('the operator''s'); "
                               "PRAGMA user_version = 77");
    ASSERT_EQ(::rename(staged.c_str(), db.c_str()), 0);
    ASSERT_EQ(d.wait_exit(), 128 + SIGKILL) << d.stderr_text();

    EXPECT_EQ(db_value(db, "PRAGMA user_version"), "77");
    EXPECT_EQ(db_value(db, "SELECT x FROM mine"), "the operator's");

    // The operator goes on with their file: they remove any copy the service kept, and the
    // service starts again. It does not take the file for its own, nor change it.
    for (const std::string& name : list_dir(setup.dir())) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kept") == 0) {
        ASSERT_EQ(::unlink((setup.dir() + "/" + name).c_str()), 0);
      }
    }
    DaemonProcess again(setup.run(cfg, 3600));
    const bool ready = static_cast<bool>(again.wait_for_event([](const nlohmann::json& e) {
      const std::string m = e.contains("fields") ? e["fields"].value("message", "") : "";
      return m == "ready" || e.contains("raw");
    }));
    if (ready) again.signal(SIGTERM);
    (void)again.wait_exit();
    EXPECT_EQ(db_value(db, "PRAGMA user_version"), "77") << again.stderr_text();
    EXPECT_EQ(db_value(db, "SELECT x FROM mine"), "the operator's");
  }
}

// `run --once` whose database is removed while it collects (by its plugin, so that the removal
// falls between its looks), on a disk where the copy that would put the database back does not
// fit (a file size limit stands in for a full file system: the copy's writes fail all the same).
// The database exists only in the open connection, which goes when the command ends: a command
// that then says it succeeded has lost every report without a word in its status.
TEST(DbFileAttack, RunOnceWhoseDatabaseCannotBePutBackDoesNotEndWithSuccess) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  const std::string db = setup.db();
  auto once = [&](const std::vector<std::string>& prefix) {
    DaemonProcess::Options o;
    o.args = {"--config", cfg, "run", "--once"};
    o.prefix = prefix;
    DaemonProcess p(o);
    const int status = p.wait_exit();
    return std::make_pair(status, p.stderr_text());
  };
  const auto first = once({});
  ASSERT_EQ(first.first, 0) << first.second;
  // Some 4 MiB of reports, twice the limit below.
  operators_database(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                         "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                         "status, created_at, error) SELECT 'r' || i, 'h', 'Unknown', 0, 0, 'Failed', "
                         "strftime('%s', 'now'), hex(randomblob(500)) FROM n");
  ASSERT_EQ(db_value(db, "SELECT count(*) FROM ferrowick_runs"), "4001");
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 4 << 20);

  write_file(setup.dir() + "/scripts/a.py",
             "#!/bin/sh\nrm -f '" + db + "' '" + db + "-wal' '" + db + "-shm'\necho '{\"a\": 1}' > \"$1/a.json\"\n",
             0755);
  const auto second =
      once({"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=2097152 \"$@\"", "sh"});

  const std::string runs = db_value(db, "SELECT count(*) FROM ferrowick_runs");
  if (second.first == 0) {
    EXPECT_EQ(runs, "4002") << "run --once ended with status 0; its log:\n" << second.second;
  } else {
    EXPECT_NE(last_line(second.second).find(db), std::string::npos) << second.second;
  }
}

// A service killed (a SIGKILL, an OOM kill, a power cut) during the first commit into a log that
// holds nothing yet, as after every start and every truncating checkpoint: the log's header is
// written and synced before its first frame, so the kill leaves a log of its header alone, with
// its index beside it. The database holds everything it held before; the next start must open it.
TEST(DbFileAttack, AKillBetweenAFreshLogsHeaderAndItsFirstFrameDoesNotKeepTheNextStartsAway) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  const std::string db = setup.db();
  auto once = [&](std::vector<std::string> env) {
    DaemonProcess::Options o;
    o.args = {"--config", cfg, "run", "--once"};
    o.env = std::move(env);
    DaemonProcess p(o);
    const int status = p.wait_exit();
    return std::make_pair(status, p.stderr_text());
  };
  const auto first = once({});
  ASSERT_EQ(first.first, 0) << first.second;
  // An orderly end writes the log in and removes it: the next run starts a fresh one.
  ASSERT_FALSE(file_exists(db + "-wal"));

  const auto killed = once(crash_env({"fsync", "before", db + "-wal", "", ""}));
  ASSERT_EQ(killed.first, 128 + SIGKILL) << killed.second;
  struct stat st {};
  ASSERT_EQ(::stat((db + "-wal").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 32) << "the log should hold its header alone";
  ASSERT_TRUE(file_exists(db + "-shm"));

  for (int i = 0; i < 2; ++i) {
    const auto again = once({});
    EXPECT_EQ(again.first, 0) << "start " << i + 1 << " after the kill:\n" << last_line(again.second);
  }
  EXPECT_EQ(db_value(db, "PRAGMA integrity_check"), "ok");
}

// The service's database moved away under it (`mv state.db state.db.moved`): the watch writes a
// copy of it to take the path, and the service is killed right after the copy got its final
// name. The file moved away still has its hidden name, from which the next start copies it once
// more: a start then finds two copies of one database and refuses, although nothing but the
// operator's move happened.
TEST(DbFileAttack, AKillOnceTheCopyForAMovedAwayDatabaseIsNamedLeavesOneCopyForTheNextStart) {
  ServiceSetup setup;
  const std::string cfg = reporting_every_two_seconds(setup);
  const std::string db = setup.db();
  {
    DaemonProcess::Options o = setup.run(cfg, 2);
    for (std::string e : crash_env({"rename", "after", setup.dir() + "/.state.db.",
                                    ".state.db.lock:.state.db.held:.taken", setup.dir() + "/arm"}))
      o.env.push_back(std::move(e));
    DaemonProcess d(o);
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    ASSERT_TRUE(eventually([&] { return runs_stored(db) >= 2; })) << d.stderr_text();
    write_file(setup.dir() + "/arm", "");
    ASSERT_EQ(::rename(db.c_str(), (db + ".moved").c_str()), 0);
    ASSERT_EQ(d.wait_exit(), 128 + SIGKILL) << d.stderr_text();
  }
  size_t copies = 0;
  for (const std::string& name : list_dir(setup.dir()))
    if (name.find(".restore") != std::string::npos) ++copies;
  ASSERT_EQ(copies, 1u) << "the kill should come once the copy has its final name";

  DaemonProcess again(setup.run(cfg, 2));
  const auto ready = again.wait_for_event([](const nlohmann::json& e) {
    const std::string m = e.contains("fields") ? e["fields"].value("message", "") : "";
    return m == "ready" || e.contains("raw");
  });
  ASSERT_TRUE(ready && !ready->contains("raw")) << last_line(again.stderr_text());
  EXPECT_GE(runs_stored(db), 2);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
}

// Another database renamed onto the path: the service keeps a copy of its own beside it and
// stops, and is killed once that copy has its final name, before it let go of its hidden names.
// The next start refuses while the copy lies beside the other file, as it should; but it must
// not keep a second copy of the same database from the hidden names, which would leave the
// operator two to choose between.
TEST(DbFileAttack, AKillOnceTheKeptCopyIsNamedLeavesOneKeptCopy) {
  ServiceSetup setup;
  const std::string cfg = reporting_every_two_seconds(setup);
  const std::string db = setup.db();
  auto kept_copies = [&] { return names_ending(setup.dir(), ".kept").size(); };
  {
    DaemonProcess::Options o = setup.run(cfg, 2);
    for (std::string e : crash_env({"unlink", "before", setup.dir() + "/.state.db.held", "", setup.dir() + "/arm"}))
      o.env.push_back(std::move(e));
    DaemonProcess d(o);
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    ASSERT_TRUE(eventually([&] { return runs_stored(db) >= 1; })) << d.stderr_text();
    write_file(setup.dir() + "/arm", "");
    const std::string staged = setup.dir() + "/staged.db";
    operators_database(staged, "CREATE TABLE mine (x); INSERT INTO mine VALUES ('the operator''s')");
    ASSERT_EQ(::rename(staged.c_str(), db.c_str()), 0);
    ASSERT_EQ(d.wait_exit(), 128 + SIGKILL) << d.stderr_text();
  }
  ASSERT_EQ(kept_copies(), 1u) << "the kill should come once the kept copy has its final name";

  DaemonProcess again(setup.run(cfg, 2));
  EXPECT_EQ(again.wait_exit(), 1) << again.stderr_text();
  EXPECT_EQ(kept_copies(), 1u) << last_line(again.stderr_text());
  EXPECT_EQ(db_value(db, "SELECT x FROM mine"), "the operator's");
}

// An operator's sqlite3 writes the running service's log into its database (`PRAGMA
// wal_checkpoint`) while the log holds pages past the end of the file. SQLite writes the pages in
// their order, the first (whose header counts the grown size) first: until the last one is
// written, the file is shorter than its header says, for as long as the disk takes. That is
// another process's checkpoint under way, not a change in place: the service runs on. (The
// operator's checkpoint is held in the middle here, as a slow disk would hold it.)
TEST(DbFileAttack, AnOperatorsCheckpointThatGrowsTheFileDoesNotStopTheServiceMidway) {
  ServiceSetup setup;
  const std::string cfg = reporting_every_two_seconds(setup);
  const std::string db = setup.db();
  DaemonProcess d(setup.run(cfg, 2));
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
  ASSERT_TRUE(eventually([&] { return grown_in_log(db); }, std::chrono::milliseconds(20))) << d.stderr_text();

  const std::string report = setup.dir() + "/checkpoint-report";
  const pid_t operator_shell = start_operators_sqlite3(
      db, "PRAGMA wal_checkpoint",
      {{"FW_CRASH_CALLS", "write"}, {"FW_CRASH_WHEN", "stall"}, {"FW_CRASH_AT", "2"}, {"FW_CRASH_PATHS", db},
       {"FW_CRASH_IGNORE", "-wal:-shm:-journal"}, {"FW_CRASH_REPORT", report}});
  ASSERT_GE(operator_shell, 0);
  // The first page is written; the checkpoint stands still at the second.
  const bool held = eventually([&] { return read_file_or_empty(report).find("stall") != std::string::npos; },
                               std::chrono::milliseconds(20));
  const int before = runs_stored(db);
  if (held) {
    EXPECT_TRUE(eventually([&] { return runs_stored(db) >= before + 2 || said(d, kChangedInPlace); },
                           std::chrono::milliseconds(20)));
  }
  ::kill(operator_shell, SIGKILL);
  int status = 0;
  ::waitpid(operator_shell, &status, 0);
  ASSERT_TRUE(held) << "the operator's checkpoint was not held midway";
  EXPECT_FALSE(said(d, kChangedInPlace)) << d.stderr_text();
  d.signal(SIGTERM);
  (void)d.wait_exit();
}

// An operator's `sqlite3 state.db "PRAGMA wal_checkpoint"` is killed (kill -9, the OOM killer)
// after it wrote the database's first page and before the rest: a checkpoint cut short, which
// SQLite makes good from the log at the next opening. The service must not take the file's new
// header for another database's and set the log aside: without it the file is half written. It
// may stop for the file shorter than its header counts; nothing stored is lost.
TEST(DbFileAttack, AnOperatorsCheckpointKilledMidwayLeavesTheLogThatMakesItGood) {
  ServiceSetup setup;
  const std::string cfg = reporting_every_two_seconds(setup);
  const std::string db = setup.db();
  DaemonProcess d(setup.run(cfg, 2));
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
  ASSERT_TRUE(eventually([&] { return grown_in_log(db) && runs_stored(db) >= 3; }, std::chrono::milliseconds(20)))
      << d.stderr_text();
  const std::string report = setup.dir() + "/checkpoint-report";
  const int killed = operators_sqlite3(db, "PRAGMA wal_checkpoint",
                                       {{"FW_CRASH_CALLS", "write"}, {"FW_CRASH_WHEN", "before"}, {"FW_CRASH_AT", "2"},
                                        {"FW_CRASH_PATHS", db}, {"FW_CRASH_IGNORE", "-wal:-shm:-journal"},
                                        {"FW_CRASH_REPORT", report}});
  ASSERT_EQ(killed, 128 + SIGKILL) << read_file_or_empty(report);
  // Reports stored so far, as SQLite reads them with the log (it makes the checkpoint good).
  const int before = runs_stored(db);
  ASSERT_GE(before, 3);
  // The service either goes on or stops; whichever it does, nothing stored may be lost.
  eventually([&] { return said(d, kChangedInPlace) || runs_stored(db) >= before + 2; },
             std::chrono::milliseconds(20));
  d.signal(SIGTERM);
  const int status = d.wait_exit();
  // A stop for the file shorter than its header counts leaves the log beside it, which makes the
  // checkpoint good at the next opening.
  if (said(d, kChangedInPlace)) {
    EXPECT_EQ(status, 1) << d.stderr_text();
  }
  EXPECT_TRUE(names_ending(setup.dir(), ".kept").empty()) << "log set aside: " << d.stderr_text();
  EXPECT_EQ(db_value(db, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(runs_stored(db), before) << "status " << status;

  // And the next start finds everything that was stored.
  DaemonProcess again(setup.run(cfg, 2));
  const auto ready = again.wait_for_event([](const nlohmann::json& e) {
    const std::string m = e.contains("fields") ? e["fields"].value("message", "") : "";
    return m == "ready" || e.contains("raw");
  });
  EXPECT_TRUE(ready && !ready->contains("raw")) << last_line(again.stderr_text());
  EXPECT_GE(runs_stored(db), before);
  again.signal(SIGTERM);
  (void)again.wait_exit();
}

// The same without a kill: the operator's checkpoint on a full disk rewrites the first page in
// place and fails on the first page past the file's end (SQLITE_FULL). SQLite makes that good
// from the log at the next opening; the service must leave it the log to do so.
TEST(DbFileAttack, AnOperatorsCheckpointThatFailsOnAFullDiskLeavesTheLogThatMakesItGood) {
  if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  ServiceSetup setup;
  const std::string state = setup.dir() + "/state";
  ::mkdir(state.c_str(), 0755);
  Mount tmpfs(state, "tmpfs", "tmpfs", 0, "size=24m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  std::string cfg_text = read_file(setup.config("kind = \"disabled\"\n"));
  const std::string from = "spool_dir = \"" + setup.dir() + "/spool/\"";
  cfg_text.replace(cfg_text.find(from), from.size(), "spool_dir = \"" + state + "/spool/\"");
  const std::string cfg = setup.dir() + "/config.toml";
  write_file(cfg, cfg_text + "[scheduler]\nreport_period = \"2s\"\n");
  const std::string db = state + "/state.db";
  DaemonProcess d(setup.run(cfg, 2));
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
  ASSERT_TRUE(eventually([&] { return grown_in_log(db) && runs_stored(db) >= 3; }, std::chrono::milliseconds(20)))
      << d.stderr_text();
  // Whatever else fills the disk.
  {
    const int f = ::open((state + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(f, 0);
    std::string block(4096, 'x');
    while (::write(f, block.data(), block.size()) > 0) {
    }
    ::close(f);
  }
  const int before = runs_stored(db);
  const int rc = operators_sqlite3(db, "PRAGMA wal_checkpoint", {});
  eventually([&] { return said(d, kChangedInPlace); }, std::chrono::milliseconds(20));
  d.signal(SIGTERM);
  const int status = d.wait_exit();
  ::unlink((state + "/filler").c_str());
  if (said(d, kChangedInPlace)) {
    EXPECT_EQ(status, 1) << "sqlite3 rc " << rc;
  }
  EXPECT_TRUE(names_ending(state, ".kept").empty()) << "log set aside: " << last_line(d.stderr_text());
  EXPECT_EQ(db_value(db, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(runs_stored(db), before) << "status " << status;
}

}  // namespace
}  // namespace fw::test
