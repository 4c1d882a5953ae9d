/*
 * Tests run_blocking, which runs a callable on a worker pool chosen by BlockingPool and resumes
 * the awaiting coroutine with the result or exception. The first test shows that the runtime
 * thread keeps serving while a store job blocks on the SQLite pool, and that the coroutine resumes
 * on the runtime thread. The second checks void results and exception delivery for both pools. The
 * third occupies every file worker and shows a store job still completes, so store calls do not
 * queue behind file work. The third test coordinates the jobs and the test thread through one
 * mutex and condition variable.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
        // The job owns a copy of repo, which must be released once the job is done for the final
        // use_count of 2 (repo and *opened) to hold.
        auto job = [repo] { return repo->usage(); };
        auto u = co_await run_blocking(BlockingPool::Store, std::move(job));
        usage_ok = u.has_value();
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // waiting() turning nonzero means the store job is blocked acquiring on a worker thread.
        // Only then is the lease released, which shows the job waited while this coroutine kept
        // running on the single runtime thread.
        while (impl.pool().waiting() == 0) {  // poll until the store call queues
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        other_ran = true;
        held->reset();
      },
      asio::detached);
  // io.run() returns when both coroutines finish. If run_blocking blocked the runtime thread, the
  // poller could never run and this would hang.
  io.run();

  EXPECT_TRUE(other_ran);
  EXPECT_TRUE(usage_ok);
  // The coroutine resumes on the thread that called io.run(), not on the worker.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_EQ(repo.use_count(), 2);  // the job's copy is gone, nothing more
}

TEST(RunBlocking, DeliversVoidResultsAndExceptions) {
  for (BlockingPool pool : {BlockingPool::Store, BlockingPool::Files}) {
    asio::io_context io;
    std::thread::id worker;
    bool caught = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto note = [&worker] { worker = std::this_thread::get_id(); };
          // A void callable still completes the await, and the worker id it records must differ
          // from the runtime thread.
          co_await run_blocking(pool, std::move(note));
          try {
            auto fail = []() -> int { throw std::runtime_error("boom"); };
            // The exception thrown on the worker is rethrown at this co_await.
            co_await run_blocking(pool, std::move(fail));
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
}

TEST(RunBlocking, StoreCallsDoNotWaitBehindFileWork) {
  test::TempDir dir;
  auto opened = SqliteOutboxRepo::open(dir.file("state.db"));
  ASSERT_TRUE(opened);
  OutboxRepo* repo = opened->get();

  asio::io_context io;
  // The work guard keeps io.run() going on the runtime thread while no coroutine is pending, until
  // release_and_join resets it.
  auto guard = asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });

  // File jobs that hold their thread until released: one for every thread of the file pool,
  // and one more that has to queue.
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  size_t finished = 0;
  bool released = false;
  // Releases every held job and waits up to 60 s for all kFileWorkers + 1 to finish, then stops
  // the runtime. It is used both on early failure and at the end, so no worker stays blocked on
  // cv.
  auto release_and_join = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      released = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 60s, [&] { return finished == kFileWorkers + 1; });
    l.unlock();
    guard.reset();
    io.stop();
    runtime.join();
  };
  // There is one more job than the file pool has threads, so the last job has to queue behind the
  // held ones.
  for (size_t i = 0; i < kFileWorkers + 1; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto hold = [&] {
            std::unique_lock<std::mutex> l(mu);
            ++started;
            cv.notify_all();
            cv.wait(l, [&] { return released; });
          };
          co_await run_blocking(BlockingPool::Files, std::move(hold));
          std::lock_guard<std::mutex> l(mu);
          ++finished;
          cv.notify_all();
        },
        asio::detached);
  }
  {
    std::unique_lock<std::mutex> l(mu);
    // Reaching exactly kFileWorkers starts shows that every file worker is occupied and the extra
    // job is queued.
    const bool saturated = cv.wait_for(l, 60s, [&] { return started == kFileWorkers; });
    l.unlock();
    // On timeout the held jobs are released before the assertion returns, so the test does not
    // leave threads blocked on a local cv.
    if (!saturated) release_and_join();
    ASSERT_TRUE(saturated);
  }

  std::promise<bool> usage_done;
  auto usage_result = usage_done.get_future();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto job = [repo] { return repo->usage(); };
        auto u = co_await run_blocking(BlockingPool::Store, std::move(job));
        usage_done.set_value(u.has_value());
      },
      asio::detached);
  // If store jobs ran on file threads, this would time out, since all of those threads are held.
  const bool completed = usage_result.wait_for(60s) == std::future_status::ready;
  size_t started_then, finished_then;
  {
    std::lock_guard<std::mutex> l(mu);
    started_then = started;
    finished_then = finished;
  }
  // The release comes only after the counts are taken, so they reflect the file pool while it is
  // still full.
  release_and_join();

  ASSERT_TRUE(completed) << "the store call waited behind file work";
  EXPECT_TRUE(usage_result.get());
  // The file pool really was full: its extra job had not started and none had finished.
  EXPECT_EQ(started_then, kFileWorkers);
  EXPECT_EQ(finished_then, 0u);
  EXPECT_EQ(finished, kFileWorkers + 1);
}

}  // namespace
}  // namespace fw::outbox
