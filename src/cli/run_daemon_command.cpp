#include "cli/handlers.hpp"

namespace fw::cli {

Status run_daemon_command(config::Config, config::HostIdentity) { return not_available("run"); }

}  // namespace fw::cli
