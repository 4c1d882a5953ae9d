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
#include "support/sockets.hpp"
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

using fw::test::connect_loopback;
using fw::test::read_all_and_close;
using fw::test::send_all;
// Sends `request`, optionally shuts down the sending side, then reads until the server closes.
std::string exchange(uint16_t port, const std::string& request, bool half_close = false);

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
