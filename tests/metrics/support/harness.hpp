// Test helpers: a running listener on 127.0.0.1, a blocking loopback client, response and
// exposition parsing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "common/health.hpp"
#include "common/shutdown.hpp"
#include "common/uuid.hpp"
#include "metrics/exporter.hpp"
#include "metrics/metrics.hpp"

namespace fw::metrics::testing {

inline constexpr const char* kHostUuid = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";
Uuid host_uuid();

using Runtime = fw::test::Runtime;

// exporter_task started on its own strand of a Runtime.
class Listener {
 public:
  // Starts on 127.0.0.1 at `port` (0 for any free port) and waits until it listens or fails.
  explicit Listener(Runtime& rt, std::shared_ptr<Metrics> metrics, HealthState health, uint16_t port = 0,
                    ExporterOptions options = {});
  // Cancels the token and waits for the task when it is still running.
  ~Listener();

  uint16_t port() const { return port_; }
  ShutdownToken& token() { return token_; }
  // Waits (with a generous deadline) for the task's result.
  Status result();

 private:
  ShutdownToken token_;
  uint16_t port_ = 0;
  std::shared_future<Status> done_;
};

// Connects to 127.0.0.1:port, with a receive buffer of `rcvbuf` bytes when it is not 0; -1 when
// the connection is refused.
int connect_loopback(uint16_t port, int rcvbuf = 0);
// Sends `request`, optionally shuts down the sending side, then reads until the server closes.
std::string exchange(uint16_t port, const std::string& request, bool half_close = false);
// Reads until end of stream (or error) from a connected socket, then closes it.
std::string read_all_and_close(int fd);
void send_all(int fd, const std::string& data);

struct HttpResponse {
  std::string status_line;
  std::string head;  // status line and headers, with the final blank line
  std::map<std::string, std::string> headers;
  std::string body;
};
std::optional<HttpResponse> parse_response(const std::string& raw);

// Sample name with labels -> value text, from an exposition.
std::map<std::string, std::string> samples(const std::string& exposition);

}  // namespace fw::metrics::testing
