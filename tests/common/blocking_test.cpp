// The count of blocking jobs that a process waits for before it ends.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"

namespace fw {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that its coroutine gave up (the runtime stopped) still counts until it has ended.
TEST(BlockingIdle, AGivenUpJobCountsUntilItEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto* started_p = &started;
  asio::io_context io;  // stopped, not run again; the job hands its result back to it
  {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto job = [released, started_p] {
            started_p->set_value();
            released.wait();
          };
          co_await run_blocking(BlockingPool::Files, std::move(job));
        },
        asio::detached);
    io.run_one();  // starts the coroutine, which hands the job to the pool
    started.get_future().wait();
    io.stop();
  }
  EXPECT_FALSE(wait_blocking_idle(20ms));
  release.set_value();
  EXPECT_TRUE(wait_blocking_idle(60s));
}

TEST(BlockingIdle, NoJobIsIdleAtOnce) { EXPECT_TRUE(wait_blocking_idle(0ms)); }

}  // namespace
}  // namespace fw
