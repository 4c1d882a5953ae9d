// `ferrowick run` as a service manager runs it: start-up order, readiness and keep-alive
// notifications, signals, the tick loop and the start-up failures.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/support/daemon_support.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;

// Events without fields give "", which matches no message searched for.
std::string msg(const json& e) { return e.contains("fields") ? e["fields"].value("message", "") : ""; }

// Microseconds since the epoch of an event's timestamp ("YYYY-MM-DDTHH:MM:SS.ffffffZ").
int64_t micros_of(const json& e) {
  const std::string t = e["timestamp"];
  std::tm tm{};
  // strptime stops after the seconds, and timegm reads the fields as UTC.
  strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // substr(20, 6) takes the six digits after "SS."; a fraction of ".250000" adds 250000 to the
  // whole seconds times 1,000,000.
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000 + std::stoll(t.substr(20, 6));
}

// Index of the first event with this message; -1 when none.
long index_of(const std::vector<json>& events, const std::string& message, const std::string& target = "") {
  // Events are scanned in log order, so the first match marks when something happened first.
  for (size_t i = 0; i < events.size(); ++i)
    if (msg(events[i]) == message && (target.empty() || events[i].value("target", "") == target))
      return static_cast<long>(i);
  return -1;
}

// Events with this message (and this target, when given).
long count_of(const std::vector<json>& events, const std::string& message, const std::string& target = "") {
  return std::count_if(events.begin(), events.end(), [&](const json& e) {
    // An empty target matches any target.
    return msg(e) == message && (target.empty() || e.value("target", "") == target);
  });
}

bool is_phase(const json& e, const std::string& phase) {
  return e.value("target", "") == "ferrowick.phase" && e["fields"].value("phase", "") == phase;
}

class Daemon : public ::testing::Test {
 protected:
  Daemon() {
    // The plugin writes a small JSON file into the directory given as its first argument;
    // python_bin /bin/sh runs it.
    write_file(dir_ + "/scripts/a.py", "#!/bin/sh\necho '{\"a\": 1}' > \"$1/a.json\"\n", 0755);
  }

  // The configuration: state in the temporary directory, JSON logs at debug level, the sender
  // disabled, metrics on `metrics_port` (0: metrics disabled); `extra` is appended.
  std::string config(uint16_t metrics_port, const std::string& extra = "") {
    std::ofstream f(dir_ + "/config.toml");
    f << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\nfinal_dir = \"" << dir_ << "/work/final\"\n"
      << "[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n"
      << "[plugins]\nscripts_dir = \"" << dir_ << "/scripts\"\npython_bin = \"/bin/sh\"\n"
      << "[sender]\nkind = \"disabled\"\n"
      << "[operator]\nsocket_path = \"" << dir_ << "/control.sock\"\n"
      << "[logging]\nformat = \"json\"\nlevel = \"debug\"\n";
    // Port 0 means no listener: the metrics section is written as disabled instead.
    if (metrics_port != 0) f << "[metrics]\nlisten_addr = \"127.0.0.1:" << metrics_port << "\"\n";
    else f << "[metrics]\nenabled = false\n";
    f << extra;
    return dir_ + "/config.toml";
  }

