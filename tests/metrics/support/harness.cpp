/*
 * Implements the metrics test harness. Listener starts exporter_task on its own strand and blocks
 * until the task reports a bound port or ends. exchange() is a blocking loopback client that sends
 * a request and reads the whole reply, and two parsers split an HTTP response and a text
 * exposition. Listener ties the task to its ShutdownToken, so destruction cancels the token and
 * then waits on the shared done_ future that the task's completion handler fills.
 */
#include "metrics/support/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace fw::metrics::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parses the kHostUuid text on each call and takes the parsed value without a check.
Uuid host_uuid() { return Uuid::parse(kHostUuid).value(); }

Listener::Listener(Runtime& rt, std::shared_ptr<Metrics> metrics, HealthState health, uint16_t port,
                   ExporterOptions options) {
  auto addr = SocketAddr::parse("127.0.0.1:" + std::to_string(port)).value();
  // The promise is shared so the on_listening wrapper, which the exporter may keep after this
  // constructor returns, still owns it.
  auto bound = std::make_shared<std::promise<uint16_t>>();
  std::future<uint16_t> bound_f = bound->get_future();
  auto user_hook = options.on_listening;
  // The caller's hook runs first, then the port is published. A second call would make set_value
  // throw std::future_error.
  options.on_listening = [bound, user_hook](uint16_t p) {
    if (user_hook) user_hook(p);
    bound->set_value(p);
  };
  auto finished = std::make_shared<std::promise<Status>>();
  done_ = finished->get_future().share();
  asio::co_spawn(asio::make_strand(rt.io()),
                 exporter_task(addr, std::move(metrics), std::move(health), token_, std::move(options)),
                 [finished](std::exception_ptr e, Status st) {
                   // An exception from the task becomes an error Status, so done_ is filled either
                   // way.
                   if (e) st = Error("exporter task threw");
                   finished->set_value(std::move(st));
                 });
  // Either it listens or it ends (bind failure).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls both futures in 10 ms steps. A bind failure ends the task without calling on_listening,
  // so it returns here with port_ still 0 instead of waiting out the 60 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (bound_f.wait_for(10ms) == std::future_status::ready) {
      port_ = bound_f.get();
      return;
    }
    if (done_.wait_for(0s) == std::future_status::ready) return;
  }
  throw std::runtime_error("listener neither listened nor ended");
}

Listener::~Listener() {
  token_.cancel();
  // Waits at most 60 s; after that the destructor returns even if the task is still running.
  done_.wait_for(60s);
}

Status Listener::result() {
  if (done_.wait_for(60s) != std::future_status::ready) return Error("listener did not end");
  // get() on a shared_future can be repeated, so result() may be called more than once.
  return done_.get();
}

std::string exchange(uint16_t port, const std::string& request, bool half_close) {
  int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("connect refused");
  send_all(fd, request);
  // Closing the write side lets a server that reads to end of stream see the request as complete.
  if (half_close) ::shutdown(fd, SHUT_WR);
  return read_all_and_close(fd);
}

std::optional<HttpResponse> parse_response(const std::string& raw) {
  // Without the blank line that ends the head the response is incomplete, and nullopt is returned.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpResponse r;
  r.head = raw.substr(0, end + 4);
  r.body = raw.substr(end + 4);
  size_t eol = raw.find("\r\n");
  r.status_line = raw.substr(0, eol);
  size_t pos = eol + 2;
  // Walks the header lines between the status line and the blank line. Lines without ": " are
  // skipped, and a repeated name keeps its last value. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nx",
  // headers is {A: 1} and body is "x".
  while (pos < end) {
    size_t e = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, e - pos);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = e + 2;
  }
  return r;
}

std::map<std::string, std::string> samples(const std::string& exposition) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < exposition.size()) {
    size_t e = exposition.find('\n', pos);
    if (e == std::string::npos) e = exposition.size();
    std::string line = exposition.substr(pos, e - pos);
    pos = e + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value is the text after the last space, so labels with spaces stay in the key:
    // 'up{job="a"} 1' gives key 'up{job="a"}' and value '1'. A line with no space maps to itself,
    // since npos + 1 wraps to 0.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

}  // namespace fw::metrics::testing
