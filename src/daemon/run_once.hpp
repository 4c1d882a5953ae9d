// `run --once`: one forced collection iteration against the outbox, without any of the
// daemon's tasks.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/host.hpp"

namespace fw::daemon {

// The message of a one-shot run that the outbox quota stopped before it collected anything.
inline constexpr const char* kQuotaExhaustedText = "no report was made: the outbox quota is exhausted";

// Told the path of the archive that a dry run with keep_tarball leaves in place, once the
// iteration has ended and before the built report is logged.
using KeptTarball = std::function<void(const std::string& path)>;

// Opens the outbox, runs its start-up recovery and one forced iteration (optionally a dry run)
// with the no-op metrics sink. Success for a built report and for "no plugins"; an error for a
// failed iteration and for a run the outbox quota stopped.
boost::asio::awaitable<Status> run_once(config::Config cfg, config::HostIdentity host, bool dry_run,
                                        bool keep_tarball, KeptTarball kept = {});

// Runs run_once to its end on the runtime (run_on_runtime) and returns the result.
Status run_once_blocking(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball,
                         KeptTarball kept = {});

}  // namespace fw::daemon
