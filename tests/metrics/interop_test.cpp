// Independent clients against a live listener: curl for the HTTP exchange and the OpenMetrics
// parser of Debian's prometheus_client for the exposition.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics/support/harness.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::metrics {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Prints one line per family (family|name|type) and per sample (sample|name|labels|value); the
// parser keeps integral values as integers.
constexpr const char* kParser =
    "import sys\n"
    "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
    "text = open(sys.argv[1], encoding=\"utf-8\").read()\n"
    "for fam in text_string_to_metric_families(text):\n"
    "    print(\"family|%s|%s\" % (fam.name, fam.type))\n"
    "    for s in fam.samples:\n"
    "        labels = \",\".join(\"%s=%r\" % kv for kv in sorted(s.labels.items()))\n"
    "        print(\"sample|%s|%s|%r\" % (s.name, labels, s.value))\n";

// Each test runs real external programs: curl against the listener, and python3 with the parser
// script written into the test's own temporary directory.
class Interop : public ::testing::Test {
 protected:
  // Writes the parser script again for each test, because tmp_ belongs to the fixture instance.
  void SetUp() override { std::ofstream(dir_ / "parse.py") << kParser; }

  // --noproxy '*' keeps proxy environment variables from redirecting loopback requests, and
  // --max-time caps a hung exchange at 60 seconds; a nonzero exit fails the test, but the output
  // is still returned.
  std::string curl(uint16_t port, const std::string& args, const std::string& path) {
    std::string cmd = "curl --silent --show-error --noproxy '*' --max-time 60 " + args + " http://127.0.0.1:" +
                      std::to_string(port) + path;
    auto r = test::run_shell(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    return r.out;
  }

  Runtime rt;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(host_uuid());
  HealthState health;
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(Interop, CurlSeesTheExactHeadOnBothProtocolVersions) {
  Listener l(rt, metrics, health);
  // The server answers with an HTTP/1.1 status line to both client versions; the expected
  // Content-Length comes from the body that parse_response split off.
  for (const char* version : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(version);
    std::string out = curl(l.port(), std::string(version) + " --include", "/metrics");
    auto r = parse_response(out);
    ASSERT_TRUE(r) << out;
    EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\n"
                       "Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"
                       "Content-Length: " + std::to_string(r->body.size()) + "\r\n"
                       "Connection: close\r\n\r\n");
  }
  // With health set to Ok, /healthz answers 200 with ok and a newline (3 bytes); an unknown path
  // gets 404 with the 10-byte not found body.
  health.store(Health::Ok);
  EXPECT_EQ(curl(l.port(), "--include", "/healthz"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nok\n");
  EXPECT_EQ(curl(l.port(), "--include", "/nope"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\nnot found\n");
}

// Records one event of each kind before the listener starts, so the first scrape already carries
// these values.
TEST_F(Interop, TheOpenMetricsParserAcceptsTheExposition) {
  metrics->inc_enqueue(EnqueueOutcome::Ok);
  // A negative depth passes through unchanged: the expected sample is -1.
  metrics->set_queue_depth(MessageStatus::Pending, -1);
  metrics->inc_retry(RetryClass::NetworkError);
  metrics->inc_dead_lettered("max_age");
  metrics->inc_vacuum(VacuumKind::Acked, 3);
  metrics->inc_persistent_4xx(Persistent4xxStatus::S403);
  metrics->inc_runs(RunStatus::Enqueued);
  metrics->inc_scheduler_tick(TickResult::Fired);
  metrics->record_plugin_run("backend_info", PluginStatus::Ok, 2.75);
  // A very small duration checks exponent notation, which the parser reports as 1e-07.
  metrics->record_plugin_run("tiny", PluginStatus::Timeout, 1e-7);
  // A plugin name with a quote, a backslash and a newline checks label escaping; in the parser's
  // repr the backslash and newline appear escaped again.
  metrics->record_plugin_run("odd \"name\"\\x\ny", PluginStatus::Killed, 1500.0);
  Listener l(rt, metrics, health);

  fs::path body = dir_ / "body.txt";
  curl(l.port(), "--output " + body.string(), "/metrics");
  // stderr is merged into the output so that a parser exception shows up in the assertion message.
  auto r = test::run_shell("/usr/bin/python3 " + (dir_ / "parse.py").string() + " " + body.string() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  // Collecting into a set makes the checks independent of line order and collapses duplicate
  // lines.
  std::set<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  size_t families = 0;
  for (const auto& line : lines)
    if (line.rfind("family|", 0) == 0) ++families;
  // Counts distinct families across the whole exposition, including families that have no recorded
  // samples.
  EXPECT_EQ(families, 23u);

  const char* expected[] = {
      "family|ferrowick_enqueue|counter",
      "sample|ferrowick_enqueue_total|outcome='ok'|1",
      "family|ferrowick_queue_depth|gauge",
      "sample|ferrowick_queue_depth|state='Pending'|-1",
      "sample|ferrowick_claim_total||0",
      "sample|ferrowick_retry_total|reason='network_error'|1",
      "sample|ferrowick_dead_lettered_total|reason='max_age'|1",
      "sample|ferrowick_vacuum_total|kind='acked'|3",
      "sample|ferrowick_persistent_4xx_total|status='403'|1",
      "family|ferrowick_ferrowick_runs|counter",
      "sample|ferrowick_ferrowick_runs_total|status='Enqueued'|1",
      "sample|ferrowick_scheduler_tick_total|result='fired'|1",
      "sample|ferrowick_plugin_run_total|plugin='backend_info',status='ok'|1",
      "sample|ferrowick_plugin_last_duration_seconds|plugin='backend_info'|2.75",
      "sample|ferrowick_plugin_last_duration_seconds|plugin='tiny'|1e-07",
      "sample|ferrowick_plugin_last_duration_seconds|plugin='odd \"name\"\\\\x\\ny'|1500.0",
      "sample|ferrowick_build_info|host_uuid='0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b',version='0.1.10'|1",
      "family|ferrowick_process_cpu_seconds_total|gauge",
  };
  // Each expected line must be present, while any other lines are allowed.
  for (const char* e : expected) EXPECT_TRUE(lines.count(e)) << e << "\nparser output:\n" << r.out;
}

}  // namespace
}  // namespace fw::metrics
