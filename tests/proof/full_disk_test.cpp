// `ferrowick run` on a small or full disk: the state directory (database and spool, as in the
// default layout) on a small tmpfs, and the exports directory on another. The collection never
// takes the room the store keeps in reserve; a report that another program leaves no room for
// fails its collection cleanly and is collected once space is back; the store's work resumes as
// soon as its writes fit; an export that does not fit fails cleanly and succeeds once space is
// back. Mounting needs root and a mount namespace of the test's own; elsewhere the tests are
// skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "collect/disk_space.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "deliver/support/endpoint.hpp"
#include "proof/support/events.hpp"
#include "support/mount.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/sql.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;
using deliver::testing::Endpoint;

// A plugin whose output is about 3 MiB of base64 text: an archive of some 2.3 MiB.
const char* kBigPlugin =
    "#!/bin/sh\n{ printf '{\"blob\": \"'; head -c 2400000 /dev/urandom | base64 -w0; printf '\"}'; }"
    " > \"$1/a.json\"\n";

// A plugin whose output is about 2.7 MiB of base64 text: an archive of some 2 MiB.
const char* kMidPlugin =
    "#!/bin/sh\n{ printf '{\"blob\": \"'; head -c 2000000 /dev/urandom | base64 -w0; printf '\"}'; }"
    " > \"$1/a.json\"\n";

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

uint64_t free_bytes(const std::string& dir) {
  struct statvfs vfs {};
  EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0) << dir;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The least free space a file system had while this lives, sampled every millisecond.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(std::string dir) : dir_(std::move(dir)), least_(free_bytes(dir_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        struct statvfs vfs {};
        if (::statvfs(dir_.c_str(), &vfs) == 0)
          least_ = std::min<uint64_t>(least_, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a sampling period, not a wait for anything
      }
    });
  }
  ~FreeSpaceWatch() { stop(); }
  FreeSpaceWatch(const FreeSpaceWatch&) = delete;
  FreeSpaceWatch& operator=(const FreeSpaceWatch&) = delete;
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return least_;
  }

 private:
  std::string dir_;
  std::atomic<uint64_t> least_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_event(const json& e, const std::string& target, const std::string& message) {
  return e.value("target", "") == target && e["fields"].value("message", "") == message;
}

int count_events(const DaemonProcess& d, const std::string& target, const std::string& message) {
  int n = 0;
  for (const json& e : d.events()) n += is_event(e, target, message);
  return n;
}

bool is_low_space_skip(const json& e, const std::string& mount) {
  return is_event(e, "ferrowick.outbox.quota", "skipping collection — low disk space") &&
         e["fields"].value("path", "") == mount;
}

// Waits until the daemon has skipped `n` collections for want of space on the file system
// mounted at `mount`.
bool skips_for_space(const DaemonProcess& d, const std::string& mount, int n) {
  return eventually(
      [&] {
        int skips = 0;
        for (const json& e : d.events()) skips += is_low_space_skip(e, mount);
        return skips >= n;
      },
      std::chrono::milliseconds(50));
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
  // exists (the daemon never makes it). Retries wait 1 s at least. `more` goes into the outbox
  // section and may open further sections.
  std::string config(const std::string& sender, const std::string& more = "") {
    ::mkdir(state().c_str(), 0755);
    const std::string path = setup_.config(sender, 0, "", "retry_base = \"1s\"\n" + more);
    std::string text = read_file(path);
    const std::string from = "spool_dir = \"" + setup_.dir() + "/spool/\"";
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, from.size(), "spool_dir = \"" + spool() + "/\"");
    write_file(path, text);
    return path;
  }
  // The same configuration with the work directories on the state file system too.
  std::string config_all_on_state(const std::string& sender, const std::string& more = "") {
    const std::string path = config(sender, more);
    std::string text = read_file(path);
    for (const char* dir : {"/work/prelim", "/work/final"}) {
      const std::string from = "\"" + setup_.dir() + dir + "\"";
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), "\"" + state() + dir + "\"");
    }
    write_file(path, text);
    return path;
  }
  std::string state() const { return setup_.dir() + "/state"; }
  std::string spool() const { return state() + "/spool"; }
  std::string db() const { return state() + "/state.db"; }
  std::string value(const std::string& sql) const { return db_value(db(), sql); }

  // Waits until `sql` gives a value that `wanted` accepts, read again under the database's
  // write lock, and stops the daemon (DaemonProcess::pause) then: no write of the daemon's was
  // under way, and none is made until it is resumed. Returns that value; empty when none came.
  std::string pause_at(const DaemonProcess& d, const std::string& sql,
                       const std::function<bool(const std::string&)>& wanted) const {
    std::string seen;
    const bool paused = eventually(
        [&] {
          if (!wanted(value(sql))) return false;  // a look without the lock first
          WriteLock tx(db());
          seen = tx.value(sql);
          return tx.held() && wanted(seen) && d.pause();
        },
        std::chrono::milliseconds(10));
    return paused ? seen : "";
  }

  ServiceSetup setup_;
};

