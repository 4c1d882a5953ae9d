/*
 * Answers `dl inspect` with the not_available status, ignoring every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status dl_inspect_command(const std::string&, const std::string&) { return not_available("dl inspect"); }

}  // namespace fw::cli
