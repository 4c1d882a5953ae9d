// `config migrate`: the predecessor's JSON configuration (nimbrel.json) and its conversion into
// this system's TOML configuration text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace fw::config {

// The largest legacy file that is read; a larger one is refused before it fills memory.
inline constexpr size_t kMaxLegacyFileBytes = 1024 * 1024;

// The predecessor's configuration. Every field is optional; a JSON null counts as absent.
struct LegacyConfig {
  std::optional<std::string> master_server{};           // -> sender.endpoint_primary
  std::optional<std::string> master_server_fallback{};  // -> sender.endpoint_fallback
  std::optional<std::string> protocol{};                // dropped, with a warning
  std::optional<std::string> logfile{};                 // dropped, with a warning
  std::optional<bool> interactive{};                    // -> daemon.interactive
  std::optional<std::string> report_period{};           // -> scheduler.report_period
  std::optional<std::string> report_period_startup{};   // -> scheduler.report_period_startup
  std::optional<std::string> balancer_mode{};           // -> scheduler.balancer_mode

  bool operator==(const LegacyConfig&) const = default;
};

// Reads a legacy document: an object (keys matched exactly; unknown keys skipped; a known key
// given twice refused, even after a null) or an array of the eight values in declaration
// order. Any other top-level value is refused. Messages end " at line L column C".
json::Result<LegacyConfig> read_legacy_config(std::string_view text);

struct MigratedConfig {
  std::string toml;                   // ends with an empty line
  std::vector<std::string> warnings;  // in the order they are to be printed
};

// The TOML text for `legacy` and the warnings for the settings that are dropped. Pure.
MigratedConfig legacy_to_toml(const LegacyConfig& legacy);

// `s` as a TOML basic string, quotes included: \" \\ \b \t \n \f \r, other controls and DEL
// as \uXXXX, everything else unchanged.
std::string toml_basic_string(std::string_view s);

}  // namespace fw::config
