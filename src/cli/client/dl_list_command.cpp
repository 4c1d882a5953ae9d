/*
 * Answers `dl list` with the not_available status, ignoring every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status dl_list_command(const std::string&, uint32_t, const std::optional<std::string>&) {
  return not_available("dl list");
}

}  // namespace fw::cli
