// `ferrowick run` delivering what its ticks collect: uploads to a local endpoint, the loopback
// transport, shutdown in the middle of an upload, and a transport that cannot be built.
#include <signal.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "deliver/support/endpoint.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;
using deliver::testing::Endpoint;

bool is_phase(const json& e, const std::string& phase) {
  return e.value("target", "") == "ferrowick.phase" && e["fields"].value("phase", "") == phase;
}

std::string http_sender(const Endpoint& ep) {
  return "kind = \"http\"\nidle_poll = \"100ms\"\nendpoint_primary = \"" + ep.url() + "\"\n";
}

// The vacuum's first pass comes at start-up, before the first report; with this interval no
// later one deletes the delivered report (and its archive) before the test has read it.
const char* kNoVacuumSoon = "vacuum_interval = \"1h\"\n";

class Sender : public ::testing::Test {
 protected:
  // The one message of the outbox and its run.
  std::string message(const std::string& column) const {
    return setup_.value("SELECT " + column + " FROM outbox_messages");
  }
  std::string run(const std::string& column) const { return setup_.value("SELECT " + column + " FROM ferrowick_runs"); }

  ServiceSetup setup_;
};

TEST_F(Sender, ACollectedReportIsUploadedAndItsRunMarkedSent) {
  Endpoint ep;
  ep.plan(json::array({{{"body", "status=OK;4242"}}}));
  const uint16_t port = free_loopback_port();
  const std::string cfg = setup_.config(http_sender(ep), port, "", kNoVacuumSoon);
  DaemonProcess d(setup_.run(cfg));
  ASSERT_TRUE(d.wait_for_event([](const json& e) { return is_phase(e, "ack_end"); }));

  EXPECT_EQ(message("status"), "Acked");
  EXPECT_EQ(message("attempts"), "1");
  EXPECT_EQ(run("qoz_rid"), "4242");
  const std::string sent_at = run("sent_at");
  ASSERT_NE(sent_at, "NULL");

  // One upload: the archive as the file part, under the run's idempotency key.
  ASSERT_EQ(ep.requests(), 1);
  EXPECT_EQ(ep.header(1, "Idempotency-Key"), run("id"));
  EXPECT_NE(ep.body(1).find(read_file(message("payload_path"))), std::string::npos);

  // The gauge and the status verb tell the same time of the last send.
  ASSERT_TRUE(d.wait_for("metrics listener up"));
  ASSERT_TRUE(d.wait_for("operator listener up"));
  const auto [code, body] = http_get(port, "/metrics");
  ASSERT_EQ(code, 200);
  const auto gauge = metric_value(body, "ferrowick_last_successful_send_seconds");
  ASSERT_TRUE(gauge) << body;
  const ProcessResult status = setup_.client({"status", "--json"});
  ASSERT_EQ(status.status, 0) << describe(status);
  const int64_t shown = json::parse(status.out)["sender"]["last_successful_send_seconds"];
  EXPECT_EQ(std::to_string(shown), *gauge);
  EXPECT_GE(shown, std::stoll(sent_at));
  EXPECT_LE(shown, std::stoll(sent_at) + 60);

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();

  // A restarted daemon takes the last send time from the outbox, for both.
  const uint16_t port2 = free_loopback_port();
  DaemonProcess again(setup_.run(setup_.config("kind = \"disabled\"\n", port2), 3600));
  ASSERT_TRUE(again.wait_for("metrics listener up"));
  ASSERT_TRUE(again.wait_for("operator listener up"));
  const ProcessResult restarted = setup_.client({"status", "--json"});
  ASSERT_EQ(restarted.status, 0) << describe(restarted);
  EXPECT_EQ(json::parse(restarted.out)["sender"]["last_successful_send_seconds"], std::stoll(sent_at));
  EXPECT_EQ(metric_value(http_get(port2, "/metrics").second, "ferrowick_last_successful_send_seconds"), sent_at);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
}

TEST_F(Sender, TheLoopbackTransportAcknowledgesTheReport) {
  DaemonProcess d(setup_.run(setup_.config("kind = \"loopback\"\nidle_poll = \"100ms\"\n", 0, "", kNoVacuumSoon)));
  ASSERT_TRUE(d.wait_for_event([](const json& e) { return is_phase(e, "ack_end"); }));
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();

  EXPECT_EQ(message("status"), "Acked");
  EXPECT_NE(run("sent_at"), "NULL");
  EXPECT_EQ(run("qoz_rid"), "NULL");
  // The loop's lease owner: a fresh random identifier in its 36-character form.
  std::string owner;
  for (const json& e : d.events())
    if (e.value("target", "") == "ferrowick.sender.loop" && e["fields"].value("message", "") == "starting")
      owner = e["fields"].value("owner", "");
  EXPECT_TRUE(std::regex_match(owner, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << owner;
  EXPECT_TRUE(d.wait_for("loopback send (would deliver to real endpoint in sub-project E)"));
}

TEST_F(Sender, ShutdownDuringAnUploadLeavesTheMessageInFlightAndExitsCleanly) {
  Endpoint ep;
  ep.plan(json::array({{{"hang", true}}}));  // takes the whole request and never answers
  DaemonProcess d(setup_.run(setup_.config(http_sender(ep))));
  ASSERT_TRUE(eventually([&] { return ep.requests() == 1; }));
  d.signal(SIGTERM);
  // The transport's own limit is 900 s and the lease 1800 s: only abandoning the upload ends the
  // daemon within the wait.
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_TRUE(eventually([&] { return ep.closed(1); }));

  EXPECT_EQ(message("status"), "InFlight");
  EXPECT_EQ(message("attempts"), "1");
  EXPECT_EQ(message("last_error"), "NULL");
  EXPECT_EQ(run("sent_at"), "NULL");
  bool loop_stopped = false;
  for (const json& e : d.events())
    loop_stopped |= e.value("target", "") == "ferrowick.sender.loop" && e["fields"].value("message", "") == "stopping";
  EXPECT_TRUE(loop_stopped) << d.stderr_text();
}

TEST_F(Sender, AnUnreadableCaFileEndsTheStartUpAMissingCaDirectoryDoesNot) {
  // No tick comes, so nothing is ever sent.
  const std::string http = "kind = \"http\"\nendpoint_primary = \"http://127.0.0.1:9/post\"\n";
  const std::string absent = setup_.dir() + "/absent.pem";
  {
    DaemonProcess d(setup_.run(setup_.config(http + "cacert = \"" + absent + "\"\n"), 3600));
    EXPECT_EQ(d.wait_exit(), 1);
    const std::string err = d.stderr_text();
    EXPECT_NE(err.find("\nferrowick: read cacert " + absent + ": No such file or directory (os error 2)\n"),
              std::string::npos)
        << err;
    for (const std::string& m : d.messages()) EXPECT_NE(m, "ready");
  }
  {
    DaemonProcess d(setup_.run(setup_.config(http + "ca_path = \"" + setup_.dir() + "/absent-dir\"\n"), 3600));
    ASSERT_TRUE(d.wait_for("ready"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
}

}  // namespace
}  // namespace fw::test