  DaemonProcess::Options run_opts(const std::string& cfg, std::vector<std::string> env = {}) {
    DaemonProcess::Options o;
    // Without --once the daemon keeps ticking until it is signalled.
    o.args = {"--config", cfg, "run"};
    o.env = std::move(env);
    return o;
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

TEST_F(Daemon, StartsInOrderServesHealthAndStopsCleanlyOnSigterm) {
  const uint16_t port = free_loopback_port();
  DaemonProcess d(run_opts(config(port)));
  ASSERT_TRUE(d.wait_for("ready"));
  // The health endpoint answers on the configured metrics port.
  EXPECT_EQ(http_get(port, "/healthz"), std::make_pair(200, std::string("ok\n")));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();

  const std::vector<std::string> want = {"starting ferrowick", "metrics exporter spawned",
                                         "sender disabled — queue will accumulate", "ready", "received SIGTERM",
                                         "stopping"};
  std::vector<std::string> got;
  // Vacuum events are left out because the vacuum also logs "starting" and "stopping", which would
  // add a "stopping" to the sequence.
  for (const json& e : d.events())
    if (e.value("target", "") != "ferrowick.vacuum" && std::find(want.begin(), want.end(), msg(e)) != want.end())
      got.push_back(msg(e));
  EXPECT_EQ(got, want) << d.stderr_text();
  const auto events = d.events();
  const long spawned = index_of(events, "metrics exporter spawned");
  // Asserted first, because the lines below index events with it.
  ASSERT_GE(spawned, 0);
  EXPECT_EQ(events[spawned]["fields"]["bind"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(events[spawned]["target"], "ferrowick.exporter");
  // The vacuum starts before readiness and stops once the shutdown has begun. The daemon cancels
  // the tasks' token before it logs "stopping", so the vacuum (on its own thread) may log its
  // end on either side of that line.
  long vacuum_start = -1, vacuum_stop = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("target", "") != "ferrowick.vacuum") continue;
    if (msg(events[i]) == "starting") vacuum_start = static_cast<long>(i);
    if (msg(events[i]) == "stopping") vacuum_stop = static_cast<long>(i);
  }
  EXPECT_LT(vacuum_start, index_of(events, "ready"));
  // The vacuum ends only after the signal has begun the shutdown.
  EXPECT_GT(vacuum_stop, index_of(events, "received SIGTERM"));
  EXPECT_EQ(events[index_of(events, "received SIGTERM")]["target"], "ferrowick.shutdown");
  // With the sender disabled no sender loop starts (and no lease owner is drawn); the control
  // socket is served all the same, and removed at the end.
  for (const json& e : events) EXPECT_NE(e.value("target", ""), "ferrowick.sender.loop") << e.dump();
  EXPECT_GE(index_of(events, "operator listener up", "ferrowick.operator"), 0);
  // The control socket file is gone after a clean exit.
  EXPECT_FALSE(file_exists(dir_ + "/control.sock"));
}

TEST_F(Daemon, EachShutdownSignalIsLoggedByNameAndASecondOneIsHarmless) {
  // A fresh daemon runs for each signal, so counts from one run never reach the next.
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "received SIGTERM" : "received SIGINT";
    SCOPED_TRACE(name);
    DaemonProcess d(run_opts(config(0)));
    ASSERT_TRUE(d.wait_for("ready"));
    d.signal(sig);
    ASSERT_TRUE(d.wait_for(name));
    // The handlers stay installed: later signals are neither fatal nor logged.
    ::kill(d.pid(), SIGTERM);
    ::kill(d.pid(), SIGINT);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    const auto events = d.events();
    EXPECT_EQ(count_of(events, "received SIGTERM") + count_of(events, "received SIGINT"), 1);
    EXPECT_EQ(count_of(events, name), 1);
    EXPECT_EQ(count_of(events, "stopping", "ferrowick.daemon"), 1);
    // config(0) disables metrics, so this line must appear.
    EXPECT_GE(index_of(events, "metrics disabled — no listener"), 0);
  }
}

TEST_F(Daemon, ATakenMetricsPortIsLoggedAndTheDaemonStillBecomesReady) {
  // SOCK_CLOEXEC keeps the daemon child from inheriting the listener.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sockaddr has port 0, so the kernel picks a free loopback port; listening then holds
  // it taken.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname reads back the port the kernel chose, in network byte order, hence ntohs.
  const uint16_t port = ntohs(a.sin_port);

  DaemonProcess d(run_opts(config(port)));
  auto failed = d.wait_for("exporter failed to start");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "ERROR");
  // The error text includes the OS code; 98 is EADDRINUSE on Linux.
  EXPECT_EQ((*failed)["fields"]["error"],
            "bind 127.0.0.1:" + std::to_string(port) + ": Address already in use (os error 98)");
  // A failed exporter is logged, not fatal: readiness still follows.
  ASSERT_TRUE(d.wait_for("ready"));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  ::close(holder);
}

