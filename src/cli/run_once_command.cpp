#include "cli/handlers.hpp"
#include "daemon/run_once.hpp"

namespace fw::cli {

Status run_once_command(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball) {
  return daemon::run_once_blocking(std::move(cfg), std::move(host), dry_run, keep_tarball);
}

}  // namespace fw::cli
