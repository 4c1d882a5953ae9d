#include "deliver/http_sender.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "common/sha.hpp"
#include "deliver/support/endpoint.hpp"
#include "deliver/support/harness.hpp"
#include "support/impostors.hpp"
#include "support/poll.hpp"

namespace fw::deliver {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string binary_content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return s;
}

// A retry of the HTTP class, the class of every retry an answer or a local failure gives.
Retry http_retry(std::string error, std::optional<Duration> after, bool fallback) {
  return Retry{std::move(error), after, RetryClass::HttpRetry, fallback};
}

class HttpSenderTest : public ::testing::Test {
 protected:
  config::SenderConfig config_for(const std::string& primary, const std::string& fallback = "") {
    config::SenderConfig cfg;
    cfg.endpoint_primary = Url::parse(primary).value();
    if (!fallback.empty()) cfg.endpoint_fallback = Url::parse(fallback).value();
    cfg.connect_timeout = Duration::from_secs(30);
    cfg.request_timeout = Duration::from_secs(60);
    return cfg;
  }

  std::shared_ptr<HttpSender> make(const config::SenderConfig& cfg) {
    auto r = HttpSender::create(cfg, Uuid::parse(kHostUuid).value(), false, metrics);
    if (!r) ADD_FAILURE() << r.error().to_string();
    return r ? *r : nullptr;
  }

  // A message whose archive holds `content`.
  outbox::OutboxRow row_with(const std::string& content) {
    outbox::OutboxRow row;
    row.id = Uuid::new_v7();
    row.run_id = Uuid::new_v7();
    row.payload_path = dir.write("archive-" + std::to_string(++seq) + ".tar.gz", content);
    Sha256 h;
    h.update(content);
    row.payload_sha256 = h.finish();
    row.payload_size = content.size();
    row.idempotency_key = "not used";
    row.attempts = 1;
    row.created_at = kNow;
    return row;
  }

  SendOutcome send(const std::shared_ptr<HttpSender>& s, const outbox::OutboxRow& row) {
    return run_on(rt, s->send(row));
  }

  test::TempDir dir;
  int seq = 0;
  Runtime rt;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  LogCapture log;
};

TEST_F(HttpSenderTest, TheRequestOnTheWire) {
  Endpoint ep;
  ep.plan(json::array({{{"body", "status=OK;77"}}}));
  auto sender = make(config_for(ep.url("/collect/post?site=a")));
  const std::string content = binary_content(10'000);
  const auto row = row_with(content);

  EXPECT_EQ(send(sender, row), SendOutcome(Sent{"status=OK;77", 77}));
  ASSERT_EQ(ep.requests(), 1);

  const std::string head = ep.head(1);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /collect/post?site=a HTTP/1.1");
  EXPECT_EQ(ep.header(1, "Host"), "127.0.0.1:" + std::to_string(ep.port()));
  EXPECT_EQ(ep.header(1, "User-Agent"), std::string("ferrowick/0.1.10 (") + kHostUuid + ")");
  EXPECT_EQ(ep.header(1, "Accept"), "*/*");
  EXPECT_EQ(ep.header(1, "Idempotency-Key"), row.run_id.to_string());
  EXPECT_EQ(ep.header(1, "Expect"), std::nullopt);
  EXPECT_EQ(ep.header(1, "Transfer-Encoding"), std::nullopt);

  const std::string type = ep.header(1, "Content-Type").value_or("");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})")))
      << type;
  const std::string boundary = m[1];
  const std::string body = ep.body(1);
  EXPECT_EQ(ep.header(1, "Content-Length"), std::to_string(body.size()));
  const std::string preamble = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"report.tar.gz\"\r\n"
                               "Content-Type: application/gzip\r\n\r\n";
  const std::string epilogue = "\r\n--" + boundary + "--\r\n";
  ASSERT_EQ(body.size(), preamble.size() + content.size() + epilogue.size());
  EXPECT_EQ(body.substr(0, preamble.size()), preamble);
  EXPECT_TRUE(body.substr(preamble.size(), content.size()) == content) << "the archive bytes differ";
  EXPECT_EQ(body.substr(preamble.size() + content.size()), epilogue);

  // A second upload opens a connection of its own and takes a new boundary.
  const auto row2 = row_with("second");
  EXPECT_EQ(send(sender, row2), SendOutcome(Sent{"status=OK;77", 77}));
  ASSERT_EQ(ep.requests(), 2);
  EXPECT_NE(ep.meta(2)["connection"], ep.meta(1)["connection"]);
  EXPECT_NE(ep.header(2, "Content-Type"), type);

  // Phase events and the success line.
  EXPECT_EQ(log.phases(), (std::vector<std::string>{"send_start", "send_end", "send_start", "send_end"}));
  auto ok = log.with_message("Successfully sent report; Server response: status=OK;77");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["target"], "ferrowick.sender.http");
  EXPECT_EQ(ok[0]["fields"]["run_id"], row.run_id.to_string());
  EXPECT_EQ(ok[0]["fields"]["qoz_rid"], "Some(77)");
  auto end = log.with_target("ferrowick.phase")[1];
  EXPECT_EQ(end["fields"]["qoz_rid"], "Some(77)");
  EXPECT_EQ(end["fields"].contains("message"), false);
}

