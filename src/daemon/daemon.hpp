// The long-running service: start-up of every task in a fixed order, the tick loop with the
// report-period gate, and the orderly shutdown.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/host.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

// How long shutdown waits for each listener (metrics, operator) to wind down.
inline constexpr std::chrono::seconds kListenerStopBound{2};

// Opens the outbox (its error, "opening outbox db at {path}", ends the daemon before anything
// else starts), then runs daemon_main.
boost::asio::awaitable<Status> run_daemon(config::Config cfg, config::HostIdentity host);

// Starts the daemon's tasks, reports readiness, runs the tick loop until SIGTERM or SIGINT and
// stops the tasks in order. Success after an orderly shutdown; the first start-up error
// otherwise, in which case the tasks already started are left to the runtime's end.
boost::asio::awaitable<Status> daemon_main(std::shared_ptr<const config::Config> cfg, outbox::AsyncOutbox store,
                                           config::HostIdentity host);

// Runs run_daemon on the multi-threaded runtime and returns its result.
Status run_daemon_blocking(config::Config cfg, config::HostIdentity host);

}  // namespace fw::daemon
