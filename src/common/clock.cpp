/*
 * Turns the abstract clock's two virtual primitives, steady() and sleep_until(), into derived
 * waits, and supplies a process-wide clock that waits with an Asio steady timer. sleep_for and
 * PeriodicTimer reach time only through those two virtuals, so a clock moved by hand drives them
 * too.
 */
#include "common/clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fw {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

int64_t Clock::unix_secs() const {
  const Timestamp t = wall();
  return t.secs < 0 ? 0 : t.secs;
}

asio::awaitable<void> Clock::sleep_for(std::chrono::nanoseconds d) const {
  // Negative durations count as zero, so sleep_for(-5s) completes at once.
  co_await sleep_until(saturating_add(steady(), d < std::chrono::nanoseconds::zero() ? decltype(d){} : d));
}

namespace {

class SystemClock final : public Clock {
 public:
  Timestamp wall() const override { return now(); }
  SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

asio::awaitable<void> PeriodicTimer::tick() {
  co_await clock_->sleep_until(next_);
  next_ = saturating_add(next_, period_);
}

}  // namespace fw

namespace fw {

asio::awaitable<bool> PeriodicTimer::tick_unless(const ShutdownToken& stop) {
  if (stop.is_cancelled()) co_return false;
  // The || operator cancels whichever wait loses; index 0 of the result means tick() finished
  // first.
  auto woke = co_await (tick() || stop.wait());
  co_return woke.index() == 0 && !stop.is_cancelled();
}

}  // namespace fw
