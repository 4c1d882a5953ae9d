#include "daemon/tick_loop.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "support/poll.hpp"

namespace fw::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The loop on a context of its own, run by one thread, with a test clock and a period of 1 s.
class TickLoop : public ::testing::Test {
 protected:
  void start(std::function<void(int)> on_collect = {}) {
    asio::co_spawn(
        io, tick_loop(clock, 1s, stop,
                      [this, on_collect]() -> asio::awaitable<void> {
                        const int n = ++collections;
                        if (on_collect) on_collect(n);
                        co_return;
                      }),
        [this](std::exception_ptr) { ended = true; });
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    stop.cancel();
    if (runner.joinable()) runner.join();
  }

  test::TestClock clock;
  ShutdownToken stop;
  asio::io_context io;
  std::atomic<int> collections{0};
  std::atomic<bool> ended{false};
  std::thread runner;
};

TEST_F(TickLoop, TheFirstCollectionComesOnePeriodAfterTheStart) {
  start();
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(collections.load(), 0);
  clock.advance(999ms);
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(collections.load(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return collections.load() == 1; }));
  stop.cancel();
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  EXPECT_EQ(collections.load(), 1);
}

TEST_F(TickLoop, MissedTicksAreCaughtUpOneCollectionEach) {
  start();
  ASSERT_TRUE(clock.await_sleepers());
  clock.advance(3s);
  ASSERT_TRUE(test::eventually([&] { return collections.load() == 3; }));
  ASSERT_TRUE(clock.await_sleepers());
  EXPECT_EQ(collections.load(), 3);
}

// A collection that outlasts several ticks and during which the stop comes: the ticks it
// missed are due at once when it ends, and none of them may start another collection.
TEST_F(TickLoop, AStopDuringALongCollectionStartsNoOther) {
  start([this](int n) {
    if (n != 1) return;
    clock.advance(5s);
    stop.cancel();
  });
  ASSERT_TRUE(clock.await_sleepers());
  clock.advance(1s);
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  EXPECT_EQ(collections.load(), 1);
}

TEST_F(TickLoop, AStopBeforeTheFirstTickEndsTheLoopWithoutACollection) {
  stop.cancel();
  start();
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  EXPECT_EQ(collections.load(), 0);
}

}  // namespace
}  // namespace fw::daemon
