// `ferrowick run` against hostile collection endpoints: each way an upload can go wrong on the
// wire, through the real daemon with short retry and lease settings. For every case: the row's
// status, dead-letter reason and last error; one idempotency key on every attempt of the
// report; the pace of the attempts (never a tight loop); and the daemon's peak resident memory,
// which stays small however much the endpoint sends.
#include <signal.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "deliver/support/endpoint.hpp"
#include "proof/support/events.hpp"
#include "support/poll.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;
using deliver::testing::Endpoint;
using deliver::testing::pki;

// Far above what the daemon needs (some 20 MiB; about 200 MiB under the address sanitizer) and
// far below the largest answer body below, which the daemon would hold whole if it read it all.
constexpr int64_t kPeakMemoryBound = 512LL << 20;
constexpr int64_t kHugeAnswer = 1LL << 30;

// Nothing: no one listens. SilentTls: an https URL to a plain server, which takes the
// connection and never says a word of the handshake.
enum class Server { Http, HttpsExpired, HttpsTls12, SilentTls, Nothing };
enum class End { Acked, DeadLetter, Retrying };

struct FaultCase {
  std::string name{};
  Server server = Server::Http;
  json plan{};                  // the endpoint's answers (endpoint.py)
  std::string sender{};         // further [sender] lines
  std::string outbox{};         // further [outbox] lines
  bool big_report = false;      // a report of a few MiB, so that its upload takes a while
  int sends = 1;                // uploads to see before the row is judged
  End end = End::Retrying;
  std::string reason{};         // the dead-letter reason
  std::string last_error{};     // a regular expression for the first 200 bytes of the last error
  size_t last_error_bytes = 0;  // the last error's whole length (0: not judged)
  double min_gap = 0;           // seconds at least from one upload to the next
  int64_t min_delay = -1;       // bounds of the last retry's delay, from its upload's whole second
  int64_t max_delay = -1;       // to next_attempt_at
  int persistent_warnings = 0;  // "persistent 4xx" warnings
  bool abandoned = false;       // every upload is cut off by the client (the endpoint sees it go)
};

std::ostream& operator<<(std::ostream& o, const FaultCase& c) { return o << c.name; }

// Retries come quickly and evenly: every delay is 2 s (1 s doubled, capped at 2 s, no jitter).
// With delays stored in whole seconds, two uploads are then more than 1 s apart.
const char* kFastRetries = "retry_base = \"1s\"\nretry_max_backoff = \"2s\"\nretry_jitter_fraction = 0.0\n";

json answer(int status, json headers = json::object()) {
  return json{{"status", status}, {"reason", "X"}, {"headers", std::move(headers)}};
}

