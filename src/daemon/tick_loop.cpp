/*
 * Drives collections from a PeriodicTimer, discarding the immediate first tick and ending once
 * tick_unless reports the stop token cancelled.
 */
#include "daemon/tick_loop.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

asio::awaitable<void> tick_loop(const Clock& clock, std::chrono::nanoseconds period, const ShutdownToken& stop,
                                std::function<asio::awaitable<void>()> collect) {
  PeriodicTimer ticker(clock, period);
  if (!co_await ticker.tick_unless(stop)) co_return;
  while (co_await ticker.tick_unless(stop)) co_await collect();
}

}  // namespace fw::daemon
