// A long-lived task of the daemon and the handle it keeps to await its end, without a bound or
// for at most a while; and the way a task ends the daemon with an error.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "common/tasks.hpp"

namespace fw::daemon {

// One long-lived task of the daemon, owned by the daemon until it has joined it.
class TaskHandle {
 public:
  // Starts `task` on `ex`. Whether it returns or throws, the handle sees it as ended; an
  // exception escaping it is dropped (each task logs its own failures).
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
    TaskHandle h(ex);
    h.group_->spawn(std::move(task));
    return h;
  }

  // Completes when the task has ended.
  boost::asio::awaitable<void> join() const { co_await group_->join(); }

  // Waits for the task to end for at most `bound`; then cancels it (what it waits for completes
  // at once with `operation_aborted`) and waits for its end. True when it ended within the bound.
  boost::asio::awaitable<bool> join_for(std::chrono::milliseconds bound) const {
    co_return co_await group_->join_for(bound);
  }

  // Cancels the task and waits for its end.
  boost::asio::awaitable<void> stop() const {
    group_->cancel();
    co_await group_->join();
  }

 private:
  explicit TaskHandle(const boost::asio::any_io_executor& ex) : group_(std::make_unique<TaskGroup>(ex)) {}
  std::unique_ptr<TaskGroup> group_;
};

// How a long-lived task ends the daemon with an error it cannot go on from: the first error given
// is kept and `wake`, the tick loop's stop, is cancelled as a shutdown signal would; the daemon
// then shuts down in its usual order and returns that error instead of success. Copies share
// one state. One made without a token wakes nobody and only keeps the error.
class FatalStop {
 public:
  FatalStop() = default;
  explicit FatalStop(ShutdownToken wake) : wake_(std::move(wake)) {}

  void stop(Error e) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->error) s_->error = std::move(e);
    }
    if (wake_) wake_->cancel();
  }
  std::optional<Error> error() const {
    std::lock_guard lock(s_->mu);
    return s_->error;
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<Error> error;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::optional<ShutdownToken> wake_;
};

// The body of a long-lived task whose loop may fail: awaits `task` and logs its error (or an
// exception escaping it) once, as an error event with this target and message and the field
// `error`. The daemon goes on without the task.
inline boost::asio::awaitable<void> logged_task(boost::asio::awaitable<Status> task, const char* target,
                                                const char* message) {
  std::string failure;
  try {
    Status s = co_await std::move(task);
    if (!s) failure = s.error().message();
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  // A task stopped by its owner has not failed.
  const bool stopped = co_await cancelled();
  if (!failure.empty() && !stopped) FW_ERROR(target, message, {"error", failure});
}

// The same for a loop that reports its failures itself and can only fail by throwing.
inline boost::asio::awaitable<void> logged_task(boost::asio::awaitable<void> task, const char* target,
                                                const char* message) {
  std::string failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  // A task stopped by its owner has not failed.
  const bool stopped = co_await cancelled();
  if (!failure.empty() && !stopped) FW_ERROR(target, message, {"error", failure});
}

}  // namespace fw::daemon
