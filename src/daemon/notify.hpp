// Talking to the service manager: readiness, stopping and keep-alive notifications over the
// datagram socket named by NOTIFY_SOCKET, and the keep-alive period announced in WATCHDOG_USEC.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/shutdown.hpp"

namespace fw::daemon {

inline constexpr std::string_view kNotifyReady = "READY=1";
inline constexpr std::string_view kNotifyStopping = "STOPPING=1";
inline constexpr std::string_view kNotifyWatchdog = "WATCHDOG=1";

// The longest socket path a Unix socket address holds (its terminating NUL excluded).
inline constexpr size_t kMaxNotifyPathBytes = 107;

// The datagram for these states: each state followed by "\n", in order.
std::string notify_message(const std::vector<std::string_view>& states);

// Sends `message` as one datagram to the Unix datagram socket at `path`. The path is always a
// file-system path, a leading "@" included (never an abstract name); a path holding a NUL byte
// or longer than kMaxNotifyPathBytes is refused. A datagram the socket takes only in part is
// the error "incomplete write". The send never blocks: a manager whose queue is full is an
// error like any other.
Status send_notification(std::string_view path, std::string_view message);

// One notification with these states to the socket named by NOTIFY_SOCKET; nothing is sent,
// and the call succeeds, when the variable is unset. An empty value is a path like any other
// (and fails to connect).
Status notify_service_manager(const std::vector<std::string_view>& states);
Status notify_service_manager(std::string_view state);

// The keep-alive period for a WATCHDOG_USEC value (nullopt: unset or not UTF-8): half the
// value in whole microseconds. No keep-alive (nullopt) for an unset, empty or malformed value
// (the environment-number form: optional "+", digits, at most 2^64-1), for 0, and for 1,
// whose half is no period at all.
std::optional<std::chrono::microseconds> keepalive_period(const std::optional<std::string>& watchdog_usec);
// keepalive_period of the process's WATCHDOG_USEC.
std::optional<std::chrono::microseconds> read_keepalive_period();

// Shared by the daemon and its keep-alive task. Once stop() has returned, no keep-alive is being
// sent and none will be: the stopping notification can follow without one behind it.
class KeepAliveControl {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake_.cancel();
  }
  // Runs `send` unless stopped, holding off stop() meanwhile.
  template <class F>
  void send_unless_stopped(F&& send) {
    std::lock_guard lock(mu_);
    if (!stopped_) send();
  }
  const ShutdownToken& wake() const { return wake_; }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  ShutdownToken wake_;
};

// The keep-alive task: consumes the timer's first tick (due at once) without a notification,
// then sends "WATCHDOG=1" once per period until stopped. A failed notification is ignored.
boost::asio::awaitable<void> watchdog_task(const Clock& clock, std::chrono::microseconds period,
                                           std::shared_ptr<KeepAliveControl> control);

}  // namespace fw::daemon
