// Shutdown signals: the watch through which the signal waiter tells the tick loop to stop, the
// process's SIGTERM and SIGINT handlers, and the waiter task itself.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error.hpp"
#include "common/shutdown.hpp"

namespace fw::daemon {

class ShutdownWatch;

// The sending side of the shutdown watch. Move-only; when it goes away without a change, the
// receiver wakes all the same.
class ShutdownWatchSender {
 public:
  ShutdownWatchSender(ShutdownWatchSender&& o) noexcept : s_(std::move(o.s_)) {}
  ShutdownWatchSender& operator=(ShutdownWatchSender&&) = delete;
  ShutdownWatchSender(const ShutdownWatchSender&) = delete;
  ~ShutdownWatchSender();

  // Marks the watch changed; nothing happens once the receiver has gone.
  void mark_changed();

  struct State;

 private:
  friend class ShutdownWatch;
  explicit ShutdownWatchSender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// The receiving side, kept by the tick loop. Move-only.
class ShutdownWatch {
 public:
  static std::pair<ShutdownWatchSender, ShutdownWatch> channel();

  ShutdownWatch(ShutdownWatch&& o) noexcept : s_(std::move(o.s_)) {}
  ShutdownWatch& operator=(ShutdownWatch&&) = delete;
  ShutdownWatch(const ShutdownWatch&) = delete;
  ~ShutdownWatch();

  // Completes once the watch was marked changed or its sender has gone (at once if either has
  // already happened). Can be raced against other operations and abandoned.
  boost::asio::awaitable<void> changed() const;
  bool has_changed() const;
  // Cancelled once the watch was marked changed or its sender has gone.
  const ShutdownToken& woken() const;

 private:
  explicit ShutdownWatch(std::shared_ptr<ShutdownWatchSender::State> s) : s_(std::move(s)) {}
  std::shared_ptr<ShutdownWatchSender::State> s_;
};

// SIGTERM and SIGINT as a stream of deliveries. The handlers are installed once per process
// and stay installed until it ends, also after the runtime has gone: a later signal is then
// caught and has no effect.
class SignalStream {
 public:
  // Installs the handlers (SIGTERM first, then SIGINT) when they are not yet installed and
  // opens a stream of the deliveries from now on. The error is the system's.
  static Result<SignalStream> open(const boost::asio::any_io_executor& ex);

  // The number of the next signal delivered.
  boost::asio::awaitable<Result<int>> next();

 private:
  explicit SignalStream(boost::asio::posix::stream_descriptor d) : d_(std::move(d)) {}
  boost::asio::posix::stream_descriptor d_;
};

// The signal waiter: waits for the first SIGTERM or SIGINT, logs "received SIGTERM" or
// "received SIGINT", marks the watch changed and ends. A stream that fails ends the wait as a
// delivery would, without the log line.
boost::asio::awaitable<void> wait_for_shutdown_signal(SignalStream signals, ShutdownWatchSender sender);

}  // namespace fw::daemon