TEST_F(FullDisk, AReportThatDoesNotFitIsNotBuiltAndIsCollectedOnceSpaceIsBack) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=16m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  // Room for the reserve and the report when the collection starts; then another program (here
  // the plugin, once) fills the disk, and the archive no longer fits.
  const std::string flag = setup_.dir() + "/fill-once";
  write_file(flag, "");
  write_file(setup_.dir() + "/scripts/a.py",
             std::string(kBigPlugin) + "if [ -e '" + flag + "' ]; then rm -f '" + flag + "'; head -c 64m /dev/zero > '" +
                 state() + "/filler' 2>/dev/null || true; fi\n",
             0755);

  DaemonProcess d(setup_.run(config("kind = \"loopback\"\nidle_poll = \"100ms\"\n")));
  // The collection judges the report by the plugin's output before it writes any of it: the
  // archive would not fit, so nothing is built. Every later tick finds too little room as well.
  const std::string mount = real_path(state());
  const auto first = d.wait_for_event([&](const json& e) { return is_low_space_skip(e, mount); });
  ASSERT_TRUE(first) << d.stderr_text();
  EXPECT_EQ((*first)["fields"].value("free_bytes", uint64_t{1}), 0u);
  // The archive, as estimated: the plugin's random text compresses by a quarter.
  EXPECT_GT((*first)["fields"].value("expected_bytes", uint64_t{0}), 2000000u);
  ASSERT_TRUE(skips_for_space(d, mount, 2)) << d.stderr_text();
  // The disk is full, so not even the skipped run can be stored: those ticks fail with the
  // database's error, and the daemon runs on.
  for (const json& e : d.events()) {
    if (is_event(e, "ferrowick.daemon", "tick failed")) {
      EXPECT_EQ(e["fields"].value("error", ""), "database error: database or disk is full") << e.dump();
    }
  }
  EXPECT_EQ(count_events(d, "ferrowick.run.built", "built tarball"), 0);
  // Nothing of the collection is left: no archive, partial or whole, no run with one, no outputs.
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});
  EXPECT_EQ(archives_in(spool()), std::vector<std::string>{});
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs WHERE status != 'SkippedByQuota'"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages"), "0");
  EXPECT_EQ(list_dir(setup_.dir() + "/work/prelim"), std::vector<std::string>{});

  // Space comes back: the next tick collects, and the report is delivered.
  ASSERT_EQ(::unlink((state() + "/filler").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return value("SELECT status FROM outbox_messages") == "Acked"; },
                         std::chrono::milliseconds(50)))
      << d.stderr_text();
  const std::string path = value("SELECT payload_path FROM outbox_messages");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(std::to_string(st.st_size), value("SELECT payload_size FROM outbox_messages"));
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs WHERE status = 'Enqueued'"), "1");
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// The store, the spool and the work directories on one small disk, with plugins whose output
// is small in the report but large on the disk: a report is judged by what it will write (its
// document and its compressed archive), not by every byte the plugins left, so each of these is
// collected, again and again, and the disk keeps the reserve throughout.
TEST_F(FullDisk, AReportIsJudgedByWhatItWillWriteNotByWhatThePluginsLeft) {
  struct Case {
    const char* what;
    const char* size;
    std::string plugin;
  };
  const Case cases[] = {
      {"3 MB of JSON that compresses well, on 16 MiB", "size=16m",
       "{ printf '{\"b\": \"'; yes 'host=alpha status=ok load=0.25' | head -c 3000000 | tr '\\n' ' '; printf '\"}'; }"
       " > \"$1/p.json\"\n"},
      {"a 20 MB scratch.log beside the output, on 64 MiB", "size=64m",
       "echo '{\"n\": 1}' > \"$1/p.json\"\nhead -c 20000000 /dev/zero > \"$1/scratch.log\"\n"},
      {"2400 files of 10 bytes beside the output, on 32 MiB", "size=32m",
       "echo '{\"n\": 1}' > \"$1/p.json\"\n"
       "i=0; while [ $i -lt 2400 ]; do echo 123456789 > \"$1/f$i.txt\"; i=$((i+1)); done\n"},
  };
  const std::string cfg = config_all_on_state("kind = \"disabled\"\n");
  SpawnOptions env;
  env.env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mount tmpfs(state(), "tmpfs", "tmpfs", 0, std::string(c.size) + ",mode=0755");
    ASSERT_EQ(tmpfs.error(), "");
    write_file(setup_.dir() + "/scripts/a.py", "#!/bin/sh\n" + c.plugin, 0755);
    FreeSpaceWatch watch(state());
    for (int i = 0; i < 3; ++i) {
      const ProcessResult r = ferrowick({"--config", cfg, "run", "--once"}, env);
      EXPECT_EQ(r.status, 0) << describe(r);
    }
    EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE status = 'Pending'"), "3");
    EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs WHERE status = 'SkippedByQuota'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE payload_size < 100000"), "3");
    EXPECT_GE(watch.stop(), collect::kStoreReserveBytes);
  }
}