std::vector<FaultCase> cases() {
  std::vector<FaultCase> out;
  auto add = [&](FaultCase c) { out.push_back(std::move(c)); };

  add({.name = "ConnectionRefused", .server = Server::Nothing, .sends = 3, .last_error = "^connect: .+",
       .min_gap = 1.0});
  add({.name = "ResetInTheMiddleOfTheUpload",
       .plan = json::array({{{"reset_after", 65536}}}),
       .big_report = true, .sends = 3, .last_error = "^request: .+", .min_gap = 1.0});
  // The head of a 2xx arrived, its body was cut off: the answer cannot be read.
  add({.name = "ResetInTheMiddleOfTheAnswerBody",
       .plan = json::array({{{"body", "status=OK;77 "}, {"body_times", 1000}, {"cut_body_after", 100}}}),
       .sends = 2, .last_error = "^(request: .+|qoz_body_unrecognized: )$", .min_gap = 1.0});
  // The lease window is 2 s; the transport's own limit (900 s) never comes into play.
  add({.name = "AcceptsAndNeverAnswersPastTheLeaseHeadroom",
       .plan = json::array({{{"hang", true}}}),
       .outbox = "lease_duration = \"4s\"\nlease_headroom = \"2s\"\n",
       .sends = 2, .last_error = "^lease_about_to_expire$", .min_gap = 3.0, .abandoned = true});
  // One byte a second keeps the connection busy: only the limit on the whole exchange ends it.
  add({.name = "TricklesTheAnswerOneByteASecond",
       .plan = json::array({{{"trickle", 1.0}, {"body", "status=OK;1"}}}),
       .sender = "request_timeout = \"3s\"\n",
       .sends = 2, .last_error = "^timeout$", .min_gap = 4.0});
  add({.name = "HugeAcceptingAnswer",
       .plan = json::array({{{"body", "status=OK;31337 "}, {"body_times", kHugeAnswer / 16}}}),
       .end = End::Acked});
  // The first 64 KiB of the answer are kept, and no more.
  add({.name = "HugeUnrecognisedAnswer",
       .plan = json::array({{{"body", "x"}, {"body_times", kHugeAnswer}}}),
       .last_error = "^qoz_body_unrecognized: x+$", .last_error_bytes = 23 + 65536, .min_delay = 2, .max_delay = 2});
  add({.name = "ServerErrorStormWithoutRetryAfter",
       .plan = json::array({answer(500), answer(502), answer(503)}),
       .sender = "max_attempts = 3\n",
       .sends = 3, .end = End::DeadLetter, .reason = "max_attempts", .last_error = "^max_attempts$", .min_gap = 1.0});
  add({.name = "ServerErrorStormWithRetryAfter",
       .plan = json::array({answer(503, {{"Retry-After", "4"}})}),
       .sender = "max_attempts = 2\n",
       .sends = 2, .end = End::DeadLetter, .reason = "max_attempts", .last_error = "^max_attempts$", .min_gap = 3.0});
  add({.name = "ServerErrorWithADateInRetryAfter",
       .plan = json::array({answer(504, {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}})}),
       .last_error = "^http_504$", .min_delay = 14 * 86400, .max_delay = 14 * 86400});

  // Every 4xx of the classification table.
  for (int code : {400, 410, 422})
    add({.name = "Status" + std::to_string(code), .plan = json::array({answer(code)}), .end = End::DeadLetter,
         .reason = "rejected_by_server"});
  for (int code : {401, 403, 404, 408, 409, 429})
    add({.name = "Status" + std::to_string(code),
         .plan = json::array({answer(code, {{"Retry-After", "120"}})}),
         .last_error = "^http_" + std::to_string(code) + "$", .min_delay = 120, .max_delay = 120});
  for (int code : {402, 405, 418, 451, 499})
    add({.name = "Status" + std::to_string(code),
         .plan = json::array({answer(code, {{"Retry-After", "120"}})}),
         .last_error = "^http_unexpected_" + std::to_string(code) + "$", .min_delay = 2, .max_delay = 2});
  // Five answers of one counted class in a row warn once; the sixth adds nothing.
  add({.name = "PersistentClientError",
       .plan = json::array({answer(403)}),
       .sends = 6, .last_error = "^http_403$", .min_gap = 1.0, .persistent_warnings = 1});

  add({.name = "TlsHandshakeFailure", .server = Server::HttpsTls12, .sender = "min_tls_version = \"1.3\"\n",
       .sends = 2, .last_error = "^connect: .+", .min_gap = 1.0});
  add({.name = "TlsHandshakeThatNeverCompletes", .server = Server::SilentTls, .sender = "connect_timeout = \"2s\"\n",
       .sends = 2, .last_error = "^timeout$", .min_gap = 3.0});
  add({.name = "ExpiredCertificate", .server = Server::HttpsExpired, .sends = 2,
       .last_error = "^connect: .*expired.*", .min_gap = 1.0});
  return out;
}

// A line of /proc/{pid}/status in bytes ("VmHWM", "VmRSS"); -1 when absent.
int64_t proc_status_bytes(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

class EndpointFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  std::string message(const std::string& column) const {
    return setup_.value("SELECT " + column + " FROM outbox_messages");
  }

  ServiceSetup setup_;
};

