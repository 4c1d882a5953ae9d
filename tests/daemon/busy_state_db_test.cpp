// Other processes (an operator's sqlite3, a monitoring script) open and close connections to
// state.db while the service starts: every start succeeds. The last of them to close folds the
// write-ahead log into the file and removes it with its index, at any moment of the start.
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/service_setup.hpp"
#include "support/load.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

// Processes that each open the database, read from it and close it again, over and over, until
// this object goes away. Forked from a process that has no connection of its own: a child
// would inherit SQLite's record of them, and take them for its own.
class OpenCloseLoops {
 public:
  OpenCloseLoops(const std::string& db, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) loop(db);
      pids_.push_back(pid);
    }
  }
  ~OpenCloseLoops() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  OpenCloseLoops(const OpenCloseLoops&) = delete;
  OpenCloseLoops& operator=(const OpenCloseLoops&) = delete;

 private:
  [[noreturn]] static void loop(const std::string& db) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      sqlite3* h = nullptr;
      if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_exec(h, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      }
      sqlite3_close(h);
    }
  }

  std::vector<pid_t> pids_;
};

constexpr int kLoops = 3;

// The starts made. 100 of run --once in a plain build: of those, a check that looked at the log
// files without holding the shared lock failed 1 to 6 (on 2 processors as on 8). An
// instrumented binary starts several times slower and makes a quarter of them, for what its
// own checks find on the way.
int starts(int plain) { return instrumented_build() ? plain / 4 : plain; }

class BusyStateDb : public ::testing::Test {
 protected:
  // A first start makes the outbox, before anyone else opens it.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(run_once()); }

  void run_once() {
    SpawnOptions opts;
    opts.env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
    const ProcessResult r = ferrowick({"--config", config_, "run", "--once", "--dry-run"}, opts);
    ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
  }

  ServiceSetup setup_;
  const std::string config_ = setup_.config("kind = \"disabled\"\n");
};

TEST_F(BusyStateDb, EveryRunOnceStartsWhileOthersOpenAndClose) {
  OpenCloseLoops others(setup_.db(), kLoops);
  for (int i = 0; i < starts(100); ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(run_once());
  }
}

TEST_F(BusyStateDb, EveryDaemonGetsReadyWhileOthersOpenAndClose) {
  OpenCloseLoops others(setup_.db(), kLoops);
  for (int i = 0; i < starts(30); ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    DaemonProcess d(setup_.run(config_, 3600));
    ASSERT_TRUE(d.wait_for("ready"));
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
}

}  // namespace
}  // namespace fw::test
