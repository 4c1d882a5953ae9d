// The long-running service: start-up of every task in a fixed order, the tick loop with the
// report-period gate, and the orderly shutdown.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/host.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

// How long shutdown waits for each listener (metrics, operator) to wind down.
inline constexpr std::chrono::seconds kListenerStopBound{2};
// How long shutdown waits for the vacuum and the sender to end the step they are in (a store
// call on a disk that no longer answers, say) before it cuts them off.
inline constexpr std::chrono::seconds kLoopStopBound{5};

// Opens the outbox (its error, "opening outbox db at {path}", ends the daemon before anything
// else starts), then runs daemon_main.
boost::asio::awaitable<Status> run_daemon(config::Config cfg, config::HostIdentity host);

// Starts the daemon's tasks, reports readiness, runs the tick loop until SIGTERM or SIGINT and
// stops the tasks in order. Success after an orderly shutdown; the first start-up error
// otherwise, after the tasks already started have been stopped the same way. A task that cannot
// go on (FatalStop: the outbox database's path taken by another file) starts the same shutdown,
// and its error is returned. Once the
// collection in progress has ended, stopping takes at most kLoopStopBound for each of the
// vacuum and the sender and kListenerStopBound for each listener; the runtime then waits at most
// kBlockingDrainBound for blocking work they gave up.
boost::asio::awaitable<Status> daemon_main(std::shared_ptr<const config::Config> cfg, outbox::AsyncOutbox store,
                                           config::HostIdentity host);

// Runs run_daemon on the runtime and returns its result.
Status run_daemon_blocking(config::Config cfg, config::HostIdentity host);

}  // namespace fw::daemon
