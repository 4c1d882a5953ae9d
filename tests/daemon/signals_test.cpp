// The shutdown watch, the signal handlers and the signal waiter.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "collect/support/log_capture.hpp"
#include "daemon/signals.hpp"
#include "daemon/support/daemon_support.hpp"
#include "support/poll.hpp"

namespace fw::daemon {
namespace {

namespace asio = boost::asio;

// Waits on the watch in a task of its own; `woke` turns true when the wait completes.
void spawn_waiter(asio::io_context& io, const ShutdownWatch& w, std::atomic<bool>& woke) {
  asio::co_spawn(
      io, [&w, &woke]() -> asio::awaitable<void> {
        co_await w.changed();
        woke = true;
      },
      asio::detached);
}

TEST(ShutdownWatch, AChangeWakesTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = ShutdownWatch::channel();
  std::atomic<bool> woke{false};
  spawn_waiter(io, rx, woke);
  io.poll();
  EXPECT_FALSE(woke);
  tx.mark_changed();
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(rx.has_changed());
}

TEST(ShutdownWatch, TheSenderGoingAwayWakesTheReceiverWithoutAChange) {
  asio::io_context io;
  auto pair = ShutdownWatch::channel();
  std::optional<ShutdownWatchSender> tx(std::move(pair.first));
  ShutdownWatch rx = std::move(pair.second);
  std::atomic<bool> woke{false};
  spawn_waiter(io, rx, woke);
  io.poll();
  tx.reset();
  io.run();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(rx.has_changed());
}

// The waiter on a context run by a thread of its own, with the watch's receiver kept here.
class SignalWaiter : public ::testing::Test {
 protected:
  void start() {
    auto pair = ShutdownWatch::channel();
    rx.emplace(std::move(pair.second));
    auto stream = SignalStream::open(io.get_executor());
    ASSERT_TRUE(stream) << stream.error().to_string();
    asio::co_spawn(io, wait_for_shutdown_signal(std::move(*stream), std::move(pair.first)),
                   [this](std::exception_ptr) { ended = true; });
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }

  test::LogCapture log;
  asio::io_context io;
  std::optional<ShutdownWatch> rx;
  std::atomic<bool> ended{false};
  std::thread runner;
};

TEST_F(SignalWaiter, SigtermIsLoggedOnceAndASecondOneIsHarmless) {
  start();
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  EXPECT_TRUE(rx->has_changed());
  // The handler is still installed: this one neither ends the process nor is logged.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  runner.join();
  auto e = log.one("received SIGTERM");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["target"], "ferrowick.shutdown");
  EXPECT_TRUE(log.with_message("received SIGINT").empty());
}

TEST_F(SignalWaiter, SigintIsLoggedByItsName) {
  start();
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  runner.join();
  EXPECT_TRUE(log.one("received SIGINT"));
  EXPECT_TRUE(log.with_message("received SIGTERM").empty());
}

TEST_F(SignalWaiter, SignalsFromBeforeTheStreamWasOpenedAreNotTakenForNewOnes) {
  {
    asio::io_context other;
    auto first = SignalStream::open(other.get_executor());
    ASSERT_TRUE(first);
    ASSERT_EQ(::raise(SIGTERM), 0);  // nobody reads this one
  }
  start();
  io.poll();
  EXPECT_FALSE(ended);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(test::eventually([&] { return ended.load(); }));
  runner.join();
  EXPECT_TRUE(log.one("received SIGINT"));
  EXPECT_TRUE(log.with_message("received SIGTERM").empty());
}

}  // namespace
}  // namespace fw::daemon
