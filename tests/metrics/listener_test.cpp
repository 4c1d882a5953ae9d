/*
 * Drives a real Listener over loopback sockets and checks the exact bytes it returns: the response
 * head, the OpenMetrics body ending in the end marker, the status chosen for each request line and
 * route, and the /healthz answer as the health state changes. Further tests cover misbehaving
 * peers (silent, invalid text, byte-at-a-time, stalled readers, unfinished requests), the
 * connection limit, concurrent scrapes while metrics change, and cancellation releasing the port.
 * Each test builds its listener from the fixture's fresh Metrics and HealthState, so no state
 * carries between tests.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exporter.hpp"
#include "metrics/support/harness.hpp"
#include "support/poll.hpp"

namespace fw::metrics {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// Every test gets its own Metrics built with host_uuid() and its own HealthState; /healthz answers
// "starting" until a test stores another state, so that is the initial state.
class ListenerTest : public ::testing::Test {
 protected:
  Runtime rt;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(host_uuid());
  HealthState health;
};

// The tests compare heads byte for byte, so header order and every CRLF matter here;
// Content-Length comes from the parsed body, so a header that disagrees with the body fails the
// comparison.
std::string head_for(int code, const char* reason, const char* type, size_t len) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(len) + "\r\nConnection: close\r\n\r\n";
}

TEST_F(ListenerTest, MetricsIsServedWithTheExactHeadAndTheEndMarker) {
  metrics->inc_claim();
  Listener l(rt, metrics, health);
  // Like the explicit 0 passed elsewhere, no port means the listener binds at once and must report
  // the port actually bound, never zero.
  ASSERT_NE(l.port(), 0);
  std::string raw = exchange(l.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n");
  auto r = parse_response(raw);
  ASSERT_TRUE(r) << raw;
  EXPECT_EQ(r->head, head_for(200, "OK", kOpenMetricsType, r->body.size()));
  ASSERT_GE(r->body.size(), 6u);
  EXPECT_EQ(r->body.substr(r->body.size() - 6), "# EOF\n");
  // find returns the first match, so this proves the marker occurs nowhere before the last six
  // bytes.
  EXPECT_EQ(r->body.find("# EOF"), r->body.size() - 6);
  EXPECT_EQ(samples(r->body).at("ferrowick_claim_total"), "1");
  // The scrape refreshed the process gauges first.
  EXPECT_GT(std::stoll(samples(r->body).at("ferrowick_process_open_fds")), 0);
  EXPECT_GT(std::stoll(samples(r->body).at("ferrowick_process_resident_memory_bytes")), 0);
}

// half_close goes to exchange as its third argument; the rows that set it send no terminating
// blank line, so the server must answer on end of input.
struct RequestCase {
  const char* name;
  std::string request;
  bool half_close;
  int code;
  std::string body;  // empty: only the code is checked (a /metrics exposition)
};

TEST_F(ListenerTest, RequestsAreAnsweredByTheirLineAndRoute) {
  Listener l(rt, metrics, health);
  // Both oversized strings add kMaxLineBytes filler on top of the request text, so the offending
  // line exceeds the bound whatever its value.
  std::string long_line = "GET /metrics HTTP/1.1 " + std::string(kMaxLineBytes, 'x') + "\r\n\r\n";
  std::string long_header = "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(kMaxLineBytes, 'y') + "\r\n\r\n";
  std::string many_headers = "GET /healthz HTTP/1.1\r\n";
  // Exactly kMaxHeaderLines header lines; the over-bound copy adds one more before the blank line,
  // so the two requests differ by a single header.
  for (size_t i = 0; i < kMaxHeaderLines; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  std::string too_many_headers = many_headers + "X-One-More: v\r\n\r\n";
  many_headers += "\r\n";
  // A line of exactly the bound, line feed included, is accepted.
  std::string at_bound = "GET /healthz HTTP/1.1\r\nX-A: ";
  // Worked length: "X-A: " is 5 bytes, the filler kMaxLineBytes - 7, CR LF 2, so 5 +
  // (kMaxLineBytes - 7) + 2 = kMaxLineBytes.
  at_bound += std::string(kMaxLineBytes - 7, 'a') + "\r\n\r\n";

  // The rows fix the parser's rules: a version of "HTTP/" alone passes while "HTTP" does not, 1.0
  // is answered as 1.1, a fourth token is ignored, bare LF ends a line like CRLF, only the first
  // request is answered and no body is read. Routing is exact: only upper-case GET on /metrics or
  // /healthz with nothing appended.
  const RequestCase cases[] = {
      {"http/1.1", "GET /metrics HTTP/1.1\r\n\r\n", false, 200, ""},
      {"http/1.0 served as 1.1", "GET /metrics HTTP/1.0\r\n\r\n", false, 200, ""},
      {"fourth part ignored", "GET /metrics HTTP/1.1 extra\r\n\r\n", false, 200, ""},
      {"bare line feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", false, 200, ""},
      {"version of five bytes", "GET /healthz HTTP/\r\n\r\n", false, 503, "starting\n"},
      {"two carriage returns", "GET /healthz HTTP/1.1\r\r\n\r\n", false, 503, "starting\n"},
      {"line then close, no blank line", "GET /healthz HTTP/1.1\r\n", true, 503, "starting\n"},
      {"header then close", "GET /healthz HTTP/1.1\r\nHost: x", true, 503, "starting\n"},
      {"line without line feed then close", "GET /healthz HTTP/1.1", true, 503, "starting\n"},
      {"body never read", "POST /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, 404, "not found\n"},
      {"second request ignored", "GET /healthz HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n", false, 503,
       "starting\n"},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", false, 400, "bad request\n"},
      {"no version", "GET /metrics\r\n\r\n", false, 400, "bad request\n"},
      {"not http", "GET /metrics FTP/1.1\r\n\r\n", false, 400, "bad request\n"},
      {"version too short", "GET /metrics HTTP\r\n\r\n", false, 400, "bad request\n"},
      {"empty line", "\n", false, 400, "bad request\n"},
      {"empty line crlf", "\r\n", false, 400, "bad request\n"},
      {"malformed line then close", "nonsense", true, 400, "bad request\n"},
      {"post", "POST /metrics HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"lower-case method", "get /metrics HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"trailing slash", "GET /metrics/ HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"query string", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"root", "GET / HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"healthz trailing slash", "GET /healthz/ HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"head method", "HEAD /healthz HTTP/1.1\r\n\r\n", false, 404, "not found\n"},
      {"request line over the bound", long_line, false, 400, "bad request\n"},
      {"header line over the bound", long_header, false, 400, "bad request\n"},
      {"header line at the bound", at_bound, false, 503, "starting\n"},
      {"headers at the bound", many_headers, false, 503, "starting\n"},
      {"headers over the bound", too_many_headers, false, 400, "bad request\n"},
  };
  // All rows run in order against one listener, so each row also shows the previous connection
  // left it able to serve; SCOPED_TRACE tags failures with the row name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = exchange(l.port(), c.request, c.half_close);
    auto r = parse_response(raw);
    ASSERT_TRUE(r) << raw;
    // Any code other than 200, 400 or 404 takes the 503 reason; the table uses no other code.
    const char* reason = c.code == 200 ? "OK" : c.code == 400 ? "Bad Request" : c.code == 404 ? "Not Found"
                                                                                              : "Service Unavailable";
    // Only a 200 carries the OpenMetrics type; every other row is answered in plain text.
    const char* type = c.code == 200 ? kOpenMetricsType : "text/plain; charset=utf-8";
    EXPECT_EQ(r->head, head_for(c.code, reason, type, r->body.size()));
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.code == 200) {
      EXPECT_EQ(r->body.substr(r->body.size() - 6), "# EOF\n");
    }
  }
}

TEST_F(ListenerTest, HealthFollowsTheDaemonState) {
  Listener l(rt, metrics, health);
  struct Step {
    Health state;
    const char* head_start;
    const char* body;
  } steps[] = {
      {Health::Starting, "HTTP/1.1 503 Service Unavailable\r\n", "starting\n"},
      {Health::Ok, "HTTP/1.1 200 OK\r\n", "ok\n"},
      {Health::ShuttingDown, "HTTP/1.1 503 Service Unavailable\r\n", "shutting_down\n"},
  };
  // One listener answers every step, so the state must be read on each request, not fixed at
  // construction.
  for (const auto& s : steps) {
    health.store(s.state);
    auto r = parse_response(exchange(l.port(), "GET /healthz HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.rfind(s.head_start, 0), 0u) << r->head;
    EXPECT_EQ(r->headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, s.body);
  }
}

// None of these connections gets a byte back, and the final request proves dropping them left the
// listener serving.
TEST_F(ListenerTest, PeersThatSendNothingOrInvalidTextGetNoAnswer) {
  Listener l(rt, metrics, health);
  // Connect and close at once.
  int fd = connect_loopback(l.port());
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Connect, send nothing, half-close: the server closes without a byte.
  EXPECT_EQ(exchange(l.port(), "", true), "");
  // Bytes that are not UTF-8, in the request line or in a header line.
  EXPECT_EQ(exchange(l.port(), "GET /\xff HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(exchange(l.port(), "GET /healthz HTTP/1.1\r\nX: \xc3\x28\r\n\r\n"), "");
  // The listener still serves.
  auto r = parse_response(exchange(l.port(), "GET /healthz HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "starting\n");
}

TEST_F(ListenerTest, ARequestArrivingOneByteAtATimeIsAnswered) {
  Listener l(rt, metrics, health);
  int fd = connect_loopback(l.port());
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each byte its own segment
  // One send per byte, so the server must gather the request line and headers across many reads
  // before answering.
  for (char c : std::string("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) send_all(fd, std::string(1, c));
  auto r = parse_response(read_all_and_close(fd));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "starting\n");
}

TEST_F(ListenerTest, ALargeUnreadBodyDoesNotCostTheClientItsResponse) {
  // A response of about a megabyte, to a client whose receive window is small: most of the
  // response is still in the server's send queue when the server has written it.
  metrics->inc_claim();
  for (int i = 0; i < 2000; ++i)
    metrics->record_plugin_run(std::string(200, 'p') + std::to_string(i), PluginStatus::Ok, 1.0);
  Listener l(rt, metrics, health);
  int fd = connect_loopback(l.port(), 4096);
  ASSERT_GE(fd, 0);
  // The body goes out from another thread while this one reads, as an HTTP client does; the
  // server reads only the head and never the body.
  constexpr size_t kBody = 8u << 20;
  std::thread sender([fd] {
    send_all(fd, "GET /metrics HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    send_all(fd, std::string(kBody, 'b'));  // stops at the first error once the server has closed
  });
  std::string raw;
  char buf[16384];
  // Reads until the server closes (recv returns 0) or fails; EINTR is retried so a signal does not
  // cut the response short.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a send still blocked
  // Joined only after the shutdown: joining first could wait forever on a send the server never
  // drains.
  sender.join();
  ::close(fd);

  auto r = parse_response(raw);
  ASSERT_TRUE(r) << raw;
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  // Content-Length equal to the received body means the whole response arrived although the
  // request body stayed unread.
  EXPECT_EQ(r->headers["Content-Length"], std::to_string(r->body.size()));
  ASSERT_GE(r->body.size(), 6u);
  EXPECT_EQ(r->body.substr(r->body.size() - 6), "# EOF\n");
  EXPECT_EQ(samples(r->body).at("ferrowick_claim_total"), "1");
}

TEST_F(ListenerTest, ARequestThatNeverCompletesIsDroppedAtTheDeadline) {
  ExporterOptions opts;
  opts.request_timeout = 200ms;
  Listener l(rt, metrics, health, 0, opts);
  int fd = connect_loopback(l.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");  // no blank line, connection kept open
  // The 200 ms request_timeout expires before the head is complete, so the server closes without
  // writing anything.
  EXPECT_EQ(read_all_and_close(fd), "");
}

TEST_F(ListenerTest, APeerThatStopsReadingIsDroppedAndFreesItsSlot) {
  // An exposition far larger than the socket buffers can hold: twice the largest send buffer
  // the kernel may grow to, and more (each plugin adds two lines of about 260 bytes).
  size_t wmem_max = 4u << 20;
  // The third field of tcp_wmem is the largest send buffer; without the file the 4 MiB default
  // above stands.
  if (std::ifstream f("/proc/sys/net/ipv4/tcp_wmem"); f) {
    size_t lo, def;
    f >> lo >> def >> wmem_max;
  }
  // Worked with the 4 MiB default: (8388608 + 1048576) / 500 = 18874 plugins, at 500 bytes or more
  // each about 9.4 MB of text.
  size_t plugins = (2 * wmem_max + (1u << 20)) / 500;
  std::string pad(200, 'p');
  for (size_t i = 0; i < plugins; ++i) metrics->record_plugin_run(pad + std::to_string(i), PluginStatus::Ok, 1.0);
  ExporterOptions opts;
  opts.request_timeout = 300ms;
  // A single slot, so the /healthz request below can succeed only after the stalled connection is
  // dropped.
  opts.max_connections = 1;
  Listener l(rt, metrics, health, 0, opts);

  int fd = connect_loopback(l.port(), 4096);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /metrics HTTP/1.1\r\n\r\n");

  // While this peer reads nothing, its slot is taken; once the server gives up on it, another
  // client is served.
  EXPECT_TRUE(test::eventually([&] { return !exchange(l.port(), "GET /healthz HTTP/1.1\r\n\r\n").empty(); }, 20ms));

  // The stalled peer got a truncated body.
  std::string raw = read_all_and_close(fd);
  auto r = parse_response(raw);
  ASSERT_TRUE(r);
  // A body shorter than its advertised Content-Length shows the server closed mid-write.
  EXPECT_LT(r->body.size(), std::stoull(r->headers["Content-Length"]));
}

TEST_F(ListenerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ExporterOptions opts;
  opts.max_connections = 2;
  Listener l(rt, metrics, health, 0, opts);
  int a = connect_loopback(l.port());
  int b = connect_loopback(l.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Accepted in order: the third finds both slots taken.
  EXPECT_EQ(exchange(l.port(), "GET /healthz HTTP/1.1\r\n\r\n"), "");
  // The two held connections are still served.
  send_all(a, "GET /healthz HTTP/1.1\r\n\r\n");
  send_all(b, "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse_response(read_all_and_close(a))->body, "starting\n");
  EXPECT_EQ(parse_response(read_all_and_close(b))->body, "starting\n");
  // Once they are gone the listener serves again.
  EXPECT_TRUE(test::eventually([&] { return !exchange(l.port(), "GET /healthz HTTP/1.1\r\n\r\n").empty(); }, 5ms));
}

TEST_F(ListenerTest, ConcurrentScrapesWhileUpdatingAllSucceed) {
  Listener l(rt, metrics, health);
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    // Runs until every client is done, so scrapes race with both series creation and updates; i %
    // 50 caps the plugin series at 50.
    for (int i = 0; !stop.load(); ++i) {
      metrics->record_plugin_run("plugin_" + std::to_string(i % 50), PluginStatus::Ok, i * 0.001);
      metrics->inc_retry(RetryClass::HttpRetry);
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = parse_response(exchange(l.port(), "GET /metrics HTTP/1.1\r\n\r\n"));
        // A scrape counts only if complete and self-consistent: status 200, Content-Length equal
        // to the body received, the end marker last.
        if (r && r->status_line == "HTTP/1.1 200 OK" && r->headers["Content-Length"] == std::to_string(r->body.size()) &&
            r->body.size() >= 6 && r->body.substr(r->body.size() - 6) == "# EOF\n")
          ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  updater.join();
  // 8 threads times 10 scrapes = 80, so every scrape had to pass.
  EXPECT_EQ(ok.load(), 80);
}

TEST_F(ListenerTest, CancellationStopsTheListenerAndReleasesThePort) {
  uint16_t port;
  {
    Listener l(rt, metrics, health);
    port = l.port();
    ASSERT_FALSE(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n").empty());
    // After cancel, result() yields a Status whose value means a clean stop, and connecting to the
    // old port fails with -1.
    l.token().cancel();
    Status st = l.result();
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    EXPECT_EQ(connect_loopback(port), -1);
  }
  // The same port can be bound again.
  Listener again(rt, metrics, health, port);
  EXPECT_EQ(again.port(), port);
  EXPECT_FALSE(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n").empty());
}

TEST_F(ListenerTest, ABusyPortIsReportedAsABindError) {
  Listener first(rt, metrics, health);
  // The port is already held, so binding fails; the failure comes back through result() and
  // construction itself does not abort the test.
  Listener second(rt, metrics, health, first.port());
  Status st = second.result();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(),
            "bind 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use (os error 98)");
  // The first one is unaffected.
  EXPECT_FALSE(exchange(first.port(), "GET /healthz HTTP/1.1\r\n\r\n").empty());
}

}  // namespace
}  // namespace fw::metrics
