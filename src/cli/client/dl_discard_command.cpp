/*
 * Answers `dl discard` with the not_available status, ignoring every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status dl_discard_command(const std::string&, const std::string&, bool) { return not_available("dl discard"); }

}  // namespace fw::cli
