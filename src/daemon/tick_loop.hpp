// The daemon's tick loop, apart from what a tick does.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/shutdown.hpp"

namespace fw::daemon {

// Runs `collect` once per tick of `period` on `clock` until `stop` is cancelled. The first tick,
// due at once, is consumed without a collection, so the first collection comes one period
// after the start. A collection is awaited before anything else is looked at; once `stop` has
// been cancelled no new one starts, however far behind its schedule the loop is.
boost::asio::awaitable<void> tick_loop(const Clock& clock, std::chrono::nanoseconds period, const ShutdownToken& stop,
                                       std::function<boost::asio::awaitable<void>()> collect);

}  // namespace fw::daemon
