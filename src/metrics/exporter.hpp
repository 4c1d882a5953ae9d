// The metrics listener: a minimal HTTP/1.1 server answering GET /metrics and GET /healthz, one
// request per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "common/health.hpp"
#include "common/shutdown.hpp"
#include "common/socket_addr.hpp"
#include "metrics/metrics.hpp"

namespace fw::metrics {

// Bounds on what a client may send; an ordinary scrape stays far below them.
inline constexpr size_t kMaxLineBytes = 8192;  // one request or header line, its line feed included
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr int kMaxConnections = 256;

struct ExporterOptions {
  // Called once the socket listens, with the port it is bound to (useful when port 0 was asked).
  std::function<void(uint16_t port)> on_listening;
  // Bounds reading the request, and again writing the response and waiting for the peer to
  // take it.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  int max_connections = kMaxConnections;  // further connections are closed at once
};

// Listens on `listen` and serves connections until `shutdown` is cancelled, then returns
// success. When the socket cannot be bound, logs "exporter failed to start" and returns the
// error "bind {addr}: {reason}".
boost::asio::awaitable<Status> exporter_task(SocketAddr listen, std::shared_ptr<Metrics> metrics, HealthState health,
                                             ShutdownToken shutdown, ExporterOptions options = {});

// The task of one accepted connection: serves its one request and closes it. A peer that
// closes before sending a byte gets no answer. The request must arrive, and the response be
// taken, within `request_timeout` each. The error is the I/O failure (read, write, invalid
// UTF-8, time-out), which the listener logs as "handle_conn failed".
boost::asio::awaitable<Status> handle_conn(boost::asio::ip::tcp::socket stream, std::shared_ptr<Metrics> metrics,
                                           HealthState health,
                                           std::chrono::milliseconds request_timeout = kRequestTimeout);

// Writes the head and the body, then shuts down the sending direction (a failure of that last
// step is ignored).
boost::asio::awaitable<Status> write_http_response(boost::asio::ip::tcp::socket& stream, int code,
                                                   std::string_view content_type, std::string_view body);

}  // namespace fw::metrics
