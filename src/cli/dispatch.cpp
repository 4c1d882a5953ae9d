/*
 * Routes a parsed command line to exactly one handler. run_cli parses the arguments, dispatch
 * picks the top-level command, and config_command and dl_command pick the nested one by visiting
 * their variants. Parser outcomes and handler errors both come back inside CliFailure, so printing
 * them is left to the caller.
 */
#include "cli/dispatch.hpp"

#include <type_traits>
#include <utility>

#include "cli/handlers.hpp"
#include "cli/logging_setup.hpp"
#include "common/log.hpp"
#include "config/host.hpp"
#include "config/load.hpp"

namespace fw::cli {
namespace {

// `run` in both forms. Nothing may be logged before logging is set up, so failures of the
// first three steps reach the user only through the entry's error line.
Status run_command(const std::string& config_path, const Run& run) {
  FW_TRY_ASSIGN(config::Config cfg, config::load_config(config_path));
  auto host = config::host_identity(cfg);
  // Host identity is resolved before logging starts, so a failure here is converted into the
  // program's Error and returned instead of being logged.
  if (!host) return host.error().into_error();
  FW_TRY(init_logging_from(cfg.logging));
  // run.once selects the one-shot path. dry_run and keep_tarball are passed only on that path; the
  // daemon path does not receive them.
  if (run.once) {
    FW_INFO("ferrowick.daemon", "starting ferrowick (one-shot)");
    return run_once_command(std::move(cfg), std::move(*host), run.dry_run, run.keep_tarball);
  }
  FW_INFO("ferrowick.daemon", "starting ferrowick");
  return run_daemon_command(std::move(cfg), std::move(*host));
}

Status config_command(const ConfigCommand& cmd) {
  return std::visit(
      [](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ConfigValidate>) {
          return config_validate_command(c.file);
        } else {
          // Any alternative other than ConfigValidate reaches this branch and is handled as a
          // migration.
          return run_migrate(c.input, c.output, c.force);
        }
      },
      cmd);
}

Status dl_command(const DlCommand& cmd) {
  return std::visit(
      [](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DlList>) {
          return dl_list_command(c.socket, c.limit, c.after_id);
        } else if constexpr (std::is_same_v<T, DlInspect>) {
          return dl_inspect_command(c.socket, c.id);
        } else if constexpr (std::is_same_v<T, DlReplay>) {
          return dl_replay_command(c.socket, c.id);
        } else if constexpr (std::is_same_v<T, DlDiscard>) {
          return dl_discard_command(c.socket, c.id, c.yes);
        } else {
          // The final else is taken by DlExport and by any alternative not tested above.
          return dl_export_command(c.socket, c.id, c.dst);
        }
      },
      cmd);
}

}  // namespace

Status dispatch(const Cli& cli) {
  // With no subcommand, the global --config is used together with a default-constructed Run.
  if (!cli.command) return run_command(cli.config, Run{});
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Run>) {
          return run_command(cli.config, c);
        } else if constexpr (std::is_same_v<T, ConfigCommand>) {
          return config_command(c);
        } else if constexpr (std::is_same_v<T, StatusCmd>) {
          return status_command(c.socket, c.json);
        } else {
          return dl_command(c);
        }
      },
      *cli.command);
}

Result<void, CliFailure> run_cli(const std::vector<std::string>& args) {
  auto parsed = parse_cli(args);
  // A parse that ends early, including help and version requests, comes back as ParserExit inside
  // CliFailure, and dispatch is not reached.
  if (!parsed) return CliFailure{std::move(parsed).error()};
  Status done = dispatch(*parsed);
  if (!done) return CliFailure{std::move(done).error()};
  return {};
}

}  // namespace fw::cli