TEST_F(Daemon, NotifiesReadyKeepAlivesAndStoppingInOrder) {
  DatagramSink sink(dir_ + "/notify.sock");
  const auto started = std::chrono::steady_clock::now();
  // Keep-alives every 50 ms (half of the announced 100 ms).
  DaemonProcess d(run_opts(config(0), {"NOTIFY_SOCKET=" + sink.path(), "WATCHDOG_USEC=100000"}));
  ASSERT_TRUE(d.wait_for("ready"));
  auto keepalives_after_ready = [](const std::vector<std::string>& v) {
    auto ready = std::find(v.begin(), v.end(), "READY=1\n");
    // Only keep-alives after READY count, at least three of them.
    return ready != v.end() && std::count(ready, v.end(), "WATCHDOG=1\n") >= 3;
  };
  sink.receive_until(keepalives_after_ready);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const std::vector<std::string> got = sink.drain();

  ASSERT_TRUE(keepalives_after_ready(got));
  EXPECT_EQ(std::count(got.begin(), got.end(), "READY=1\n"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "STOPPING=1\n"), 1);
  // STOPPING is the last datagram, so no keep-alive follows it.
  EXPECT_EQ(got.back(), "STOPPING=1\n");  // no keep-alive after it
  const long keepalives = std::count(got.begin(), got.end(), "WATCHDOG=1\n");
  // READY and STOPPING are the only other datagrams, so the size is the keep-alive count plus two.
  EXPECT_EQ(keepalives + 2, static_cast<long>(got.size()));
  // Never more often than every 50 ms (the first one comes one period after start-up).
  EXPECT_LE(keepalives, static_cast<long>(elapsed_ms / 50.0) + 1);
}

