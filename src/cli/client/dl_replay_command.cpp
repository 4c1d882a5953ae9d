/*
 * Answers `dl replay` with the not_available status, ignoring every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status dl_replay_command(const std::string&, const std::string&) { return not_available("dl replay"); }

}  // namespace fw::cli
