#include <string>

#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "daemon/run_once.hpp"

namespace fw::cli {

Status run_once_command(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball) {
  // The operator asked for the archive's path; a failure to write it does not undo the run.
  daemon::KeptTarball name_it = [](const std::string& path) {
    (void)write_stderr("dry-run tarball: " + path + "\n");
  };
  return daemon::run_once_blocking(std::move(cfg), std::move(host), dry_run, keep_tarball, std::move(name_it));
}

}  // namespace fw::cli
