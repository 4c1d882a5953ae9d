/*
 * Answers `status` with the not_available status, ignoring both arguments.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status status_command(const std::string&, bool) { return not_available("status"); }

}  // namespace fw::cli
