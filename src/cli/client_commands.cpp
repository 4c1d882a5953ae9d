// The control-socket client commands. They need the daemon's control socket, which does not
// exist yet: each one refuses with one line until it does.
#include "cli/handlers.hpp"

namespace fw::cli {

Status status_command(const std::string&, bool) { return not_available("status"); }

Status dl_list_command(const std::string&, uint32_t, const std::optional<std::string>&) {
  return not_available("dl list");
}

Status dl_inspect_command(const std::string&, const std::string&) { return not_available("dl inspect"); }

Status dl_replay_command(const std::string&, const std::string&) { return not_available("dl replay"); }

Status dl_discard_command(const std::string&, const std::string&, bool) { return not_available("dl discard"); }

Status dl_export_command(const std::string&, const std::string&, const std::string&) {
  return not_available("dl export");
}

}  // namespace fw::cli
