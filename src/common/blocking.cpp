#include "common/blocking.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/shutdown.hpp"

namespace fw {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
using SteadyPoint = std::chrono::steady_clock::time_point;
}  // namespace

struct BlockingService::State {
  struct Lane {
    std::deque<std::unique_ptr<detail::BlockingJob>> queue;
    IdleTask idle;
    std::optional<SteadyPoint> idle_due;  // when the idle task wants to run again
    // The lane's workers wait here for a job, the idle task or the end: a job wakes one worker
    // of its own lane, not every worker of the service.
    std::condition_variable work;
  };

  mutable std::mutex mu;
  mutable std::condition_variable idle;  // wait_idle
  Lane lanes[2];
  std::vector<bool> busy;  // per worker: running a job
  bool closed = false;
  // Cancelled, and replaced by a fresh one, each time the count of jobs comes to 0.
  ShutdownToken drained;

  Lane& lane(BlockingPool l) { return lanes[l == BlockingPool::Store ? 0 : 1]; }
  std::size_t jobs_locked() const {
    return lanes[0].queue.size() + lanes[1].queue.size() +
           static_cast<std::size_t>(std::count(busy.begin(), busy.end(), true));
  }

  void notify_if_idle_locked() {
    if (jobs_locked() != 0) return;
    idle.notify_all();
    drained.cancel();
    drained = ShutdownToken();
  }

  void serve(BlockingPool which, std::size_t me) {
    std::unique_lock lock(mu);
    Lane& l = lane(which);
    for (;;) {
      if (closed) return;
      if (!l.queue.empty()) {
        std::unique_ptr<detail::BlockingJob> job = std::move(l.queue.front());
        l.queue.pop_front();
        busy[me] = true;
        lock.unlock();
        job->run();
        lock.lock();
        // Once the context has shut down, nothing may be handed back to it. Decided and done
        // under the lock, so that the shutdown never overlaps a hand-back.
        if (closed) job->abandon();
        else job->deliver();
        lock.unlock();
        job.reset();
        lock.lock();
        busy[me] = false;
        // An idle task that wanted no further run may be due again after a job. One that named
        // a time keeps it: a job only ever moves that time later, and running early costs one
        // look that returns the later time.
        if (l.idle && !l.idle_due) l.idle_due = std::chrono::steady_clock::now();
        notify_if_idle_locked();
        continue;
      }
      if (l.idle && l.idle_due && *l.idle_due <= std::chrono::steady_clock::now()) {
        // Not marked busy: the idle task is short, and the end of the service waits for it.
        IdleTask task = l.idle;
        l.idle_due.reset();
        lock.unlock();
        const std::optional<SteadyPoint> next = task();
        lock.lock();
        if (!l.idle_due) l.idle_due = next;
        continue;
      }
      if (l.idle_due) l.work.wait_until(lock, *l.idle_due);
      else l.work.wait(lock);
    }
  }
};

BlockingService::BlockingService(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), s_(std::make_shared<State>()) {
  s_->busy.assign(kStoreWorkers + kFileWorkers, false);
  auto start = [this](BlockingPool lane, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Each worker keeps the state alive: one that outlives the service (a job still running
      // when the context went) finds it there.
      const std::size_t me = workers_.size();
      workers_.emplace_back([s = s_, lane, me] { s->serve(lane, me); });
    }
  };
  start(BlockingPool::Store, kStoreWorkers);
  start(BlockingPool::Files, kFileWorkers);
}

BlockingService::~BlockingService() {
  shutdown();
  // An idle worker (or one in the idle task, which is short) ends at once and is waited for;
  // one still inside a job is left to finish it on its own.
  std::vector<bool> busy;
  {
    std::lock_guard lock(s_->mu);
    busy = s_->busy;
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (busy[i]) workers_[i].detach();
    else workers_[i].join();
  }
}

BlockingService& BlockingService::of(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingService>(asio::query(ex, asio::execution::context));
}

void BlockingService::post(BlockingPool lane, std::unique_ptr<detail::BlockingJob> job) {
  std::unique_lock lock(s_->mu);
  if (s_->closed) {
    lock.unlock();
    job->drop();
    return;
  }
  State::Lane& l = s_->lane(lane);
  l.queue.push_back(std::move(job));
  lock.unlock();
  l.work.notify_one();
}

void BlockingService::set_idle_task(BlockingPool lane, IdleTask task) {
  State::Lane& l = s_->lane(lane);
  {
    std::lock_guard lock(s_->mu);
    l.idle = std::move(task);
    if (l.idle) l.idle_due = std::chrono::steady_clock::now();
    else l.idle_due.reset();
  }
  l.work.notify_all();
}

std::size_t BlockingService::jobs() const {
  std::lock_guard lock(s_->mu);
  return s_->jobs_locked();
}

bool BlockingService::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(s_->mu);
  return s_->idle.wait_for(lock, limit, [this] { return s_->jobs_locked() == 0; });
}

void BlockingService::shutdown() {
  std::vector<std::unique_ptr<detail::BlockingJob>> unstarted;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (State::Lane& l : s_->lanes) {
      for (auto& job : l.queue) unstarted.push_back(std::move(job));
      l.queue.clear();
      l.idle = nullptr;
    }
    s_->notify_if_idle_locked();
  }
  for (State::Lane& l : s_->lanes) l.work.notify_all();
  // Their coroutines go with the context's other handlers.
  for (auto& job : unstarted) job->drop();
}

asio::awaitable<bool> blocking_drained(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<BlockingService::State> st = BlockingService::of(ex).s_;
  ShutdownToken drained;
  {
    std::lock_guard lock(st->mu);
    if (st->jobs_locked() == 0) co_return true;
    drained = st->drained;
  }
  asio::steady_timer bound(ex, limit);
  boost::system::error_code ec;
  auto woke = co_await (drained.wait() || bound.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return woke.index() == 0;
}

}  // namespace fw
