#include "common/blocking.hpp"

#include <condition_variable>
#include <mutex>

namespace fw {

namespace {

struct JobCount {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t jobs = 0;
};

JobCount& job_count() {
  // Never destroyed, like the pools: a job may end while the process is ending.
  static auto* count = new JobCount();
  return *count;
}

}  // namespace

boost::asio::thread_pool& blocking_pool(BlockingPool which) {
  // Never destroyed: work still running when the process exits must not find its pool gone.
  if (which == BlockingPool::Store) {
    static auto* store = new boost::asio::thread_pool(kStorePoolThreads);
    return *store;
  }
  static auto* files = new boost::asio::thread_pool(kFilePoolThreads);
  return *files;
}

bool wait_blocking_idle(std::chrono::milliseconds limit) {
  JobCount& c = job_count();
  std::unique_lock lock(c.mu);
  return c.idle.wait_for(lock, limit, [&c] { return c.jobs == 0; });
}

namespace detail {

void blocking_job_started() {
  JobCount& c = job_count();
  std::lock_guard lock(c.mu);
  ++c.jobs;
}

void blocking_job_ended() {
  JobCount& c = job_count();
  std::lock_guard lock(c.mu);
  if (--c.jobs == 0) c.idle.notify_all();
}

}  // namespace detail

}  // namespace fw
