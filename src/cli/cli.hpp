// The decoded command line. The dispatcher matches on `Command`; the command handlers read
// their fields from the variant they receive.
//
// Paths are kept as the raw bytes the operating system gave us (they need not be UTF-8);
// text values (`id`, `dst`, `after_id`) are guaranteed to be valid UTF-8 by the parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "config/load.hpp"
#include "control/protocol.hpp"

namespace fw::cli {

using config::kDefaultConfigPath;
using config::kDefaultSocketPath;
using control::kDefaultDlListLimit;
inline constexpr const char* kDefaultLegacyInput = "/etc/nimbrel/nimbrel.json";

// `run [--once [--dry-run [--keep-tarball]]]`
struct Run {
  bool once = false;
  bool dry_run = false;
  bool keep_tarball = false;
  bool operator==(const Run&) const = default;
};

// `config validate [--file FILE]`
struct ConfigValidate {
  std::string file = kDefaultConfigPath;
  bool operator==(const ConfigValidate&) const = default;
};

// `config migrate [--input INPUT] [--output OUTPUT] [--force]`; no output means standard output.
struct ConfigMigrate {
  std::string input = kDefaultLegacyInput;
  std::optional<std::string> output;
  bool force = false;
  bool operator==(const ConfigMigrate&) const = default;
};

using ConfigCommand = std::variant<ConfigValidate, ConfigMigrate>;

// `status [--socket SOCKET] [--json]` (named apart from fw::Status, the result type).
struct StatusCmd {
  std::string socket = kDefaultSocketPath;
  bool json = false;
  bool operator==(const StatusCmd&) const = default;
};

// `dl list [--limit LIMIT] [--after-id AFTER_ID] [--socket SOCKET]`
struct DlList {
  uint32_t limit = kDefaultDlListLimit;
  std::optional<std::string> after_id;
  std::string socket = kDefaultSocketPath;
  bool operator==(const DlList&) const = default;
};

// `dl inspect <ID> [--socket SOCKET]`
struct DlInspect {
  std::string id;
  std::string socket = kDefaultSocketPath;
  bool operator==(const DlInspect&) const = default;
};

// `dl replay <ID> [--socket SOCKET]`
struct DlReplay {
  std::string id;
  std::string socket = kDefaultSocketPath;
  bool operator==(const DlReplay&) const = default;
};

// `dl discard <ID> [--yes] [--socket SOCKET]`; the missing --yes is refused by the command.
struct DlDiscard {
  std::string id;
  bool yes = false;
  std::string socket = kDefaultSocketPath;
  bool operator==(const DlDiscard&) const = default;
};

// `dl export <ID> <DST> [--socket SOCKET]`; `dst` is passed on exactly as typed.
struct DlExport {
  std::string id;
  std::string dst;
  std::string socket = kDefaultSocketPath;
  bool operator==(const DlExport&) const = default;
};

using DlCommand = std::variant<DlList, DlInspect, DlReplay, DlDiscard, DlExport>;

// The top-level subcommands, in the order `run`, `config`, `status`, `dl`.
using Command = std::variant<Run, ConfigCommand, StatusCmd, DlCommand>;

struct Cli {
  // The global --config path. Only `run` reads it.
  std::string config = kDefaultConfigPath;
  // Absent when no subcommand was given; the dispatcher then behaves as for a plain `run`.
  std::optional<Command> command;
  bool operator==(const Cli&) const = default;
};

}  // namespace fw::cli
