#include "daemon/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

// --- the watch -----------------------------------------------------------------------------

struct ShutdownWatchSender::State {
  ShutdownToken wake;  // cancelled on a change and when the sender goes away
  std::atomic<bool> changed{false};
  std::atomic<bool> receiver_alive{true};
};

std::pair<ShutdownWatchSender, ShutdownWatch> ShutdownWatch::channel() {
  auto s = std::make_shared<ShutdownWatchSender::State>();
  return {ShutdownWatchSender(s), ShutdownWatch(s)};
}

ShutdownWatchSender::~ShutdownWatchSender() {
  if (s_) s_->wake.cancel();
}

void ShutdownWatchSender::mark_changed() {
  if (!s_ || !s_->receiver_alive.load()) return;
  s_->changed.store(true);
  s_->wake.cancel();
}

ShutdownWatch::~ShutdownWatch() {
  if (s_) s_->receiver_alive.store(false);
}

asio::awaitable<void> ShutdownWatch::changed() const {
  const ShutdownToken wake = s_->wake;
  co_await wake.wait();
}

bool ShutdownWatch::has_changed() const { return s_->changed.load(); }

const ShutdownToken& ShutdownWatch::woken() const { return s_->wake; }

// --- the handlers ---------------------------------------------------------------------------

namespace {

// The handlers write the signal's number into this pipe; both ends stay open for the life of
// the process, so a signal after the runtime has gone finds the pipe and is simply kept there
// (or dropped once the pipe is full).
int g_pipe[2] = {-1, -1};
std::mutex g_install_mu;

extern "C" void on_shutdown_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// 0 or the errno of the failing call.
int install_once() {
  std::lock_guard lock(g_install_mu);
  if (g_pipe[0] >= 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  struct sigaction sa{};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT})
    if (::sigaction(sig, &sa, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

Result<SignalStream> SignalStream::open(const asio::any_io_executor& ex) {
  if (int err = install_once(); err != 0) return os_error(err);
  // Deliveries from before this stream was opened belong to nobody.
  unsigned char buf[64];
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
  const int fd = ::fcntl(g_pipe[0], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return SignalStream(asio::posix::stream_descriptor(ex, fd));
}

asio::awaitable<Result<int>> SignalStream::next() {
  unsigned char b = 0;
  boost::system::error_code ec;
  co_await d_.async_read_some(asio::buffer(&b, 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return static_cast<int>(b);
}

// --- the waiter -----------------------------------------------------------------------------

asio::awaitable<void> wait_for_shutdown_signal(SignalStream signals, ShutdownWatchSender sender) {
  Result<int> sig = co_await signals.next();
  if (sig) {
    if (*sig == SIGINT) FW_INFO("ferrowick.shutdown", "received SIGINT");
    else FW_INFO("ferrowick.shutdown", "received SIGTERM");
  }
  sender.mark_changed();
}

}  // namespace fw::daemon
