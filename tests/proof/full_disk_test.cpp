// `ferrowick run` on a full disk: the state directory (database and spool, as in the default
// layout) on a small tmpfs, and the exports directory on another. A report that does not fit
// fails its collection cleanly and is collected once space is back; an export that does not fit
// fails cleanly and succeeds once space is back. Mounting needs root and a mount namespace of
// the test's own; elsewhere the tests are skipped.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "deliver/support/endpoint.hpp"
#include "proof/support/events.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;
using deliver::testing::Endpoint;

// Moves this process into a mount namespace of its own (once), in which nothing propagates back
// to the host: what the test mounts is seen by it and its children only, and goes with it.
// Empty on success, otherwise why not.
std::string own_mount_namespace() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return "";
  }();
  return why;
}

// A mount at `dir` (created when missing), undone (detached) on destruction.
class Mount {
 public:
  Mount(std::string dir, const char* source, const char* type, unsigned long flags, const std::string& options)
      : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    if (::mount(source, dir_.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
      error_ = "mount " + dir_ + ": " + std::strerror(errno);
  }
  ~Mount() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& error() const { return error_; }
  // New tmpfs options (its size, say) for the mounted file system.
  bool remount(const std::string& options) {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string dir_;
  std::string error_;
};

// A plugin whose output is about 3 MiB of base64 text: an archive of some 2.3 MiB.
const char* kBigPlugin =
    "#!/bin/sh\n{ printf '{\"blob\": \"'; head -c 2400000 /dev/urandom | base64 -w0; printf '\"}'; }"
    " > \"$1/a.json\"\n";

// Writes a file of `bytes` bytes at `path`, taking that much room on its file system.
void fill(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string block(1 << 16, 'f');
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, block.data(), std::min<uint64_t>(block.size(), bytes - done));
    ASSERT_GT(n, 0) << path << ": " << std::strerror(errno);
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
}

// Writes a file at `path` until its file system has no room left.
void fill_up(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string block(4096, 'f');
  ssize_t n;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(err, ENOSPC) << path << ": " << std::strerror(err);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> archives_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : list_dir(dir))
    if (name.find(".tar.gz") != std::string::npos) out.push_back(name);
  return out;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  }

  // The configuration with the state directory (database and spool) at {dir}/state, which
  // exists (the daemon never makes it). Retries wait 1 s at least.
  std::string config(const std::string& sender) {
    ::mkdir(state().c_str(), 0755);
    const std::string path = setup_.config(sender, 0, "", "retry_base = \"1s\"\n");
    std::string text = read_file(path);
    const std::string from = "spool_dir = \"" + setup_.dir() + "/spool/\"";
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, from.size(), "spool_dir = \"" + spool() + "/\"");
    write_file(path, text);
    return path;
  }
  std::string state() const { return setup_.dir() + "/state"; }
  std::string spool() const { return state() + "/spool"; }
  std::string db() const { return state() + "/state.db"; }
  std::string value(const std::string& sql) const { return db_value(db(), sql); }

  ServiceSetup setup_;
};

