// The command handlers the dispatcher calls. Each returns success or the error the entry
// prints as "ferrowick: <chain>" with exit status 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/config.hpp"
#include "config/host.hpp"

namespace fw::cli {

// `run`: runs the daemon on the runtime (one event thread, one store worker, two file workers),
// blocks until it ends, shuts the runtime down and returns the daemon's result.
Status run_daemon_command(config::Config cfg, config::HostIdentity host);

// `run --once [--dry-run [--keep-tarball]]`: as above, around the one-shot iteration; a kept
// dry-run archive is named on standard error as "dry-run tarball: <path>".
Status run_once_command(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball);

// `config validate`: reads and validates `file`, prints "ok: <file>" on standard output.
Status config_validate_command(const std::string& file);

// `config migrate`: converts the legacy JSON configuration into TOML.
Status run_migrate(const std::string& input, const std::optional<std::string>& output, bool force);

// The control-socket clients.
Status status_command(const std::string& socket, bool json);
Status dl_list_command(const std::string& socket, uint32_t limit, const std::optional<std::string>& after_id);
Status dl_inspect_command(const std::string& socket, const std::string& id);
Status dl_replay_command(const std::string& socket, const std::string& id);
Status dl_discard_command(const std::string& socket, const std::string& id, bool yes);
Status dl_export_command(const std::string& socket, const std::string& id, const std::string& dst);

}  // namespace fw::cli
