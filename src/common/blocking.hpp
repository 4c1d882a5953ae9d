// Running blocking work (database calls, file-system work) from a coroutine without stalling
// the event loop: the work runs on a worker thread of the I/O context's blocking service and
// the coroutine resumes on its own executor afterwards.
//
//   auto job = [src, dst] { return copy_file(src, dst); };
//   auto copied = co_await fw::run_blocking(fw::BlockingPool::Files, std::move(job));
//
// Every I/O context gets one service, made on first use, with a fixed set of workers in two
// lanes, and every caller names the lane its work belongs to:
//  - Store: outbox repository calls, made only by the outbox's coroutine facade
//    (outbox/async_outbox.hpp). One worker runs them one at a time, in arrival order: the store
//    has a single connection and serves one caller at a time anyway. When it has nothing to
//    do, the worker runs the lane's idle task (the connection pool's clean-up).
//  - Files: slow file-system work (building an archive, checking or copying one), on workers
//    of their own, so that a long job here never delays a store call.
//
// A job owns what it needs: capture by value. Once started it runs to its end. The awaiting
// coroutine may be abandoned meanwhile (raced with `||` and losing, or cancelled): it then
// resumes at once with `operation_aborted`, and the job's result is dropped when the job ends.
// Await from one thread at a time (a single-threaded context, or a strand).
//
// Name the function object before the co_await, as above. g++ 12 mishandles a temporary that
// is built by copying objects (a lambda with captures, an aggregate) inside a co_await
// expression: it runs the temporary's destructor once more than its constructors.
//
// When the context is destroyed, jobs that have not started are dropped with their awaiting
// coroutines; a job that is still running is left to finish on its own thread, and what it
// returns is dropped. A runtime therefore awaits `blocking_drained` before it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace fw {

enum class BlockingPool {
  Store,  // outbox repository calls only
  Files,  // file-system work
};

inline constexpr std::size_t kStoreWorkers = 1;
inline constexpr std::size_t kFileWorkers = 2;

namespace detail {
// A job handed to a worker. The service calls run() on a worker and then deliver(), which
// resumes the awaiting coroutine; or, when the context shuts down first, drop() for a job that
// has not started (its awaiting coroutine is destroyed with the context's other handlers) and
// abandon() for one that was running (nothing of the context may be touched any more).
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
  virtual void deliver() noexcept = 0;
  virtual void drop() noexcept = 0;
  virtual void abandon() noexcept = 0;
};
}  // namespace detail

class BlockingService final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingService;
  static inline boost::asio::execution_context::id id;

  explicit BlockingService(boost::asio::execution_context& ctx);
  ~BlockingService() override;

  // The service of the context that `ex` belongs to.
  static BlockingService& of(const boost::asio::any_io_executor& ex);

  // Queues `job` on `lane`. After shutdown the job is dropped.
  void post(BlockingPool lane, std::unique_ptr<detail::BlockingJob> job);

  // The task a lane's workers run whenever they find nothing queued: it returns when it wants
  // to be run again (nullopt: only after the next job); a job must never make a time it named
  // earlier. Replaces the one set before.
  using IdleTask = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
  void set_idle_task(BlockingPool lane, IdleTask task);

  // Jobs queued or running.
  std::size_t jobs() const;
  // Blocks until no job is queued or running, at most `limit`; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit) const;

  struct State;

 private:
  friend boost::asio::awaitable<bool> blocking_drained(std::chrono::milliseconds limit);

  void shutdown() override;
  std::shared_ptr<State> s_;
  std::vector<std::thread> workers_;
};

// Completes once the blocking service of the current context has no job queued or running,
// or after `limit` (steady time); true when none is left.
boost::asio::awaitable<bool> blocking_drained(std::chrono::milliseconds limit);

namespace detail {

template <class R>
struct BlockingResult {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;
};

// The awaiting side of a job: its completion handler, taken exactly once, by the job's end or
// by a cancellation, whichever comes first.
template <class Handler>
class BlockingWaiter {
 public:
  using Work = boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>;
  explicit BlockingWaiter(Handler h)
      : work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler_(std::move(h)) {}

  // Hands the handler `ec` on its own executor, unless it has been handed something already.
  void complete(boost::system::error_code ec) {
    auto taken = take();
    if (!taken) return;
    auto ex = taken->work.get_executor();
    boost::asio::post(ex, [h = std::move(taken->handler), ec]() mutable { std::move(h)(ec); });
    taken->work.reset();
  }

  // While the context shuts down: the handler, and with it the awaiting coroutine, is destroyed
  // without being resumed.
  void drop() { (void)take(); }

  // After the context has shut down: the handler and its coroutine are never resumed, and
  // neither they nor the work count may be touched any more, since the context is going or
  // gone. Both are left as they are, for good.
  void abandon() {
    if (auto taken = take()) new Taken(std::move(*taken));
  }

 private:
  struct Taken {
    Handler handler;
    Work work;
  };
  // The handler with its work guard, the first time it is asked for.
  std::optional<Taken> take() {
    std::lock_guard lock(mu_);
    if (!handler_) return std::nullopt;
    std::optional<Taken> t{Taken{std::move(*handler_), std::move(*work_)}};
    handler_.reset();
    work_.reset();
    return t;
  }

  std::mutex mu_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

template <class F, class Handler>
class BlockingCall final : public BlockingJob {
 public:
  using R = std::invoke_result_t<F>;
  BlockingCall(F f, std::shared_ptr<BlockingResult<R>> result, std::shared_ptr<BlockingWaiter<Handler>> waiter)
      : fn_(std::move(f)), result_(std::move(result)), waiter_(std::move(waiter)) {}

  // Runs the function and then destroys it, so that what it captured is gone before its
  // caller resumes. Its share of the result goes too, before the hand-over: the caller
  // rethrows the very exception object stored there, and then only the caller's thread holds
  // and frees it.
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
        result_->value = true;
      } else {
        result_->value.emplace((*fn_)());
      }
    } catch (...) {
      result_->error = std::current_exception();
    }
    fn_.reset();
    result_.reset();
  }
  void deliver() noexcept override { waiter_->complete({}); }
  void drop() noexcept override { waiter_->drop(); }
  void abandon() noexcept override { waiter_->abandon(); }

 private:
  std::optional<F> fn_;
  std::shared_ptr<BlockingResult<R>> result_;
  std::shared_ptr<BlockingWaiter<Handler>> waiter_;
};

}  // namespace detail

// `f` is moved into the job before the coroutine first waits; it is taken by reference so that
// no copy of it is a temporary of the awaiting co_await expression (see above).
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>>> run_blocking(BlockingPool lane, F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn>;
  auto& service = BlockingService::of(co_await boost::asio::this_coro::executor);
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto* fp = &f;
  auto* rp = &result;
  auto* sp = &service;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [fp, rp, sp, lane](auto handler) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<detail::BlockingWaiter<Handler>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr(waiter)](boost::asio::cancellation_type) {
            if (auto waiting = w.lock()) waiting->complete(boost::asio::error::operation_aborted);
          });
        }
        sp->post(lane, std::make_unique<detail::BlockingCall<Fn, Handler>>(Fn(std::move(*fp)), *rp, std::move(waiter)));
      },
      boost::asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace fw