TEST_F(FullDisk, AReportThatDoesNotFitFailsCleanlyAndIsCollectedOnceSpaceIsBack) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=4m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  write_file(setup_.dir() + "/scripts/a.py", kBigPlugin, 0755);
  // Room for the database, not for the archive.
  fill(state() + "/filler", 3 << 20);

  DaemonProcess d(setup_.run(config("kind = \"loopback\"\nidle_poll = \"100ms\"\n")));
  auto tick_failed = [](const json& e) {
    return e.value("target", "") == "ferrowick.daemon" && e["fields"].value("message", "") == "tick failed";
  };
  const auto first = d.wait_for_event(tick_failed);
  ASSERT_TRUE(first) << d.stderr_text();
  const std::string error = (*first)["fields"].value("error", "");
  EXPECT_NE(error.find("tar failed: write tar entry"), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device (os error 28)"), std::string::npos) << error;

  // The daemon runs on, and every tick tries again, with the same result.
  ASSERT_TRUE(eventually(
      [&] {
        int failures = 0;
        for (const json& e : d.events()) failures += tick_failed(e);
        return failures >= 2;
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  // Nothing of the failed collections is left: no archive, partial or whole, and no row.
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});
  EXPECT_EQ(archives_in(spool()), std::vector<std::string>{});
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages"), "0");

  // Space comes back: the next tick collects, and the report is delivered.
  ASSERT_EQ(::unlink((state() + "/filler").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return value("SELECT status FROM outbox_messages") == "Acked"; },
                         std::chrono::milliseconds(50)))
      << d.stderr_text();
  const std::string path = value("SELECT payload_path FROM outbox_messages");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(std::to_string(st.st_size), value("SELECT payload_size FROM outbox_messages"));
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs"), "1");
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(FullDisk, AnExportThatDoesNotFitFailsCleanlyAndSucceedsOnceSpaceIsBack) {
  // The exports directory is fixed below /var/lib: here a temporary directory stands in for it,
  // and the exports directory itself is a tmpfs too small for the report.
  const std::string var_lib = setup_.dir() + "/var-lib";
  ASSERT_EQ(::mkdir(var_lib.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((var_lib + "/ferrowick").c_str(), 0755), 0);
  const std::string exports = var_lib + "/ferrowick/exports";
  Mount exports_fs(exports, "tmpfs", "tmpfs", 0, "size=1m,mode=0700");
  ASSERT_EQ(exports_fs.error(), "");
  Mount var_lib_mount("/var/lib", var_lib.c_str(), nullptr, MS_BIND | MS_REC, "");
  ASSERT_EQ(var_lib_mount.error(), "");

  write_file(setup_.dir() + "/scripts/a.py", kBigPlugin, 0755);
  Endpoint ep;
  ep.plan(json::array({{{"body", "status=FAIL: quota"}}}));  // every upload is refused
  DaemonProcess d(
      setup_.run(config("kind = \"http\"\nidle_poll = \"100ms\"\nendpoint_primary = \"" + ep.url() + "\"\n")));
  ASSERT_TRUE(d.wait_for("operator listener up"));
  ASSERT_TRUE(eventually([&] { return value("SELECT status FROM outbox_messages") == "DeadLetter"; },
                         std::chrono::milliseconds(50)))
      << d.stderr_text();
  const std::string id = value("SELECT id FROM outbox_messages");
  const std::string archive = read_file(value("SELECT payload_path FROM outbox_messages"));
  ASSERT_GT(archive.size(), 1u << 20);

  const ProcessResult failed = setup_.client({"dl", "export", id, "reports/report.tar.gz"});
  EXPECT_EQ(failed.status, 1) << describe(failed);
  EXPECT_NE(failed.err.find("No space left on device (os error 28)"), std::string::npos) << describe(failed);
  // Nothing is left behind but the directory the destination asked for.
  EXPECT_EQ(list_dir(exports + "/reports"), std::vector<std::string>{});

  // The daemon answers on, and with space back the same export succeeds.
  ASSERT_TRUE(exports_fs.remount("size=16m"));
  const ProcessResult exported = setup_.client({"dl", "export", id, "reports/report.tar.gz"});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  EXPECT_EQ(exported.out, "exported " + std::to_string(archive.size()) + " bytes to reports/report.tar.gz\n");
  EXPECT_EQ(read_file(exports + "/reports/report.tar.gz"), archive);
  EXPECT_EQ(list_dir(exports + "/reports"), std::vector<std::string>{"report.tar.gz"});

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

TEST_F(FullDisk, ADatabaseOnAFullDiskHoldsDeliveryBackUntilSpaceIsBack) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=4m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  Endpoint ep;
  // The first upload is put off for a few seconds, in which the disk fills up.
  ep.plan(json::array(
      {{{"status", 503}, {"reason", "X"}, {"headers", {{"Retry-After", "3"}}}}, {{"body", "status=OK;9"}}}));
  DaemonProcess d(
      setup_.run(config("kind = \"http\"\nidle_poll = \"200ms\"\nendpoint_primary = \"" + ep.url() + "\"\n")));
  ASSERT_TRUE(eventually([&] { return value("SELECT status || attempts FROM outbox_messages") == "Pending1"; },
                         std::chrono::milliseconds(10)))
      << d.stderr_text();
  fill_up(state() + "/filler");

  // The message falls due, and claiming it, which writes, fails: a warning for each try, no
  // faster than the idle poll.
  auto claim_failed = [](const json& e) {
    return e.value("target", "") == "ferrowick.sender.loop" && e["fields"].value("message", "") == "claim failed";
  };
  ASSERT_TRUE(eventually(
      [&] {
        int n = 0;
        for (const json& e : d.events()) n += claim_failed(e);
        return n >= 3;
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  ASSERT_EQ(::unlink((state() + "/filler").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return value("SELECT status FROM outbox_messages") == "Acked"; },
                         std::chrono::milliseconds(20)))
      << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();

  std::vector<double> failures;
  for (const json& e : d.events()) {
    if (claim_failed(e)) {
      failures.push_back(event_time(e));
      EXPECT_EQ(e["fields"].value("error", ""), "database error: database or disk is full");
    }
    // Nothing else complains: in particular no transaction is rolled back twice.
    if (e.value("level", "") == "ERROR") ADD_FAILURE() << e.dump();
  }
  for (size_t i = 1; i < failures.size(); ++i) EXPECT_GE(failures[i] - failures[i - 1], 0.19) << i;  // the idle poll
  ASSERT_EQ(ep.heads(), 2);
  EXPECT_EQ(ep.header(1, "Idempotency-Key"), ep.header(2, "Idempotency-Key"));
  EXPECT_EQ(value("SELECT attempts FROM outbox_messages"), "2");
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(FullDisk, ARunWhoseDatabaseCannotGrowRecordsNothingAndCollectsOnceSpaceIsBack) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=4m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  const std::string cfg = config("kind = \"disabled\"\n");
  {
    // A first run makes the database; its log files stay while another connection holds it.
    DaemonProcess d(setup_.run(cfg, 3600));
    ASSERT_TRUE(d.wait_for("ready"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  sqlite3* held = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db().c_str(), &held, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(held, "SELECT count(*) FROM outbox_messages", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(::mkdir(spool().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((spool() + "/.tmp").c_str(), 0755), 0);
  // One page left: room for the small archive, none for the database's log to grow.
  fill_up(state() + "/filler");
  ASSERT_EQ(::truncate((state() + "/filler").c_str(), static_cast<off_t>(file_size(state() + "/filler") - 4096)), 0);

  SpawnOptions env;
  env.env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  const ProcessResult failed = ferrowick({"--config", cfg, "run", "--once"}, env);
  EXPECT_EQ(failed.status, 1) << describe(failed);
  EXPECT_NE(failed.err.find("\nferrowick: database error: database or disk is full"), std::string::npos)
      << describe(failed);
  EXPECT_EQ(failed.err.find("cannot rollback"), std::string::npos) << describe(failed);
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages"), "0");
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});
  // Where the database first needs room decides whether the collection got as far as its
  // archive. If it did, the finished archive, which no row names, is left for the vacuum's
  // sweep of orphans.
  const std::vector<std::string> orphans = archives_in(spool());
  EXPECT_LE(orphans.size(), 1u);

  ASSERT_EQ(::unlink((state() + "/filler").c_str()), 0);
  const ProcessResult collected = ferrowick({"--config", cfg, "run", "--once"}, env);
  EXPECT_EQ(collected.status, 0) << describe(collected);
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE status = 'Pending'"), "1");
  const std::string path = value("SELECT payload_path FROM outbox_messages");
  EXPECT_TRUE(file_exists(path));
  EXPECT_EQ(std::find(orphans.begin(), orphans.end(), path.substr(path.rfind('/') + 1)), orphans.end());
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  sqlite3_close(held);
}

}  // namespace
}  // namespace fw::test
