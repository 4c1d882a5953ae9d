/*
 * Builds the error reporting that the named command is not available yet.
 */
#include <string>

#include "cli/handlers.hpp"

namespace fw::cli {

Error not_available(std::string_view command) { return Error(std::string(command) + " is not available yet"); }

}  // namespace fw::cli
