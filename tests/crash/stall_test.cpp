// A disk that stops answering while the daemon runs: a store call never returns. The daemon
// still stops on SIGTERM, within its bounds, with exit status 0.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/support/crash_harness.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/sockets.hpp"
#include "support/sql.hpp"

namespace fw::test {
namespace {

// The daemon with a database whose first write, once armed, stops its thread for good; and a
// run old enough for the vacuum to delete, so that a pass after the arming writes, and stalls
// there. Returns once a write is stuck.
class StalledStore {
 public:
  explicit StalledStore(uint16_t metrics_port = 0) { start(metrics_port); }
  bool stalled() const { return stalled_; }
  DaemonProcess& daemon() { return *d_; }

 private:
  void start(uint16_t metrics_port) {
    const std::string cfg =
        setup_.config("kind = \"disabled\"\n", metrics_port, "", "vacuum_interval = \"1s\"\n");
    DaemonProcess::Options o = setup_.run(cfg, 3600);
    const std::string arm = setup_.dir() + "/arm", report = setup_.dir() + "/report";
    std::vector<std::string> env = {"LD_PRELOAD=" FW_CRASHPOINT, "FW_CRASH_CALLS=write,fsync",
                                    "FW_CRASH_PATHS=" + setup_.db(), "FW_CRASH_IGNORE=-shm", "FW_CRASH_AT=1",
                                    "FW_CRASH_WHEN=stall", "FW_CRASH_ARM=" + arm, "FW_CRASH_REPORT=" + report};
    for (auto& e : crash::sanitizer_env(true)) env.push_back(e);
    o.env.insert(o.env.end(), env.begin(), env.end());
    d_.emplace(o);
    if (!d_->wait_for("ready")) {
      ADD_FAILURE() << d_->stderr_text();
      return;
    }
    // The run goes in under the database's write lock, taken before the arming and given back
    // by the commit after it. Until the commit no pass sees the run, so none deletes it unarmed
    // (the daemon's passes come every second); from the arming on, any write of the daemon's is
    // the one that stalls, and none to the log comes before the commit. The first pass after
    // the commit deletes the run, and stalls in that write unless another one stalled first.
    {
      WriteLock tx(setup_.db());
      ASSERT_TRUE(tx.held());
      ASSERT_TRUE(tx.exec(
          "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, created_at) "
          "VALUES ('0190f4a2-7b1c-7d3e-8f40-123456789abc', '9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b', 'Master', 0, "
          "1, 'Failed', 1)"));
      write_file(arm, "");
      ASSERT_TRUE(tx.commit());
    }
    stalled_ = eventually(
        [&] { return file_exists(report) && read_file(report).find("crash 1 stall") != std::string::npos; });
    if (!stalled_) ADD_FAILURE() << d_->stderr_text();
  }

  ServiceSetup setup_;
  std::optional<DaemonProcess> d_;
  bool stalled_ = false;
};

TEST(DiskThatStopsAnswering, TheDaemonStillStopsOnSigterm) {
  StalledStore s;
  ASSERT_TRUE(s.stalled());
  DaemonProcess& d = s.daemon();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  const auto messages = d.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "stopping"), messages.end());
}

// While the shutdown waits for the stuck vacuum, a health check on a connection the metrics
// listener accepted before answers that the daemon is shutting down.
TEST(DiskThatStopsAnswering, HealthIsUnavailableWhileTheShutdownWaits) {
  const uint16_t port = free_loopback_port();
  StalledStore s(port);
  ASSERT_TRUE(s.stalled());
  DaemonProcess& d = s.daemon();
  const int conn = connect_loopback(port);
  ASSERT_GE(conn, 0);
  // Connections are accepted in order: once a later one is answered, `conn` has been accepted
  // too, and its handler waits for the request.
  EXPECT_EQ(http_get(port, "/healthz"), std::make_pair(200, std::string("ok\n")));
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_for_event(
      [](const nlohmann::json& e) { return e["fields"].value("message", "") == "stopping" &&
                                           e.value("target", "") == "ferrowick.daemon"; }));
  const auto [code, body] = http_exchange(conn, "/healthz");
  EXPECT_EQ(code, 503) << d.stderr_text();
  EXPECT_EQ(body, "shutting_down\n");
  ::close(conn);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

}  // namespace
}  // namespace fw::test
