// The built service under what a hostile host does to its database file at the worst moment: a
// SIGKILL while the copy kept beside a file put at the path is being written, and `run --once`
// whose database is removed while the copy that would put it back cannot be written.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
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

// The sanitizer's runtime must let the preloaded library come first.
std::vector<std::string> preload_env() {
  std::vector<std::string> env{std::string("LD_PRELOAD=") + FW_CRASHPOINT};
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
  return env;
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
    for (std::string e : preload_env()) o.env.push_back(std::move(e));
    o.env.push_back(std::string("FW_CRASH_CALLS=") + c.calls);
    o.env.push_back(std::string("FW_CRASH_WHEN=") + c.when);
    o.env.push_back("FW_CRASH_PATHS=" + setup.dir() + "/.state.db.");
    // The store's lock and hidden names are not the copy's.
    o.env.push_back("FW_CRASH_IGNORE=.state.db.lock:.state.db.held");
    o.env.push_back("FW_CRASH_AT=1");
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

}  // namespace
}  // namespace fw::test