// A plugin that leaves more than the disk has room for beside the reserve: the work directories,
// the spool and the database on one small file system, the endpoint up. The report is judged by
// the output before anything of it is written, so no tick writes the disk full or fails; the
// output goes, and the disk keeps the reserve throughout.
TEST_F(FullDisk, AnOutputLargerThanTheRoomLeftNeverTakesTheReserve) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=24m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  // About 12 MB of output: base64 text of 9 MB of random bytes.
  write_file(setup_.dir() + "/scripts/a.py",
             "#!/bin/sh\n{ printf '{\"blob\": \"'; head -c 9000000 /dev/urandom | base64 -w0; printf '\"}'; }"
             " > \"$1/a.json\"\n",
             0755);
  FreeSpaceWatch watch(state());
  DaemonProcess d(setup_.run(config_all_on_state("kind = \"loopback\"\nidle_poll = \"100ms\"\n",
                                                 "[scheduler]\nreport_period = \"2s\"\n")));
  ASSERT_TRUE(skips_for_space(d, real_path(state()), 4)) << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  const uint64_t least = watch.stop();

  EXPECT_EQ(count_events(d, "ferrowick.daemon", "tick failed"), 0) << d.stderr_text();
  EXPECT_EQ(count_events(d, "ferrowick.run.built", "built tarball"), 0) << d.stderr_text();
  for (const json& e : d.events())
    if (e.value("level", "") == "ERROR") ADD_FAILURE() << e.dump();
  EXPECT_GE(least, collect::kStoreReserveBytes);
  // Each skip is stored with its reason, and nothing of the collections is left.
  EXPECT_GE(std::stoi(value("SELECT count(*) FROM ferrowick_runs WHERE status = 'SkippedByQuota' AND error LIKE "
                            "'low disk space on %'")),
            4);
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs WHERE status != 'SkippedByQuota'"), "0");
  EXPECT_EQ(list_dir(state() + "/work/prelim"), std::vector<std::string>{});
  EXPECT_EQ(list_dir(state() + "/work/final"), std::vector<std::string>{});
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});
  EXPECT_EQ(archives_in(spool()), std::vector<std::string>{});
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// A disk of 9 MiB, little more than the reserve: the store's write-ahead log must give its room
// back, or it alone keeps the free space under the reserve and no report is ever collected
// again. Small reports, collected and delivered every two seconds, go on being collected.
TEST_F(FullDisk, TheStoresLogLeavesADiskLittleLargerThanTheReserveUsable) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=9m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  DaemonProcess d(setup_.run(config_all_on_state("kind = \"loopback\"\nidle_poll = \"100ms\"\n",
                                                 "vacuum_interval = \"1s\"\n[scheduler]\nreport_period = \"2s\"\n")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int acked = 0;
  while (acked < 15 && std::chrono::steady_clock::now() < deadline) {
    acked = 0;
    for (const json& e : d.events()) acked += e["fields"].value("phase", "") == "ack_end";
    if (count_events(d, "ferrowick.outbox.quota", "skipping collection — low disk space") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a polling period
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_GE(acked, 15) << d.stderr_text();
  EXPECT_EQ(count_events(d, "ferrowick.outbox.quota", "skipping collection — low disk space"), 0) << d.stderr_text();
  EXPECT_EQ(count_events(d, "ferrowick.daemon", "tick failed"), 0) << d.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// An operator tells a collection skipped for want of disk space from one skipped for the quota
// without the log: by the status and by the tick counter.
TEST_F(FullDisk, ALowDiskSkipIsNamedInTheStatusAndTheMetrics) {
  // The work directories on a file system of 2 MiB, far less than the reserve.
  Mount tmpfs(setup_.dir() + "/work", "tmpfs", "tmpfs", 0, "size=2m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  const uint16_t port = free_loopback_port();
  DaemonProcess d(setup_.run(setup_.config("kind = \"loopback\"\nidle_poll = \"100ms\"\n", port)));
  ASSERT_TRUE(d.wait_for("skipping collection — low disk space")) << d.stderr_text();
  ASSERT_TRUE(d.wait_for("metrics listener up"));
  ASSERT_TRUE(d.wait_for("operator listener up"));

  const ProcessResult text = setup_.client({"status"});
  ASSERT_EQ(text.status, 0) << describe(text);
  EXPECT_NE(text.out.find("  health_state:      ok\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  last_outcome:      Some(\"skipped_low_disk\")\n"), std::string::npos) << text.out;
  const ProcessResult as_json = setup_.client({"status", "--json"});
  ASSERT_EQ(as_json.status, 0) << describe(as_json);
  EXPECT_EQ(json::parse(as_json.out)["scheduler"]["last_outcome"], "skipped_low_disk") << as_json.out;

  const auto [code, body] = http_get(port, "/metrics");
  ASSERT_EQ(code, 200);
  const std::string series = "ferrowick_scheduler_tick_total{result=\"skipped_low_disk\"} ";
  const size_t at = body.find(series);
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_GE(std::stoi(body.substr(at + series.size())), 1) << body;
  EXPECT_EQ(body.find("result=\"skipped_quota\""), std::string::npos) << body;
  // The stored run keeps its status and names the reason.
  EXPECT_EQ(setup_.value("SELECT status FROM ferrowick_runs LIMIT 1"), "SkippedByQuota");
  const std::string why = setup_.value("SELECT error FROM ferrowick_runs LIMIT 1");
  EXPECT_EQ(why.rfind("low disk space on " + real_path(setup_.dir() + "/work") + ": ", 0), 0u) << why;

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

// No inode left where the work directories go: the collection cannot make them, and each tick
// is a low-disk skip naming the directory, counted and shown as one, stored with its reason,
// and leaving nothing of what it made; no tick fails. Once there are inodes again, the next
// tick collects.
TEST_F(FullDisk, NoFreeInodeForTheWorkDirectoriesSkipsTheCollection) {
  // Room for the lock file beside the work directories, and for nothing more.
  const std::string work = setup_.dir() + "/work";
  Mount tmpfs(work, "tmpfs", "tmpfs", 0, "size=32m,mode=0755,nr_inodes=2");
  ASSERT_EQ(tmpfs.error(), "");
  write_file(setup_.dir() + "/scripts/a.py", "#!/bin/sh\necho '{}' > \"$1/a.json\"\n", 0755);
  const uint16_t port = free_loopback_port();
  DaemonProcess d(setup_.run(setup_.config("kind = \"loopback\"\nidle_poll = \"100ms\"\n", port)));
  const std::string prelim = real_path(work) + "/prelim";
  ASSERT_TRUE(skips_for_space(d, prelim, 2)) << d.stderr_text();
  ASSERT_TRUE(d.wait_for("operator listener up"));
  const ProcessResult status = setup_.client({"status", "--json"});
  ASSERT_EQ(status.status, 0) << describe(status);
  EXPECT_EQ(json::parse(status.out)["scheduler"]["last_outcome"], "skipped_low_disk") << status.out;
  const auto [code, body] = http_get(port, "/metrics");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(body.find("result=\"error\""), std::string::npos) << body;
  const std::string why = setup_.value("SELECT error FROM ferrowick_runs WHERE status = 'SkippedByQuota' LIMIT 1");
  EXPECT_EQ(why.rfind("low disk space on " + prelim + ": ", 0), 0u) << why;
  EXPECT_EQ(list_dir(work), std::vector<std::string>{"collect.lock"});
  EXPECT_EQ(count_events(d, "ferrowick.phase", ""), 0);  // no plugin ran

  // Inodes again: the next tick collects, and the report is delivered.
  ASSERT_TRUE(tmpfs.remount("nr_inodes=64"));
  ASSERT_TRUE(eventually([&] { return setup_.value("SELECT status FROM outbox_messages LIMIT 1") == "Acked"; },
                         std::chrono::milliseconds(50)))
      << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(count_events(d, "ferrowick.daemon", "tick failed"), 0) << d.stderr_text();
  for (const json& e : d.events())
    if (e.value("level", "") == "ERROR") ADD_FAILURE() << e.dump();
}

// The scenario: the store and the spool on a small file system, reports arriving while
// the endpoint is down. The collection stops while the store still has its reserve; when the
// endpoint is back everything is delivered, the vacuum frees the room and collecting resumes,
// all without a restart.
TEST_F(FullDisk, TheAgentNeverFillsItsOwnDiskAndDeliversEverythingOnceTheEndpointIsBack) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=24m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  write_file(setup_.dir() + "/scripts/a.py", kMidPlugin, 0755);
  deliver::testing::Endpoint::Options options;
  options.discard = true;
  Endpoint ep(options);
  ep.plan(json::array({{{"status", 503}, {"reason", "Unavailable"}}}));
  FreeSpaceWatch watch(state());
  DaemonProcess d(setup_.run(
      config("kind = \"http\"\nidle_poll = \"100ms\"\nendpoint_primary = \"" + ep.url() + "\"\n",
             "retry_max_backoff = \"2s\"\nvacuum_interval = \"1s\"\n[scheduler]\nreport_period = \"2s\"\n"),
      2));

  // Reports pile up until the next one would eat into the reserve.
  const std::string mount = real_path(state());
  const auto low = d.wait_for_event([&](const json& e) {
    return is_event(e, "ferrowick.outbox.quota", "skipping collection — low disk space");
  });
  ASSERT_TRUE(low) << d.stderr_text();
  const json& f = (*low)["fields"];
  EXPECT_EQ(f.value("path", ""), mount);
  EXPECT_EQ(f.value("reserve_bytes", uint64_t{0}), collect::kStoreReserveBytes);
  EXPECT_LT(f.value("free_bytes", uint64_t{0}), collect::kStoreReserveBytes + f.value("expected_bytes", uint64_t{0}));
  // The report as judged before it was built (an archive of 2 MB), or, when the store's own
  // writes took the last of the room while it was built, the archive's write that would have
  // crossed the reserve (one buffer and the slack).
  const uint64_t expected = f.value("expected_bytes", uint64_t{0});
  EXPECT_TRUE(expected > 2000000u || (expected > 0 && expected <= (32u << 10) + collect::SpaceBudget::kSlackBytes))
      << expected;
  const int stored = std::stoi(value("SELECT count(*) FROM outbox_messages WHERE status != 'Acked'"));
  EXPECT_GE(stored, 4);
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE status = 'Acked'"), "0");
  EXPECT_EQ(value("SELECT error FROM ferrowick_runs WHERE status = 'SkippedByQuota' LIMIT 1")
                .rfind("low disk space on " + mount + ": ", 0),
            0u);
  // The store keeps working in its reserve: the failing uploads are retried, not refused.
  ASSERT_TRUE(eventually([&] { return ep.heads() >= stored + 3; }, std::chrono::milliseconds(50))) << d.stderr_text();
  EXPECT_EQ(count_events(d, "ferrowick.sender.loop", "claim failed"), 0) << d.stderr_text();

  // The endpoint is back: every stored report is delivered and its archive removed, and the
  // collection resumes.
  const std::string waiting = value("SELECT group_concat(payload_path, ' ') FROM outbox_messages");
  const int built_before = count_events(d, "ferrowick.run.built", "built tarball");
  ep.plan(json::array({{{"body", "status=OK;7"}}}));
  ASSERT_TRUE(eventually(
      [&] {
        return value("SELECT count(*) FROM ferrowick_runs WHERE status = 'Enqueued' AND sent_at IS NULL") == "0" &&
               count_events(d, "ferrowick.run.built", "built tarball") >= built_before + 2;
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t at = 0; at < waiting.size();) {
          const size_t end = std::min(waiting.find(' ', at), waiting.size());
          if (file_exists(waiting.substr(at, end - at))) return false;
          at = end + 1;
        }
        return true;
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE status = 'DeadLetter'"), "0");

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  for (const json& e : d.events())
    if (e.value("level", "") == "ERROR") ADD_FAILURE() << e.dump();
  EXPECT_EQ(count_events(d, "ferrowick.daemon", "tick failed"), 0) << d.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  // The agent's own writes never took the file system below the store's reserve; the store's
  // own growth inside it stays small.
  const uint64_t least = watch.stop();
  EXPECT_GT(least, collect::kStoreReserveBytes - (1u << 20)) << least;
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
  // Room for the store's reserve and the report, until another program takes it.
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=12m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  Endpoint ep;
  // Each upload is put off for a few seconds until the disk has filled up.
  ep.plan(json::array({{{"status", 503}, {"reason", "X"}, {"headers", {{"Retry-After", "3"}}}}}));
  DaemonProcess d(
      setup_.run(config("kind = \"http\"\nidle_poll = \"200ms\"\nendpoint_primary = \"" + ep.url() + "\"\n")));
  // The disk fills up while the report waits for its next upload, with the daemon held still
  // meanwhile. (Should the next upload have been claimed before the test looked, a test held up
  // for seconds, it is put off again and the wait after it is taken.)
  const std::string held =
      pause_at(d, "SELECT status || ' ' || attempts FROM outbox_messages",
               [](const std::string& v) { return v.rfind("Pending ", 0) == 0 && v != "Pending 0"; });
  ASSERT_NE(held, "") << d.stderr_text();
  const int uploads = std::stoi(held.substr(8));
  fill_up(state() + "/filler");
  d.resume();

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
  // No upload is made while the disk is full: the next one, once there is room, is accepted.
  ep.plan(json::array({{{"body", "status=OK;9"}}}));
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
  ASSERT_EQ(ep.heads(), uploads + 1);
  for (int n = 2; n <= ep.heads(); ++n) EXPECT_EQ(ep.header(n, "Idempotency-Key"), ep.header(1, "Idempotency-Key"));
  EXPECT_EQ(value("SELECT attempts FROM outbox_messages"), std::to_string(uploads + 1));
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(FullDisk, TheVacuumHeldBackByAFullDiskFreesTheSpaceAsSoonAsAWriteFits) {
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=12m,mode=0755");
  ASSERT_EQ(tmpfs.error(), "");
  DaemonProcess d(setup_.run(config("kind = \"loopback\"\nidle_poll = \"100ms\"\n",
                                    "vacuum_interval = \"1s\"\n[scheduler]\nreport_period = \"2s\"\n"),
                             2));
  // Another program fills the disk while a delivered report waits for the vacuum, with the
  // daemon held still meanwhile. (A vacuum pass that comes before the test looks takes that one
  // away; the next report is waited for then.)
  const std::string acked =
      pause_at(d, "SELECT group_concat(payload_path, ' ') FROM outbox_messages WHERE status = 'Acked'",
               [](const std::string& v) { return v.rfind('/', 0) == 0; });  // paths, not NULL or a failure
  ASSERT_NE(acked, "") << d.stderr_text();
  fill_up(state() + "/filler");
  d.resume();
  const int failures_before = count_events(d, "ferrowick.vacuum", "vacuum_acked failed");
  ASSERT_TRUE(eventually(
      [&] { return count_events(d, "ferrowick.vacuum", "vacuum_acked failed") >= failures_before + 2; },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  EXPECT_NE(value("SELECT count(*) FROM outbox_messages WHERE status = 'Acked'"), "0");

  // A little room comes back, far less than the reserve: the vacuum's next pass deletes the
  // delivered reports and their archives, and what arrived meanwhile is delivered.
  ASSERT_EQ(::truncate((state() + "/filler").c_str(), static_cast<off_t>(file_size(state() + "/filler") - (256 << 10))),
            0);
  ASSERT_TRUE(eventually(
      [&] {
        return value("SELECT count(*) FROM outbox_messages WHERE status != 'Acked'") == "0" &&
               value("SELECT count(*) FROM outbox_messages WHERE status = 'Acked'") == "0";
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  // The archives go on the file workers after their rows: waited for, not looked at once.
  auto acked_left = [&] {
    std::string left;
    for (size_t at = 0; at < acked.size();) {
      const size_t end = std::min(acked.find(' ', at), acked.size());
      if (file_exists(acked.substr(at, end - at))) left += acked.substr(at, end - at) + " ";
      at = end + 1;
    }
    return left;
  };
  EXPECT_TRUE(eventually([&] { return acked_left().empty(); }, std::chrono::milliseconds(50))) << acked_left();
  // The collection waits for the reserve.
  ASSERT_TRUE(d.wait_for("skipping collection — low disk space")) << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(FullDisk, ARunWhoseDatabaseCannotGrowRecordsNothingAndCollectsOnceSpaceIsBack) {
  // Room for the store's reserve and the report once the filler is gone.
  Mount tmpfs(state(), "tmpfs", "tmpfs", 0, "size=12m,mode=0755");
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
  // One page left: none for the database's log to grow.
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
  // Far less than the reserve is free, so the collection is skipped before anything is built;
  // the skipped run cannot be stored either.
  EXPECT_NE(failed.err.find("skipping collection — low disk space"), std::string::npos) << describe(failed);
  EXPECT_EQ(list_dir(spool() + "/.tmp"), std::vector<std::string>{});
  EXPECT_EQ(archives_in(spool()), std::vector<std::string>{});

  // With a little room, less than the reserve, the skipped run is stored and named to the operator.
  ASSERT_EQ(::truncate((state() + "/filler").c_str(), static_cast<off_t>(file_size(state() + "/filler") - (1 << 20))),
            0);
  const ProcessResult skipped = ferrowick({"--config", cfg, "run", "--once"}, env);
  EXPECT_EQ(skipped.status, 1) << describe(skipped);
  const std::string why = value("SELECT error FROM ferrowick_runs WHERE status = 'SkippedByQuota'");
  EXPECT_EQ(why.rfind("low disk space on " + real_path(state()) + ": ", 0), 0u) << why;
  EXPECT_NE(skipped.err.find("\nferrowick: no report was made: " + why + "\n"), std::string::npos) << describe(skipped);
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages"), "0");

  ASSERT_EQ(::unlink((state() + "/filler").c_str()), 0);
  const ProcessResult collected = ferrowick({"--config", cfg, "run", "--once"}, env);
  EXPECT_EQ(collected.status, 0) << describe(collected);
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages WHERE status = 'Pending'"), "1");
  EXPECT_TRUE(file_exists(value("SELECT payload_path FROM outbox_messages")));
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
  sqlite3_close(held);
}

}  // namespace
}  // namespace fw::test
