/*
 * Builds service-manager notifications, sends each one as a single Unix datagram, and runs the
 * keep-alive loop. notify_service_manager reads NOTIFY_SOCKET and joins the states with
 * notify_message. It then hands the text to send_notification, which opens a fresh socket for
 * every call. watchdog_task takes its period from keepalive_period and sends through
 * KeepAliveControl, so a keep-alive and stop() never overlap.
 */
#include "daemon/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/clock.hpp"

namespace fw::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Ties kMaxNotifyPathBytes to the platform's sun_path, leaving exactly one byte for the
// terminating NUL.
static_assert(sizeof(sockaddr_un::sun_path) == kMaxNotifyPathBytes + 1);

std::string notify_message(const std::vector<std::string_view>& states) {
  std::string m;
  for (std::string_view s : states) {
    m.append(s);
    m.push_back('\n');
  }
  return m;
}

Status send_notification(std::string_view path, std::string_view message) {
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);

  // The check also catches a leading NUL, which would make the address an abstract name rather
  // than a file-system path.
  if (path.find('\0') != std::string_view::npos)
    return Error("notify socket path contains a NUL byte");
  if (path.size() > kMaxNotifyPathBytes)
    return Error("notify socket path is " + std::to_string(path.size()) + " bytes long, at most " +
                 std::to_string(kMaxNotifyPathBytes) + " are possible");

  // Zero-filling supplies the terminating NUL: a 107-byte path fills sun_path[0..106] and
  // sun_path[107] stays 0.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length counts the path and its NUL: for a 10-byte path it is the offset of sun_path plus
  // 11.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return os_error(errno);

  ssize_t n;
  // Only EINTR is retried. With MSG_DONTWAIT a full queue comes back as an error instead of
  // blocking, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  do {
    n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  if (static_cast<size_t>(n) != message.size()) return Error("incomplete write");
  return {};
}

Status notify_service_manager(const std::vector<std::string_view>& states) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // No socket variable means no manager to tell, which counts as success.
  if (path == nullptr) return {};
  return send_notification(path, notify_message(states));
}

Status notify_service_manager(std::string_view state) {
  const std::vector<std::string_view> states{state};
  return notify_service_manager(states);
}

std::optional<std::chrono::microseconds> keepalive_period(const std::optional<std::string>& watchdog_usec) {
  if (!watchdog_usec) return std::nullopt;
  const std::optional<uint64_t> usec = text::parse_u64(*watchdog_usec, text::LeadingPlus::Allowed);
  // The halving truncates, so both 0 and 1 give no period. For example, "30000000" gives 15000000
  // µs.
  if (!usec || *usec / 2 == 0) return std::nullopt;
  // Half of any u64 fits a signed 64-bit count of microseconds.
  return std::chrono::microseconds(static_cast<int64_t>(*usec / 2));
}

std::optional<std::chrono::microseconds> read_keepalive_period() {
  return keepalive_period(text::getenv_utf8("WATCHDOG_USEC"));
}

asio::awaitable<void> watchdog_task(const Clock& clock, std::chrono::microseconds period,
                                    std::shared_ptr<KeepAliveControl> control) {
  // The period in nanoseconds saturates: a period of centuries simply never comes due.
  const auto max_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds::max());
  const std::chrono::nanoseconds ns = period >= max_us ? std::chrono::nanoseconds::max()
                                                        : std::chrono::nanoseconds(period);
  PeriodicTimer timer(clock, ns);
  const ShutdownToken wake = control->wake();
  // A false result means the wake token was cancelled.
  if (!co_await timer.tick_unless(wake)) co_return;  // due at once; nothing is sent for it
  while (co_await timer.tick_unless(wake)) {
    // The send runs under the control's mutex, so stop() cannot return while a keep-alive is in
    // flight. The send's result is discarded.
    control->send_unless_stopped([] { (void)notify_service_manager(kNotifyWatchdog); });
  }
}

}  // namespace fw::daemon