TEST_F(Daemon, NoKeepAliveForAnyInvalidOrZeroWatchdogInterval) {
  // Each of these, read wrongly, would give keep-alives every few milliseconds.
  const char* values[] = {"", "0", "1", "abc", "-4000", " 4000", "4000 ", "+-4000", "0x4000", "4e3",
                          "18446744073709551616", "18446744073709555616"};
  // One sink serves every run; it is cleared after each, so no datagram carries over.
  DatagramSink sink(dir_ + "/notify.sock");
  const std::string cfg = config(0);
  for (const char* v : values) {
    SCOPED_TRACE(std::string("WATCHDOG_USEC=\"") + v + "\"");
    DaemonProcess d(run_opts(cfg, {"NOTIFY_SOCKET=" + sink.path(), std::string("WATCHDOG_USEC=") + v}));
    ASSERT_TRUE(d.wait_for("ready"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    const std::vector<std::string> got =
        sink.receive_until([](auto& g) { return std::count(g.begin(), g.end(), "STOPPING=1\n") > 0; });
    EXPECT_EQ(got, (std::vector<std::string>{"READY=1\n", "STOPPING=1\n"}));
    sink.clear();
  }
}

TEST_F(Daemon, NotifySocketPathsAreFilePathsOfAtMost107Bytes) {
  // 107 bytes: works.
  std::string p107 = dir_ + "/";
  // Padded with 's' to exactly 107 bytes; with its terminating NUL it fills the 108-byte sun_path
  // of a Linux Unix socket address.
  p107 += std::string(107 - p107.size(), 's');
  {
    DatagramSink sink(p107);
    DaemonProcess d(run_opts(config(0), {"NOTIFY_SOCKET=" + p107}));
    ASSERT_TRUE(d.wait_for("ready"));
    EXPECT_EQ(sink.receive_until([](auto& g) { return !g.empty(); }).front(), "READY=1\n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
  }
  // "@name" is the file "@name" in the working directory, not an abstract socket.
  {
    DatagramSink sink(dir_ + "/@fw.sock");
    DaemonProcess::Options o = run_opts(config(0), {"NOTIFY_SOCKET=@fw.sock"});
    // The relative name resolves against the daemon's working directory.
    o.cwd = dir_;
    DaemonProcess d(o);
    ASSERT_TRUE(d.wait_for("ready"));
    EXPECT_EQ(sink.receive_until([](auto& g) { return !g.empty(); }).front(), "READY=1\n");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
  }
  // 108 bytes: readiness cannot be sent and start-up fails.
  {
    const std::string p108 = p107 + "s";
    DaemonProcess d(run_opts(config(0), {"NOTIFY_SOCKET=" + p108}));
    // Start-up fails before readiness, so no ready event is logged either.
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("\nferrowick: sd_notify READY=1: notify socket path is 108 bytes long"), std::string::npos)
        << err;
    EXPECT_EQ(count_of(d.events(), "ready"), 0);
  }
}

TEST_F(Daemon, TheFirstCollectionComesOneTickAfterReadyNeverAtOnce) {
  // A 2-second tick keeps the wait short.
  DaemonProcess d(run_opts(config(0), {"QOZ_TICK_INTERVAL_SECS=2"}));
  auto ready = d.wait_for("ready");
  ASSERT_TRUE(ready);
  auto first = d.wait_for_event([](const json& e) { return is_phase(e, "collect_start"); });
  ASSERT_TRUE(first);
  // 1,900,000 microseconds allows 100 ms under the 2-second interval.
  EXPECT_GE(micros_of(*first) - micros_of(*ready), 1'900'000);  // a timer never fires early
  ASSERT_TRUE(d.wait_for("built tarball"));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
}

TEST_F(Daemon, TheGateSkipsTicksUntilTheReportPeriodHasPassed) {
  const uint16_t port = free_loopback_port();
  // A one-hour report period keeps the restarted daemon's gate closed for the rest of the test.
  const std::string cfg = config(port, "[scheduler]\nreport_period = \"1h\"\n");
  int64_t built_at = 0;
  {
    // Fresh state: nothing holds the first tick back.
    DaemonProcess d(run_opts(cfg, {"QOZ_TICK_INTERVAL_SECS=2"}));
    ASSERT_TRUE(d.wait_for("built tarball"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    // Fresh state has no runs row, so nothing is recovered.
    EXPECT_EQ(count_of(d.events(), "recovered last_success_at from ferrowick_runs"), 0);
  }
  {
    // Restarted: the period end is restored and the gate skips.
    DaemonProcess d(run_opts(cfg, {"QOZ_TICK_INTERVAL_SECS=2"}));
    auto recovered = d.wait_for("recovered last_success_at from ferrowick_runs");
    ASSERT_TRUE(recovered);
    // The first daemon's built period end, read from the event and checked to be positive.
    built_at = (*recovered)["fields"]["last_success_at_unix"];
    EXPECT_GT(built_at, 0);
    auto skip = d.wait_for("skipping tick: report_period not yet elapsed");
    ASSERT_TRUE(skip);
    EXPECT_EQ((*skip)["level"], "DEBUG");
    EXPECT_EQ((*skip)["target"], "ferrowick.run");
    // The period is 3600 s, and the elapsed time must fall in [0, 3600).
    EXPECT_EQ((*skip)["fields"]["period_s"], 3600);
    EXPECT_GE((*skip)["fields"]["elapsed_s"].get<int64_t>(), 0);
    EXPECT_LT((*skip)["fields"]["elapsed_s"].get<int64_t>(), 3600);
    auto [code, body] = http_get(port, "/metrics");
    EXPECT_EQ(code, 200);
    // The skip is also counted in the tick counter labelled skipped_period.
    EXPECT_NE(body.find("ferrowick_scheduler_tick_total{result=\"skipped_period\"} "), std::string::npos) << body;
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    // The gate held through the whole run, so nothing was built.
    EXPECT_EQ(count_of(d.events(), "built tarball"), 0);
    // Recovery happens before readiness is announced.
    EXPECT_LT(index_of(d.events(), "recovered last_success_at from ferrowick_runs"), index_of(d.events(), "ready"));
  }
}

TEST_F(Daemon, SigtermDuringACollectionWaitsForItToEnd) {
  // The plugin runs until the test lets it finish.
  write_file(dir_ + "/scripts/a.py",
             "#!/bin/sh\ntouch \"" + dir_ + "/started\"\nwhile [ ! -e \"" + dir_ +
                 "/go\" ]; do sleep 0.02; done\necho '{}' > \"$1/a.json\"\n",
             0755);
  const uint16_t port = free_loopback_port();
  DaemonProcess d(run_opts(config(port), {"QOZ_TICK_INTERVAL_SECS=2"}));
  // Waiting for "started" makes the signal land while the collection is running.
  ASSERT_TRUE(eventually([&] { return file_exists(dir_ + "/started"); }));
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_for("received SIGTERM"));
  // The iteration goes on, and the daemon is still healthy meanwhile.
  EXPECT_EQ(count_of(d.events(), "stopping"), 0);
  EXPECT_EQ(http_get(port, "/healthz").first, 200);
  // Releasing the plugin lets the collection finish, and only then does the daemon exit.
  write_file(dir_ + "/go", "");
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  const auto events = d.events();
  EXPECT_GE(index_of(events, "built tarball"), 0);
  // The tarball is built before the daemon logs "stopping".
  EXPECT_LT(index_of(events, "built tarball"), index_of(events, "stopping", "ferrowick.daemon"));
}

TEST_F(Daemon, StartUpFailuresEndWithTheirLineAndStatusOne) {
  // An unknown balancer mode fails once the metrics listener and the signal waiter run.
  {
    // The mode is rejected only after the exporter has started, hence a real port.
    DaemonProcess d(run_opts(config(free_loopback_port(), "[scheduler]\nbalancer_mode = \"last_day\"\n")));
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("\nferrowick: balancer_mode = LastDay is not yet implemented in sub-project C (lands in J)\n"),
              std::string::npos)
        << err;
    EXPECT_GE(count_of(d.events(), "metrics exporter spawned"), 1);
    // Start-up fails before the daemon logs "stopping".
    EXPECT_EQ(count_of(d.events(), "stopping"), 0);
  }
  // A notification socket that does not exist.
  {
    // The file does not exist, so the READY datagram cannot be sent.
    DaemonProcess d(run_opts(config(0), {"NOTIFY_SOCKET=" + dir_ + "/absent.sock"}));
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("\nferrowick: sd_notify READY=1: No such file or directory (os error 2)\n"), std::string::npos)
        << err;
  }
  // A stored period end one second past the representable range.
  {
    sqlite3* db = nullptr;
    // A dry run first creates state.db with its tables, so the row below can be inserted.
    ASSERT_EQ(run_program(FW_BINARY, {"--config", config(0), "run", "--once", "--dry-run"},
                          SpawnOptions{{"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"}, true, false, ""})
                  .status,
              0);
    ASSERT_EQ(sqlite3_open((dir_ + "/state.db").c_str(), &db), SQLITE_OK);
    const char* sql =
        "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, script_count, "
        "created_at) VALUES ('0190f4a2-7b1c-7d3e-8f40-123456789abc', '9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b', "
        "'Master', 0, 253402300800, 'Enqueued', 0, 1)";
    char* e = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &e), SQLITE_OK) << (e ? e : "");
    sqlite3_close(db);
    DaemonProcess d(run_opts(config(0)));
    // Restoring the stored period end fails at start-up, ending with status 1.
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("\nferrowick: scheduler recover_last_success: last period end 253402300800 is out of the "
                       "representable range\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace
}  // namespace fw::test
