/*
 * Answers `config migrate` with the not-available error and ignores every argument.
 */
#include "cli/handlers.hpp"

namespace fw::cli {

Status run_migrate(const std::string&, const std::optional<std::string>&, bool) {
  return not_available("config migrate");
}

}  // namespace fw::cli
