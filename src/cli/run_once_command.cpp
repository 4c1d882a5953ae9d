#include "cli/handlers.hpp"

namespace fw::cli {

Status run_once_command(config::Config, config::HostIdentity, bool, bool) { return not_available("run --once"); }

}  // namespace fw::cli