TEST_F(HttpSenderTest, OnlyTheStoredArchiveOfTheRecordedSizeIsSent) {
  Endpoint ep;
  auto sender = make(config_for(ep.url()));
  struct Case {
    std::string name;
    outbox::OutboxRow row;
    std::string error;
  };
  std::vector<Case> cases;
  std::string fifo;
  for (const test::Impostor what : test::kImpostors) {
    auto row = row_with("0123456789");
    test::replace_with_impostor(row.payload_path, what);
    const bool is_fifo = what == test::Impostor::Fifo;
    if (is_fifo) fifo = row.payload_path;
    cases.push_back({test::impostor_name(what), row,
                     is_fifo ? "open payload: not a regular file" : "open payload: a symbolic link, not a regular file"});
  }
  const test::FifoRelease release(fifo);
  for (const uint64_t recorded : {4u, 50u}) {
    auto row = row_with("0123456789");
    row.payload_size = recorded;
    cases.push_back({"recorded " + std::to_string(recorded), row,
                     "open payload: 10 bytes, not the recorded " + std::to_string(recorded)});
  }
  for (const auto& c : cases) {
    ASSERT_EQ(send(sender, c.row), SendOutcome(http_retry(c.error, std::nullopt, false))) << c.name;
  }
  EXPECT_EQ(ep.heads(), 0);
}

