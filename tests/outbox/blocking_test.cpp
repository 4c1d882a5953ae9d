#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/blocking.hpp"
#include "outbox/support/outbox_fixture.hpp"

namespace fw::outbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, RuntimeKeepsServingWhileAStoreCallWaits) {
  test::TempDir dir;
  auto opened = SqliteOutboxRepo::open(dir.file("state.db"));
  ASSERT_TRUE(opened);
  std::shared_ptr<OutboxRepo> repo = *opened;
  SqliteOutboxRepo& impl = **opened;

  // The connection is taken, so the store call below waits for it; only the other task on the
  // same single-threaded runtime gives it back.
  auto held = std::make_shared<std::optional<Lease>>(*impl.pool().acquire());
  asio::io_context io;
  bool usage_ok = false, other_ran = false;
  std::thread::id resumed_on;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [repo] { return repo->usage(); };
        auto u = co_await run_blocking(std::move(job));
        usage_ok = u.has_value();
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        while (impl.pool().waiting() == 0) {  // poll until the store call queues
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        other_ran = true;
        held->reset();
      },
      asio::detached);
  io.run();

  EXPECT_TRUE(other_ran);
  EXPECT_TRUE(usage_ok);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(repo.use_count(), 2);  // the job's copy is gone, nothing more
}

TEST(RunBlocking, DeliversVoidResultsAndExceptions) {
  asio::io_context io;
  std::thread::id worker;
  bool caught = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto note = [&worker] { worker = std::this_thread::get_id(); };
        co_await run_blocking(std::move(note));
        try {
          auto fail = []() -> int { throw std::runtime_error("boom"); };
          co_await run_blocking(std::move(fail));
        } catch (const std::runtime_error& e) {
          caught = std::string(e.what()) == "boom";
        }
      },
      asio::detached);
  io.run();
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace fw::outbox
