#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "config/load.hpp"

namespace fw::cli {

// No fall-back to the built-in defaults here: a missing file is an error. Configuration
// errors go out without a context, so the line reads "ferrowick: <error text>".
Status config_validate_command(const std::string& file) {
  auto cfg = config::read_config_file(file);
  if (!cfg) return cfg.error().into_error();
  auto valid = config::validate(*cfg);
  if (!valid) return valid.error().into_error();
  return write_stdout("ok: " + file + "\n");
}

}  // namespace fw::cli
