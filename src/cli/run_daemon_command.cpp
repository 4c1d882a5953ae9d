/*
 * Moves the configuration and host identity into daemon::run_daemon_blocking and returns its
 * status unchanged.
 */
#include "cli/handlers.hpp"
#include "daemon/daemon.hpp"

namespace fw::cli {

Status run_daemon_command(config::Config cfg, config::HostIdentity host) {
  return daemon::run_daemon_blocking(std::move(cfg), std::move(host));
}

}  // namespace fw::cli
