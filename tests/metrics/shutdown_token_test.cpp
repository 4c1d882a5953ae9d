/*
 * Tests a shared cancellation token and a shared health value. Copies of ShutdownToken refer to
 * one state, so cancel() on any copy wakes every coroutine suspended in wait() on any copy,
 * whatever strand it runs on. A wait begun after cancellation completes at once. Waits that lose a
 * race against a timer under || are abandoned without spoiling later waits, and cancel() racing
 * fresh waits must still wake each one. HealthState copies likewise read one stored value that
 * text() renders, and the coroutine tests poll their outcome with eventually().
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/health.hpp"
#include "common/shutdown.hpp"
#include "metrics/support/harness.hpp"
#include "support/poll.hpp"

namespace fw {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using metrics::testing::Runtime;

using test::eventually;

TEST(ShutdownToken, WaitersOnManyStrandsAllWakeOnOneCancel) {
  Runtime rt;
  ShutdownToken token;
  // The lambdas capture this copy by value, so each waiter holds its own handle on the state that
  // cancelling token must reach.
  ShutdownToken clone = token;
  constexpr int kWaiters = 64;
  std::atomic<int> started{0}, woke{0};
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.io()),
        [&, clone]() -> asio::awaitable<void> {
          ++started;
          co_await clone.wait();
          ++woke;
        },
        asio::detached);
  }
  // Waiting until every coroutine has started keeps the cancel below from running before the
  // waits. started is bumped just before co_await, so a few waiters may still be about to suspend,
  // which the token must handle too.
  ASSERT_TRUE(eventually([&] { return started.load() == kWaiters; }));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(woke.load(), 0);

  // Cancelling from a thread that is neither the test thread nor a runtime strand checks that
  // cancel() works across threads.
  std::thread other([&] { token.cancel(); });
  other.join();
  token.cancel();  // again: harmless
  EXPECT_TRUE(clone.is_cancelled());
  EXPECT_TRUE(eventually([&] { return woke.load() == kWaiters; }));
}

TEST(ShutdownToken, WaitOnACancelledTokenCompletesAtOnce) {
  Runtime rt;
  ShutdownToken token;
  token.cancel();
  std::atomic<bool> done{false};
  asio::co_spawn(
      asio::make_strand(rt.io()),
      [&]() -> asio::awaitable<void> {
        co_await token.wait();
        done = true;
      },
      asio::detached);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(ShutdownToken, AnAbandonedWaitIsForgottenAndLaterWaitsStillWork) {
  Runtime rt;
  ShutdownToken token;
  std::atomic<int> timer_won{0};
  std::atomic<bool> token_won{false};
  asio::co_spawn(
      asio::make_strand(rt.io()),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          // The || operator resumes when the first operand finishes and cancels the other. Each of
          // the 20 timer wins therefore leaves an abandoned token wait behind, and index 0 is the
          // timer.
          auto r = co_await (t.async_wait(asio::use_awaitable) || token.wait());
          if (r.index() == 0) ++timer_won;
        }
        // A fresh wait after 20 abandoned ones must still be woken by the cancel below.
        co_await token.wait();
        token_won = true;
      },
      asio::detached);
  ASSERT_TRUE(eventually([&] { return timer_won.load() == 20; }));
  token.cancel();
  EXPECT_TRUE(eventually([&] { return token_won.load(); }));
}

TEST(ShutdownToken, CancelRacingNewWaitsNeverLosesAWakeUp) {
  Runtime rt;
  // Each of the 200 rounds uses a new token and calls cancel() without waiting for the waiters to
  // suspend, so some waiters reach wait() before the cancel and some after.
  for (int round = 0; round < 200; ++round) {
    ShutdownToken token;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          asio::make_strand(rt.io()),
          [&woke, token]() -> asio::awaitable<void> {
            co_await token.wait();
            ++woke;
          },
          asio::detached);
    }
    token.cancel();
    // ASSERT stops at the first round that loses a wake-up and names it.
    ASSERT_TRUE(eventually([&] { return woke.load() == 4; })) << "round " << round;
  }
}

TEST(ShutdownToken, FreshTokensAreIndependent) {
  ShutdownToken a;
  ShutdownToken b;
  ShutdownToken a2 = a;
  EXPECT_TRUE(a.same_as(a2));
  EXPECT_FALSE(a.same_as(b));
  a.cancel();
  EXPECT_TRUE(a2.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

TEST(HealthState, CopiesShareOneByteShownAsText) {
  HealthState h;
  HealthState reader = h;
  EXPECT_EQ(reader.text(), "starting");
  EXPECT_FALSE(reader.is_ok());
  h.store(Health::Ok);
  EXPECT_EQ(reader.text(), "ok");
  EXPECT_TRUE(reader.is_ok());
  h.store(Health::ShuttingDown);
  EXPECT_EQ(reader.text(), "shutting_down");
  // load() returns the raw stored value, and 2 is what ShuttingDown is expected to store.
  EXPECT_EQ(reader.load(), 2);
  // The test expects a value outside the three named states to be shown as "shutting_down".
  EXPECT_EQ(HealthState::text_of(7), "shutting_down");
  EXPECT_EQ(HealthState().text(), "starting");
}

}  // namespace
}  // namespace fw
