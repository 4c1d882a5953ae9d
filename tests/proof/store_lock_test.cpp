// One service per state directory: a second `ferrowick run` on the same files is refused at its
// start, naming the lock and its holder, and touches nothing; `run --once` beside the running
// service still stores its report, and leaves the files to the service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

// Name, inode and modification time of every file in `dir`: what "touching nothing" keeps.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& name : list_dir(dir)) {
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[name] = std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_size);
  }
  return out;
}

TEST(StoreLock, ASecondServiceOnTheSameFilesIsRefusedTouchingNothing) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  DaemonProcess first(setup.run(cfg, 3600));
  ASSERT_TRUE(first.wait_for("ready")) << first.stderr_text();
  // Stopped, so that nothing of its own changes the files while the second one starts.
  ASSERT_TRUE(first.pause());
  const auto before = files_of(setup.dir());

  DaemonProcess second(setup.run(cfg, 3600));
  EXPECT_EQ(second.wait_exit(), 1) << second.stderr_text();
  const std::string lock = setup.dir() + "/.state.db.lock";
  EXPECT_EQ(last_line(second.stderr_text()), "ferrowick: opening outbox db at " + setup.db() +
                                                 ": in use by another process: " + lock + " is held by process " +
                                                 std::to_string(first.pid()) + " (" + FW_BINARY + " --config " + cfg +
                                                 " run)");
  EXPECT_EQ(files_of(setup.dir()), before);

  // The first one runs on, and stops as usual.
  first.resume();
  EXPECT_TRUE(eventually([&] { return setup.client({"status"}).status == 0; })) << first.stderr_text();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.stderr_text();
}

TEST(StoreLock, RunOnceBesideTheServiceStoresItsReportAndLeavesTheFilesToIt) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  DaemonProcess service(setup.run(cfg, 3600));
  ASSERT_TRUE(service.wait_for("ready")) << service.stderr_text();

  const ProcessResult once = ferrowick({"--config", cfg, "run", "--once"});
  EXPECT_TRUE(once.exited && once.status == 0) << describe(once);
  EXPECT_EQ(setup.value("SELECT count(*) FROM outbox_messages WHERE status = 'Pending'"), "1");
  // Only the service keeps hidden names, and they are the service's files'.
  struct stat held {}, db {};
  ASSERT_EQ(::stat((setup.dir() + "/.state.db.held").c_str(), &held), 0);
  ASSERT_EQ(::stat(setup.db().c_str(), &db), 0);
  EXPECT_EQ(held.st_ino, db.st_ino);

  // The service's look finds its files in place, and it stops as usual.
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.stderr_text();
  EXPECT_EQ(setup.value("SELECT count(*) FROM outbox_messages WHERE status = 'Pending'"), "1");
}

// With the service gone (killed), the lock is free: the next start takes it.
TEST(StoreLock, TheLockOfAKilledServiceIsTakenByTheNextStart) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  {
    DaemonProcess first(setup.run(cfg, 3600));
    ASSERT_TRUE(first.wait_for("ready")) << first.stderr_text();
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  }
  DaemonProcess second(setup.run(cfg, 3600));
  ASSERT_TRUE(second.wait_for("ready")) << second.stderr_text();
  EXPECT_EQ(read_file(setup.dir() + "/.state.db.lock"), std::to_string(second.pid()) + "\n");
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
}

// The service's database removed, and the service stopped in the middle of putting it back (a
// complete copy beside the path, its log and index still named there): a `run --once` started
// then settles nothing, creates nothing at the path and removes nothing; it ends with an error,
// and the service, let go on, puts its database back with everything.
TEST(StoreLock, RunOnceDuringTheServicesRepairTouchesNone) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  DaemonProcess service(setup.run(cfg, 3600));
  ASSERT_TRUE(service.wait_for("ready")) << service.stderr_text();
  ASSERT_TRUE(service.pause());
  const std::string copy = setup.dir() + "/.state.db.6f1c2f0e-7d3b-4c1e-9a55-2b1d8e0c4a11.restore";
  write_file(copy, read_file(setup.db()));
  ASSERT_EQ(::unlink(setup.db().c_str()), 0);
  const auto before = files_of(setup.dir());

  const ProcessResult once = ferrowick({"--config", cfg, "run", "--once"});
  EXPECT_TRUE(once.exited && once.status == 1) << describe(once);
  EXPECT_NE(once.err.find("no database at the path while another process owns its files"), std::string::npos)
      << once.err;
  EXPECT_EQ(files_of(setup.dir()), before);

  service.resume();
  EXPECT_TRUE(eventually([&] { return file_exists(setup.db()); })) << service.stderr_text();
  ASSERT_TRUE(service.wait_for("outbox database was removed; put it back from its hidden name"))
      << service.stderr_text();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0) << service.stderr_text();
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace fw::test
