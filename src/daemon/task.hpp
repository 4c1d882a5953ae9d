// A long-lived task of the daemon and the handle it keeps to await its end, without a bound or
// for at most a while.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"

namespace fw::daemon {

class TaskHandle {
 public:
  // Starts `task` on a strand of its own on `ex`. Whether it returns or throws, the handle sees
  // it as ended; an exception escaping it is dropped (each task logs its own failures).
  template <class Task>
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, Task task) {
    TaskHandle h;
    boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task),
                          [done = h.done_](auto&&...) { done.cancel(); });
    return h;
  }

  // Completes when the task has ended.
  boost::asio::awaitable<void> join() const { co_await done_.wait(); }

  // Waits for the task to end for at most `bound`; true when it ended within it. The task goes
  // on either way.
  boost::asio::awaitable<bool> join_for(std::chrono::milliseconds bound) const {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    const ShutdownToken done = done_;
    auto r = co_await (done.wait() || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
  }

  bool ended() const { return done_.is_cancelled(); }

 private:
  TaskHandle() = default;
  ShutdownToken done_;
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
  if (!failure.empty()) FW_ERROR(target, message, {"error", failure});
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
  if (!failure.empty()) FW_ERROR(target, message, {"error", failure});
}

}  // namespace fw::daemon