TEST_F(HttpSenderTest, EachAnswerBecomesItsOutcome) {
  Endpoint ep;
  auto sender = make(config_for(ep.url()));
  const std::string big(70'000, 'x');
  struct Case {
    json response;
    SendOutcome expected;
  } cases[] = {
      {{{"body", "status=OK;12345"}}, Sent{"status=OK;12345", 12345}},
      {{{"body", "  status=OK; 42 \n"}}, Sent{"status=OK; 42", 42}},
      {{{"status", 201}, {"body", "status=OK;abc"}}, Sent{"status=OK;abc", std::nullopt}},
      {{{"body", "status=ERROR: quota"}}, DeadLetter{"rejected_by_server"}},
      {{{"body", "status=FAILED"}}, DeadLetter{"rejected_by_server"}},
      {{{"body", "Status=OK"}}, http_retry("qoz_body_unrecognized: Status=OK", std::nullopt, false)},
      {{{"body", ""}}, http_retry("qoz_body_unrecognized: ", std::nullopt, false)},
      {{{"status", 400}, {"reason", "Bad Request"}, {"body", "status=OK"}}, DeadLetter{"rejected_by_server"}},
      {{{"status", 410}, {"reason", "Gone"}}, DeadLetter{"rejected_by_server"}},
      {{{"status", 422}, {"reason", "Unprocessable"}}, DeadLetter{"rejected_by_server"}},
      {{{"status", 503}, {"reason", "Busy"}, {"headers", {{"Retry-After", "120"}}}},
       http_retry("http_503", Duration::from_secs(120), true)},
      {{{"status", 404}, {"reason", "Not Found"}, {"headers", {{"retry-after", "120"}}}},
       http_retry("http_404", Duration::from_secs(120), false)},
      {{{"status", 429}, {"reason", "Slow Down"}, {"headers", {{"RETRY-AFTER", " +30 "}}}},
       http_retry("http_429", Duration::from_secs(30), false)},
      {{{"status", 500}, {"reason", "Oops"}, {"headers", {{"Retry-After", "Wed Oct 21 07:28:00 2015"}}}},
       http_retry("http_500", std::nullopt, true)},
      {{{"status", 502}, {"reason", "Bad"}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}},
       http_retry("http_502", Duration::from_secs(0), true)},
      {{{"status", 503}, {"reason", "Busy"}, {"headers", json::array({json::array({"Retry-After", "soon"}), json::array({"Retry-After", "60"})})}},
       http_retry("http_503", std::nullopt, true)},
      {{{"status", 503}, {"reason", "Busy"}, {"headers", {{"Retry-After", "12\xc3\xa9"}}}},
       http_retry("http_503", std::nullopt, true)},
      {{{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", ep.url("/elsewhere")}, {"Retry-After", "9"}}}},
       http_retry("http_unexpected_302", std::nullopt, false)},
      {{{"status", 418}, {"reason", "Teapot"}}, http_retry("http_unexpected_418", std::nullopt, false)},
      {{{"status", 500}, {"reason", "Oops"}, {"body", big}}, http_retry("http_500", std::nullopt, true)},
  };
  int expected_requests = 0;
  for (const auto& c : cases) {
    ep.plan(json::array({c.response}));
    EXPECT_EQ(send(sender, row_with("archive")), c.expected) << c.response.dump().substr(0, 200);
    EXPECT_EQ(ep.requests(), ++expected_requests) << "exactly one request each, no redirect followed";
  }
  auto rejected = log.with_message("QOZ post.php returned logical rejection in response body");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["level"], "WARN");
  EXPECT_EQ(rejected[0]["fields"]["body"], "status=ERROR: quota");
  EXPECT_EQ(rejected[1]["fields"]["body"], "status=FAILED");
}

TEST_F(HttpSenderTest, AReadAfterADateGivesTheSecondsUntilIt) {
  Endpoint ep;
  auto sender = make(config_for(ep.url()));
  // One hour from now, in the HTTP date form.
  const Timestamp at{now().secs + 3600, 0};
  const auto c = to_civil(at).value();
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02u %s %04d %02u:%02u:%02u GMT", kDays[(at.secs / 86400) % 7], c.day,
                kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
  ep.plan(json::array({{{"status", 503}, {"reason", "Busy"}, {"headers", {{"Retry-After", date}}}}}));
  const Retry r = std::get<Retry>(send(sender, row_with("x")));
  EXPECT_EQ(r.error, "http_503");
  ASSERT_TRUE(r.retry_after);
  EXPECT_GE(r.retry_after->secs, 3598u) << date;
  EXPECT_LE(r.retry_after->secs, 3600u) << date;
}

TEST_F(HttpSenderTest, TheBodyIsReadUpToItsLimit) {
  Endpoint ep;
  auto sender = make(config_for(ep.url()));
  ep.plan(json::array({{{"body", "status=OK;9 "}, {"body_times", 10'000}}}));  // 120,000 bytes
  const Sent s = std::get<Sent>(send(sender, row_with("x")));
  ASSERT_TRUE(s.server_response);
  EXPECT_EQ(s.server_response->size(), kMaxAnswerBody);
  EXPECT_EQ(s.qoz_rid, std::nullopt);

  ep.plan(json::array({{{"body", "x"}, {"body_times", 100'000}}}));
  const Retry r = std::get<Retry>(send(sender, row_with("x")));
  EXPECT_EQ(r.error.size(), std::string("qoz_body_unrecognized: ").size() + kMaxAnswerBody);

  // The next upload still works.
  ep.plan(json::array({{{"body", "status=OK;1"}}}));
  EXPECT_EQ(send(sender, row_with("x")), SendOutcome(Sent{"status=OK;1", 1}));
}

TEST_F(HttpSenderTest, FailuresWithoutAnAnswer) {
  Endpoint ep;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/post";
  {
    auto sender = make(config_for(refused));
    const Retry r = std::get<Retry>(send(sender, row_with("x")));
    EXPECT_EQ(r.error.rfind("connect: ", 0), 0u) << r.error;
    EXPECT_EQ(r.retry_after, std::nullopt);
    EXPECT_EQ(r.cls, RetryClass::NetworkError);
    EXPECT_TRUE(r.fallback);
  }
  {
    auto sender = make(config_for(ep.url()));
    ep.plan(json::array({{{"close", true}}}));
    const Retry r = std::get<Retry>(send(sender, row_with("x")));
    EXPECT_EQ(r.error.rfind("request: ", 0), 0u) << r.error;
    EXPECT_EQ(r.cls, RetryClass::NetworkError);
    EXPECT_TRUE(r.fallback);

    auto row = row_with("x");
    row.payload_path = dir.file("gone.tar.gz");
    EXPECT_EQ(send(sender, row),
              SendOutcome(http_retry("open payload: No such file or directory (os error 2)", std::nullopt, false)));
  }
  {
    auto cfg = config_for(ep.url());
    cfg.request_timeout = Duration::from_millis(300);
    auto sender = make(cfg);
    ep.plan(json::array({{{"hang", true}}}));
    EXPECT_EQ(send(sender, row_with("x")), SendOutcome(Retry{"timeout", std::nullopt, RetryClass::Timeout, true}));
  }
}

TEST_F(HttpSenderTest, TheFallbackGetsTheSameUploadAfterServerAndTransportFailures) {
  Endpoint primary, fallback;
  fallback.plan(json::array({{{"body", "status=OK;5"}}}));
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/post";
  struct Case {
    json primary_response;  // null: the primary refuses the connection
    bool falls_back;
    SendOutcome expected;
  } cases[] = {
      {{{"status", 503}, {"reason", "Busy"}, {"headers", {{"Retry-After", "120"}}}}, true, Sent{"status=OK;5", 5}},
      {{{"status", 500}, {"reason", "Oops"}}, true, Sent{"status=OK;5", 5}},
      {{{"close", true}}, true, Sent{"status=OK;5", 5}},
      {nullptr, true, Sent{"status=OK;5", 5}},
      {{{"status", 404}, {"reason", "Nope"}, {"headers", {{"Retry-After", "120"}}}}, false,
       http_retry("http_404", Duration::from_secs(120), false)},
      {{{"status", 429}, {"reason", "Slow"}}, false, http_retry("http_429", std::nullopt, false)},
      {{{"status", 302}, {"reason", "Found"}}, false, http_retry("http_unexpected_302", std::nullopt, false)},
      {{{"body", "what"}}, false, http_retry("qoz_body_unrecognized: what", std::nullopt, false)},
      {{{"status", 400}, {"reason", "Bad"}}, false, DeadLetter{"rejected_by_server"}},
      {{{"body", "status=OK;1"}}, false, Sent{"status=OK;1", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary_response.dump());
    const std::string primary_url = c.primary_response.is_null() ? refused : primary.url();
    if (!c.primary_response.is_null()) primary.plan(json::array({c.primary_response}));
    auto sender = make(config_for(primary_url, fallback.url()));
    const int p0 = primary.requests(), f0 = fallback.requests();
    const LogCapture mark;
    const auto row = row_with("archive");
    EXPECT_EQ(send(sender, row), c.expected);
    EXPECT_EQ(primary.requests() - p0, c.primary_response.is_null() ? 0 : 1);
    EXPECT_EQ(fallback.requests() - f0, c.falls_back ? 1 : 0);
    const auto warned = mark.with_message("primary endpoint failed; trying fallback");
    EXPECT_EQ(warned.size(), c.falls_back ? 1u : 0u);
    if (c.falls_back) {
      EXPECT_EQ(fallback.header(fallback.requests(), "Idempotency-Key"), row.run_id.to_string());
      if (!c.primary_response.is_null()) {
        EXPECT_EQ(primary.header(primary.requests(), "Idempotency-Key"), row.run_id.to_string());
      }
      EXPECT_EQ(warned[0]["fields"]["primary"], primary_url);
      EXPECT_EQ(warned[0]["fields"]["fallback"], fallback.url());
      EXPECT_EQ(warned[0]["target"], "ferrowick.sender.http");
    }
  }

  // A missing archive is no reason to try the fallback.
  primary.plan(json::array({json::object()}));
  auto sender = make(config_for(primary.url(), fallback.url()));
  auto row = row_with("x");
  row.payload_path = dir.file("missing");
  const int f0 = fallback.heads();
  EXPECT_EQ(std::get<Retry>(send(sender, row)).error.rfind("open payload: ", 0), 0u);
  EXPECT_EQ(fallback.heads(), f0);
}

TEST_F(HttpSenderTest, CredentialsInEndpointUrlsNeverReachTheLog) {
  Endpoint primary, fallback;
  primary.plan(json::array({{{"status", 503}, {"reason", "Busy"}}}));
  const std::string p = "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(primary.port()) + "/post";
  const std::string f = "http://t0ken-user@127.0.0.1:" + std::to_string(fallback.port()) + "/post";
  auto sender = make(config_for(p, f));
  EXPECT_TRUE(std::holds_alternative<Sent>(send(sender, row_with("x"))));
  auto warned = log.with_message("primary endpoint failed; trying fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["fields"]["primary"], "http://***:***@127.0.0.1:" + std::to_string(primary.port()) + "/post");
  EXPECT_EQ(warned[0]["fields"]["fallback"], "http://***@127.0.0.1:" + std::to_string(fallback.port()) + "/post");
  // Not in any event, curl's own trace lines included.
  bool saw_curl = false;
  for (const auto& e : log.events()) {
    const std::string text = e.dump();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
    EXPECT_EQ(text.find("YWxpY2U6czNjcmV0LXB3"), std::string::npos) << text;  // base64 of alice:s3cret-pw
    if (e["target"] == "curl") saw_curl = true;
  }
  EXPECT_TRUE(saw_curl) << "curl's trace output is forwarded at level trace";
  // The server did get the credentials.
  EXPECT_EQ(primary.header(1, "Authorization"), "Basic YWxpY2U6czNjcmV0LXB3");
}

TEST_F(HttpSenderTest, TheFifthConsecutive4xxOfAClassIsReportedOnce) {
  Endpoint ep;
  auto sender = make(config_for(ep.url()));
  ep.plan(json::array({{{"status", 401}, {"reason", "Unauthorized"}}}));
  for (int i = 0; i < 4; ++i) send(sender, row_with("x"));
  EXPECT_TRUE(log.with_target("ferrowick.sender.persistent_4xx").empty());
  send(sender, row_with("x"));
  send(sender, row_with("x"));
  auto events = log.with_target("ferrowick.sender.persistent_4xx");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "WARN");
  EXPECT_EQ(events[0]["fields"]["message"], "persistent 4xx threshold reached — likely permanent misconfig");
  EXPECT_EQ(events[0]["fields"]["status"], "401");
  EXPECT_EQ(events[0]["fields"]["count"], 5);
  EXPECT_EQ(metrics->persistent_4xx(), (std::map<std::string, int>{{"401", 1}}));
  EXPECT_EQ(sender->tracker().count(Persistent4xxClass::S401), 6u);

  // A success clears the counts.
  ep.plan(json::array({json::object()}));
  send(sender, row_with("x"));
  EXPECT_EQ(sender->tracker().count(Persistent4xxClass::S401), 0u);
}

TEST_F(HttpSenderTest, AnAbandonedUploadLetsGoOfItsFileAndConnectionAtOnce) {
  Endpoint ep;
  ep.plan(json::array({{{"hang_before_body", true}}}));
  auto sender = make(config_for(ep.url()));
  // Larger than the socket buffers, so the upload is stuck mid-body.
  const auto row = row_with(std::string(64 << 20, 'z'));

  ShutdownToken stop;
  auto p = std::make_shared<std::promise<size_t>>();
  auto f = p->get_future();
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [](std::shared_ptr<HttpSender> s, outbox::OutboxRow r, ShutdownToken t) -> asio::awaitable<size_t> {
    auto send_op = s->send(std::move(r));
    auto v = co_await (std::move(send_op) || t.wait());
    co_return v.index();  // the outcome's own alternatives, then the token's
  };
  asio::co_spawn(asio::make_strand(rt.io()), race(sender, row, stop),
                 [p](std::exception_ptr e, size_t i) {
                   if (e) p->set_exception(e);
                   else p->set_value(i);
                 });
  ASSERT_TRUE(test::eventually([&] { return ep.heads() == 1; }));
  ASSERT_TRUE(fd_open_on(row.payload_path));
  stop.cancel();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::variant_size_v<SendOutcome>);
  EXPECT_FALSE(fd_open_on(row.payload_path)) << "the archive is closed by the time the send has ended";
  EXPECT_TRUE(test::eventually([&] { return ep.closed(1); })) << "the connection is dropped";

  // The sender goes on working.
  ep.plan(json::array({json::object()}));
  EXPECT_EQ(send(sender, row_with("small")), SendOutcome(Sent{"status=OK", std::nullopt}));
}

// --- TLS ---

TEST_F(HttpSenderTest, TlsTrustsTheSystemRootsPlusWhatIsConfigured) {
  Endpoint ep(Endpoint::Options{.tls = true});
  ep.plan(json::array({json::object()}));
  const Pki& pk = pki();

  // The test authority is not among the system's roots.
  auto plain = make(config_for(ep.url()));
  const Retry r = std::get<Retry>(send(plain, row_with("x")));
  EXPECT_EQ(r.error.rfind("connect: ", 0), 0u) << r.error;

  auto cfg = config_for(ep.url());
  cfg.cacert = pk.ca;
  EXPECT_EQ(send(make(cfg), row_with("x")), SendOutcome(Sent{"status=OK", std::nullopt}));
  const json meta = ep.meta(ep.requests());
  EXPECT_EQ(meta["alpn"], "http/1.1");
  EXPECT_EQ(meta["tls_version"], "TLSv1.3");

  // A directory of roots: only "*.pem" entries count.
  test::TempDir roots;
  roots.write("test-ca.pem", test::read_file(pk.ca));
  roots.write("broken.txt", "not a certificate");
  auto dir_cfg = config_for(ep.url());
  dir_cfg.ca_path = roots.path();
  EXPECT_EQ(send(make(dir_cfg), row_with("x")), SendOutcome(Sent{"status=OK", std::nullopt}));

  test::TempDir wrong;
  wrong.write("test-ca.PEM", test::read_file(pk.ca));
  wrong.write("other.pem", test::read_file(pk.other_ca));
  dir_cfg.ca_path = wrong.path();
  EXPECT_EQ(std::get<Retry>(send(make(dir_cfg), row_with("x"))).error.rfind("connect: ", 0), 0u);
}

TEST_F(HttpSenderTest, TheMinimumTlsVersionIsEnforced) {
  Endpoint old(Endpoint::Options{.tls = true, .tls12_only = true});
  old.plan(json::array({json::object()}));
  auto cfg = config_for(old.url());
  cfg.cacert = pki().ca;
  EXPECT_EQ(send(make(cfg), row_with("x")), SendOutcome(Sent{"status=OK", std::nullopt}));
  EXPECT_EQ(old.meta(1)["tls_version"], "TLSv1.2");

  cfg.min_tls_version = "1.3";
  const Retry r = std::get<Retry>(send(make(cfg), row_with("x")));
  EXPECT_EQ(r.error.rfind("connect: ", 0), 0u) << r.error;
  EXPECT_EQ(old.requests(), 1);
}

TEST_F(HttpSenderTest, ARevocationListIsEnforced) {
  Endpoint ep(Endpoint::Options{.tls = true});
  ep.plan(json::array({json::object()}));
  auto cfg = config_for(ep.url());
  cfg.cacert = pki().ca;
  cfg.crl = pki().crl_empty;
  EXPECT_EQ(send(make(cfg), row_with("x")), SendOutcome(Sent{"status=OK", std::nullopt}));

  cfg.crl = pki().crl_revoked;
  const Retry r = std::get<Retry>(send(make(cfg), row_with("x")));
  EXPECT_EQ(r.error.rfind("connect: ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("revoked"), std::string::npos) << r.error;
  EXPECT_EQ(ep.requests(), 1);
}

TEST(HttpSenderCreate, ErrorsOfTheTrustFiles) {
  test::TempDir d;
  const std::string damaged = d.write("damaged.pem",
                                      "-----BEGIN CERTIFICATE-----\nMIIB@@@@not base64\n-----END CERTIFICATE-----\n");
  const std::string garbage = d.write("garbage.crl", "not a revocation list");
  auto metrics = std::make_shared<metrics::NoopMetrics>();
  const Uuid host = Uuid::parse(kHostUuid).value();
  auto create = [&](auto set) {
    config::SenderConfig cfg;
    set(cfg);
    return HttpSender::create(cfg, host, true, metrics);
  };

  auto missing = create([&](auto& c) { c.cacert = d.file("missing.pem"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "read cacert " + d.file("missing.pem") +
                                             ": No such file or directory (os error 2)");

  auto missing_crl = create([&](auto& c) { c.crl = d.file("missing.crl"); });
  ASSERT_FALSE(missing_crl);
  EXPECT_EQ(missing_crl.error().to_string(), "read crl " + d.file("missing.crl") +
                                                 ": No such file or directory (os error 2)");

  auto bad = create([&](auto& c) { c.cacert = damaged; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "building HTTP client");
  EXPECT_EQ(bad.error().chain().at(1).rfind(damaged + ": ", 0), 0u) << bad.error().to_string();

  auto bad_in_dir = create([&](auto& c) { c.ca_path = d.path(); });
  ASSERT_FALSE(bad_in_dir);
  EXPECT_EQ(bad_in_dir.error().message(), "building HTTP client");

  auto bad_crl = create([&](auto& c) { c.crl = garbage; });
  ASSERT_FALSE(bad_crl);
  EXPECT_EQ(bad_crl.error().to_string(),
            "building HTTP client: " + garbage + ": no certificate revocation list found");

  // A roots directory that does not exist is no error, and neither is an empty file.
  EXPECT_TRUE(create([&](auto& c) { c.ca_path = d.file("no-such-dir"); }));
  const std::string empty = d.write("empty.pem", "");
  EXPECT_TRUE(create([&](auto& c) { c.cacert = empty; }));
  EXPECT_TRUE(create([&](auto& c) {
    c.cacert = pki().ca;
    c.crl = pki().crl_empty;
  }));
}

}  // namespace
}  // namespace fw::deliver
