// Running blocking work (database calls, file-system work) from a coroutine without stalling
// the runtime: the work runs on a small process-wide thread pool and the coroutine resumes on
// its own executor afterwards.
//
//   auto row = co_await fw::run_blocking([repo, owner] { return repo->claim(owner, lease); });
//
// The function object is moved to the pool thread; capture what it needs by value. Once
// started, the work always runs to its end, also when the awaiting coroutine is abandoned.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw {

// The pool that runs blocking work: a few threads, created on first use, living until the
// process ends.
boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  struct State {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();

  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [state, &f](auto handler) mutable {
        auto ex = boost::asio::get_associated_executor(handler);
        // Keeps the awaiting side's executor busy until the result has been delivered.
        auto work = boost::asio::make_work_guard(ex);
        boost::asio::post(blocking_pool(), [state, fn = std::move(f), handler = std::move(handler),
                                            work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              state->value = true;
            } else {
              state->value.emplace(fn());
            }
          } catch (...) {
            state->error = std::current_exception();
          }
          auto target = work.get_executor();
          boost::asio::post(target, std::move(handler));
          work.reset();
        });
      },
      boost::asio::use_awaitable);

  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

}  // namespace fw
