// A disk that stops answering while the daemon runs: a store call never returns. The daemon
// still stops on SIGTERM, within its bounds, with exit status 0.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crash/support/crash_harness.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

void exec_sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  char* e = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &e), SQLITE_OK) << (e ? e : "");
  sqlite3_free(e);
  sqlite3_close(h);
}

TEST(DiskThatStopsAnswering, TheDaemonStillStopsOnSigterm) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n", 0, "", "vacuum_interval = \"1s\"\n");
  DaemonProcess::Options o = setup.run(cfg, 3600);
  const std::string arm = setup.dir() + "/arm", report = setup.dir() + "/report";
  // Once armed, the first write to the database stops its thread for good.
  std::vector<std::string> env = {"LD_PRELOAD=" FW_CRASHPOINT, "FW_CRASH_CALLS=write,fsync",
                                  "FW_CRASH_PATHS=" + setup.db(), "FW_CRASH_IGNORE=-shm", "FW_CRASH_AT=1",
                                  "FW_CRASH_WHEN=stall", "FW_CRASH_ARM=" + arm, "FW_CRASH_REPORT=" + report};
  for (auto& e : crash::sanitizer_env(true)) env.push_back(e);
  o.env.insert(o.env.end(), env.begin(), env.end());
  DaemonProcess d(o);
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();

  // A run old enough for the vacuum to delete: its next pass writes, and stalls there.
  exec_sql(setup.db(),
           "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
           "VALUES ('0190f4a2-7b1c-7d3e-8f40-123456789abc', '9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b', 'Master', 0, 1, "
           "'Failed', 1)");
  write_file(arm, "");
  ASSERT_TRUE(eventually([&] { return file_exists(report) && read_file(report).find("crash 1 stall") != std::string::npos; }))
      << d.stderr_text();

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  const auto messages = d.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "stopping"), messages.end());
}

}  // namespace
}  // namespace fw::test
