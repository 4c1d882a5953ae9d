// The clock every long-lived task reads: wall time for what is stored and shown, steady time
// for deadlines and periods, and waiting on steady time. The daemon makes one and hands it
// down; tests hand down a clock they move themselves, so that no test waits for real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "common/saturate.hpp"
#include "common/shutdown.hpp"
#include "common/time.hpp"

namespace fw {

using SteadyTime = std::chrono::steady_clock::time_point;

// `t + d`, or the clock's last (first) instant when that would overflow.
inline SteadyTime saturating_add(SteadyTime t, std::chrono::nanoseconds d) {
  static_assert(std::is_same_v<SteadyTime::duration, std::chrono::nanoseconds>);
  return SteadyTime(std::chrono::nanoseconds(saturating_add(t.time_since_epoch().count(), d.count())));
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Timestamp wall() const = 0;
  virtual SteadyTime steady() const = 0;
  // Completes once steady() has reached `deadline` (at once when it has). Can be raced against
  // other operations with Asio's awaitable operators and abandoned.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const = 0;

  // The wall time in whole seconds since the epoch; 0 when the clock reads earlier.
  int64_t unix_secs() const;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) const;
};

// The system's clocks, waiting with Asio's steady timer. Lives as long as the process.
const Clock& system_clock();

// A timer for loops that run once per period: the first tick is due when the timer is made,
// then one every period after that. Ticks missed while the owner was busy are delivered one
// per wait, at once, until the schedule has caught up; the schedule is never shifted.
// Deadlines saturate at the clock's end, so any period (a configured "300y" included) is safe.
class PeriodicTimer {
 public:
  // `period` must be positive; `clock` must outlive the timer.
  PeriodicTimer(const Clock& clock, std::chrono::nanoseconds period)
      : clock_(&clock), period_(period), next_(clock.steady()) {}

  // Completes when the next tick is due. Abandoning the wait (racing it with `||`) leaves the
  // schedule as it was: the same tick is waited for again next time.
  boost::asio::awaitable<void> tick();
  // As tick, unless `stop` is cancelled first: true for a tick, false once `stop` is cancelled.
  // A stop that has come is seen before a tick that is already due, so a loop behind its
  // schedule never starts another round after it was told to stop.
  boost::asio::awaitable<bool> tick_unless(const ShutdownToken& stop);

  std::chrono::nanoseconds period() const { return period_; }

 private:
  const Clock* clock_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

}  // namespace fw
