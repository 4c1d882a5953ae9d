// The blocking service of an I/O context: a job abandoned by its coroutine, the wait for the
// jobs still under way at the end of a run, and the lanes' idle task.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"
#include "support/poll.hpp"

namespace fw {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A job that its coroutine gave up (it lost a race) leaves the coroutine at once; the job goes
// on by itself, owns what it captured, and the end of the run waits for it.
TEST(Blocking, AnAbandonedJobGoesOnAndTheDrainWaitsForIt) {
  auto gate = std::make_shared<test::Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  asio::io_context io(1);
  bool resumed = false, drained = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [gate, finished] {
          gate->wait();
          finished->store(true);
          return 7;
        };
        asio::steady_timer soon(io, 1ms);
        auto r = co_await (run_blocking(BlockingPool::Files, std::move(job)) || soon.async_wait(asio::use_awaitable));
        resumed = r.index() == 1;
        EXPECT_EQ(BlockingService::of(io.get_executor()).jobs(), 1u);
        gate->open();
        drained = co_await blocking_drained(60s);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(finished->load());
}

TEST(Blocking, TheDrainEndsAtItsBoundWithAJobStillRunning) {
  auto gate = std::make_shared<test::Gate>();
  std::optional<bool> drained;
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = [gate] { gate->wait(); };
          asio::steady_timer soon(io, 1ms);
          co_await (run_blocking(BlockingPool::Store, std::move(job)) || soon.async_wait(asio::use_awaitable));
          drained = co_await blocking_drained(20ms);
        },
        asio::detached);
    io.run();
    // The context goes while the job still runs: the job ends later without touching it.
  }
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
  gate->open();
}

// A job that has not started when the context goes is dropped with its coroutine.
TEST(Blocking, AJobNotStartedWhenTheContextGoesNeverRuns) {
  auto gate = std::make_shared<test::Gate>();
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  {
    asio::io_context io(1);
    bool queued = false;
    asio::co_spawn(
        io,
        [&, gate, second_ran]() -> asio::awaitable<void> {
          // The first job holds the one store worker; its coroutine gives it up.
          auto hold = [gate] { gate->wait(); };
          asio::steady_timer soon(io, 1ms);
          co_await (run_blocking(BlockingPool::Store, std::move(hold)) || soon.async_wait(asio::use_awaitable));
          queued = true;
          auto job = [second_ran] { second_ran->store(true); };
          co_await run_blocking(BlockingPool::Store, std::move(job));
        },
        asio::detached);
    ASSERT_TRUE(test::eventually([&] {
      io.poll();
      return queued && BlockingService::of(io.get_executor()).jobs() == 2;
    }));
  }
  gate->open();
  EXPECT_FALSE(second_ran->load());
}

// The idle task runs when its lane has nothing to do, again at the time it names, and again
// after every job.
TEST(Blocking, TheIdleTaskRunsWhenTheLaneIsIdleAndWhenItAsks) {
  asio::io_context io(1);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto& service = BlockingService::of(io.get_executor());
  service.set_idle_task(BlockingPool::Store,
                        [runs]() -> std::optional<std::chrono::steady_clock::time_point> {
                          // Once soon after the first run, then only after the next job.
                          if (++*runs == 1) return std::chrono::steady_clock::now() + 10ms;
                          return std::nullopt;
                        });
  ASSERT_TRUE(test::eventually([&] { return runs->load() == 2; }));
  asio::co_spawn(
      io, []() -> asio::awaitable<void> { co_await run_blocking(BlockingPool::Store, [] {}); }, asio::detached);
  io.run();
  ASSERT_TRUE(test::eventually([&] { return runs->load() == 3; }));
  service.set_idle_task(BlockingPool::Store, nullptr);
}

}  // namespace
}  // namespace fw
