/*
 * Answers `dl export` with the not_available status, ignoring every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status dl_export_command(const std::string&, const std::string&, const std::string&) {
  return not_available("dl export");
}

}  // namespace fw::cli
