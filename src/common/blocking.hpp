// Running blocking work (database calls, file-system work) from a coroutine without stalling
// the runtime: the work runs on a process-wide thread pool and the coroutine resumes on its own
// executor afterwards.
//
//   auto job = [src, dst] { return copy_file(src, dst); };
//   auto copied = co_await fw::run_blocking(fw::BlockingPool::Files, std::move(job));
//
// There are two pools, and every caller names the one its work belongs to:
//  - Store: outbox repository calls, made only by the outbox's coroutine facade
//    (outbox/async_outbox.hpp); everything else awaits that facade. The store serves its callers one at a time, in arrival
//    order, and gives up on a caller after a bounded wait; that order and that bound only start
//    once a job has a thread. The store's pool therefore runs nothing else, and has a thread for
//    each of its concurrent users (tick loop, sender loop, vacuum, operator connections), so
//    that a call reaches the store's queue at once.
//  - Files: slow file-system work (building an archive, checking or copying one). A long job
//    here never delays a store call.
//
// Capture what the work needs by value. Once started, the work runs to its end, also when the
// awaiting coroutine is abandoned meanwhile.
//
// Name the function object before the co_await, as above. g++ 12 mishandles a temporary that
// is built by copying objects (a lambda with captures, an aggregate) inside a co_await
// expression: it runs the temporary's destructor once more than its constructors, so
// `co_await run_blocking(pool, [repo] { ... })` drops a reference of `repo` that was never
// taken. A lambda that captures only raw pointers or other trivially destructible values is
// safe to build in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw {

enum class BlockingPool {
  Store,  // outbox repository calls only
  Files,  // file-system work
};

inline constexpr std::size_t kStorePoolThreads = 8;
inline constexpr std::size_t kFilePoolThreads = 4;

// The pool of that kind: created on first use, living until the process ends.
boost::asio::thread_pool& blocking_pool(BlockingPool which);

// Waits until no job of either pool is queued or running, at most `limit`; true when none is
// left. A process calls it before it ends: work that a stopped task gave up may still be running
// and must not meet the process's static objects being destroyed.
bool wait_blocking_idle(std::chrono::milliseconds limit);

namespace detail {

// The count of jobs queued or running in the pools.
void blocking_job_started();
void blocking_job_ended();

template <class F>
struct BlockingCall {
  using R = std::invoke_result_t<F>;
  explicit BlockingCall(F f) : fn(std::move(f)) {}
  F fn;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr error;

  void run() noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value = true;
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
};

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool which, F f) {
  // The call lives in this coroutine's frame. The frame cannot go away while the pool job holds
  // the completion handler (the handler owns the suspended coroutine), and the job touches the
  // call only before it hands the handler back, so a plain pointer is enough. (Only trivially
  // destructible objects are captured in the awaited expression: g++ 12 may destroy the
  // temporaries of a co_await expression twice.)
  detail::BlockingCall<F> call(std::move(f));
  detail::BlockingCall<F>* c = &call;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [c, which](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        detail::blocking_job_started();
        boost::asio::post(blocking_pool(which),
                          [c, handler = std::move(handler), work = std::move(work)]() mutable {
                            c->run();
                            // Keeps the runtime's work count above zero until the handler is queued.
                            auto target = work.get_executor();
                            boost::asio::post(target, std::move(handler));
                            work.reset();
                            detail::blocking_job_ended();
                          });
      },
      boost::asio::use_awaitable);

  if (call.error) std::rethrow_exception(call.error);
  if constexpr (!std::is_void_v<std::invoke_result_t<F>>) co_return std::move(*call.value);
}

}  // namespace fw