TEST_P(EndpointFault, RowAndKeyAndPaceAndMemory) {
  const FaultCase& c = GetParam();
  std::optional<Endpoint> ep;
  std::string url, sender = "kind = \"http\"\nidle_poll = \"100ms\"\n" + c.sender;
  switch (c.server) {
    case Server::Nothing: url = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/post"; break;
    case Server::Http:
    case Server::SilentTls: ep.emplace(); break;
    case Server::HttpsTls12: ep.emplace(Endpoint::Options{.tls = true, .tls12_only = true}); break;
    case Server::HttpsExpired: ep.emplace(Endpoint::Options{.tls = true, .expired_cert = true}); break;
  }
  if (ep) {
    url = ep->url();
    if (c.server == Server::SilentTls) url = "https" + url.substr(4);
    if (!c.plan.is_null()) ep->plan(c.plan);
  }
  if (c.server == Server::HttpsTls12 || c.server == Server::HttpsExpired)
    sender += "cacert = \"" + pki().ca + "\"\n";
  sender += "endpoint_primary = \"" + url + "\"\n";
  if (c.big_report)  // about 3 MiB of base64 text, which compresses little
    write_file(setup_.dir() + "/scripts/a.py",
               "#!/bin/sh\n{ printf '{\"blob\": \"'; head -c 3000000 /dev/urandom | base64 -w0; printf '\"}'; }"
               " > \"$1/a.json\"\n",
               0755);
  DaemonProcess d(setup_.run(setup_.config(sender, 0, "", kFastRetries + c.outbox)));

  int64_t judged_at = 0, judged_next = 0;
  int judged_attempts = 0;
  switch (c.end) {
    case End::Acked:
      ASSERT_TRUE(eventually([&] { return message("status") == "Acked"; }, std::chrono::milliseconds(20)))
          << d.stderr_text();
      break;
    case End::DeadLetter:
      ASSERT_TRUE(eventually([&] { return message("status") == "DeadLetter"; }, std::chrono::milliseconds(20)))
          << d.stderr_text();
      break;
    case End::Retrying: {
      // The outcome of the last watched upload is recorded (the row waits for its next one).
      // The time it is due is read at the same moment, before a later upload can change it.
      ASSERT_TRUE(eventually([&] {
        const std::string v = setup_.value("SELECT attempts || ' ' || next_attempt_at FROM outbox_messages "
                                           "WHERE status = 'Pending' AND attempts >= " + std::to_string(c.sends));
        if (v.empty() || v[0] < '0' || v[0] > '9') return false;  // no such row (yet)
        // The daemon's own reading of the wall clock: time() lags it by up to a clock tick.
        judged_at = now_unix_secs();
        std::istringstream(v) >> judged_attempts >> judged_next;
        return true;
      })) << d.stderr_text();
      break;
    }
  }
  const int64_t peak = proc_status_bytes(d.pid(), "VmHWM");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();

  // The row.
  const std::string run_id = setup_.value("SELECT id FROM ferrowick_runs");
  switch (c.end) {
    case End::Acked: EXPECT_EQ(message("status"), "Acked"); break;
    case End::DeadLetter:
      EXPECT_EQ(message("status"), "DeadLetter");
      EXPECT_EQ(message("dead_letter_reason"), c.reason);
      break;
    case End::Retrying:
      // Stopping may have cut off the next upload, which leaves the row InFlight.
      EXPECT_TRUE(message("status") == "Pending" || message("status") == "InFlight") << message("status");
      EXPECT_EQ(message("dead_letter_reason"), "NULL");
      break;
  }
  if (!c.last_error.empty()) {
    const std::string last_error = message("last_error");
    EXPECT_TRUE(std::regex_match(last_error.substr(0, 200), std::regex(c.last_error))) << last_error.substr(0, 200);
    if (c.last_error_bytes != 0) {
      EXPECT_EQ(last_error.size(), c.last_error_bytes);
    }
  }

  // The uploads, as the daemon logged them and as the endpoint saw them.
  std::vector<double> starts;
  int persistent = 0;
  for (const json& e : d.events()) {
    if (e.value("target", "") == "ferrowick.phase" && e["fields"].value("phase", "") == "send_start") {
      EXPECT_EQ(e["fields"].value("run_id", ""), run_id);
      starts.push_back(event_time(e));
    }
    persistent += e.value("target", "") == "ferrowick.sender.persistent_4xx";
  }
  ASSERT_GE(static_cast<int>(starts.size()), c.sends) << d.stderr_text();
  EXPECT_GE(std::stoi(message("attempts")), static_cast<int>(starts.size()));
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GT(starts[i] - starts[i - 1], c.min_gap) << "uploads " << i << " and " << i + 1;
  EXPECT_EQ(persistent, c.persistent_warnings);
  if (c.server == Server::SilentTls) {
    EXPECT_EQ(ep->heads(), 0);  // the client's greeting is no request
  } else if (c.server == Server::HttpsTls12 || c.server == Server::HttpsExpired) {
    // No request gets through; the endpoint sees each handshake fail.
    EXPECT_EQ(ep->heads(), 0);
    std::istringstream failures(ep->handshake_failures());
    int n = 0;
    for (std::string line; std::getline(failures, line);) ++n;
    EXPECT_GE(n, c.sends) << ep->handshake_failures();
  } else if (ep) {
    ASSERT_GE(ep->heads(), c.sends);
    for (int n = 1; n <= ep->heads(); ++n) EXPECT_EQ(ep->header(n, "Idempotency-Key"), run_id) << "request " << n;
    if (c.abandoned) {
      for (int n = 1; n <= ep->heads(); ++n) EXPECT_TRUE(eventually([&] { return ep->closed(n); })) << n;
    }
  }

  // The delay the watched retry was given: from the whole second its upload began, at least;
  // from the moment it was seen recorded, at most.
  if (c.min_delay >= 0) {
    ASSERT_GE(static_cast<int>(starts.size()), judged_attempts);
    EXPECT_GE(judged_next - static_cast<int64_t>(std::floor(starts[judged_attempts - 1])), c.min_delay);
    EXPECT_LE(judged_next - judged_at, c.max_delay);
  }

  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakMemoryBound) << "peak resident memory " << (peak >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Cases, EndpointFault, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

}  // namespace
}  // namespace fw::test
