// A periodic timer as the daemon's loops use it: the first tick is due when the timer is made,
// then one every period after that. Ticks missed while the owner was busy are delivered one per
// wait, at once, until the schedule has caught up; the schedule is never shifted. Deadlines
// saturate at the clock's end, so any period (a configured "300y" included) is safe.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

// `t + d`, or the clock's last instant when that would overflow. `d` must not be negative.
inline SteadyTime saturating_add(SteadyTime t, std::chrono::nanoseconds d) {
  const auto room = SteadyTime::max() - t;
  return d >= room ? SteadyTime::max() : t + d;
}

class PeriodicTimer {
 public:
  // `period` must be positive.
  PeriodicTimer(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

  // Completes when the next tick is due. Abandoning the wait (racing it with `||`) leaves the
  // schedule as it was: the same tick is waited for again next time.
  boost::asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    next_ = saturating_add(next_, period_);
  }

  std::chrono::nanoseconds period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

}  // namespace fw::daemon
