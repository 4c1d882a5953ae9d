// Reading, loading and validating the configuration, and the daemon's tick interval.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"

namespace fw::config {

// The default configuration file.
inline constexpr const char* kDefaultConfigPath = "/etc/ferrowick/config.toml";

// The largest configuration file that is read: a configuration is a few kilobytes, and a
// larger file (or an endless stream such as /dev/zero) is refused before it fills memory.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// Parses a TOML text and reads it into a Config; sections and keys not given take their
// defaults. Does not validate. The first error in document order is the only one reported.
Result<Config, TomlReadError> parse_config_text(std::string_view text);

// Reads the file as UTF-8 text and parses it: NotFound when it cannot be read (missing, a
// directory, no permission, not UTF-8), TooLarge when it holds more than kMaxConfigFileBytes
// (nothing beyond the bound is read), Parse when the text is refused. Does not validate.
Result<Config, ConfigError> read_config_file(const std::string& path);

// The whole-configuration checks, in a fixed order; the first failing one is reported as a
// Validation error. Reads QOZ_TICK_INTERVAL_SECS.
Result<void, ConfigError> validate(const Config& cfg);

// The daemon's loading step: the built-in defaults when the status of `path` cannot be read,
// otherwise the file's content; validated in both cases. Errors carry the context
// "loading {path}" (reading) or "config validation".
Result<Config> load_config(const std::string& path);

// Seconds between two daemon ticks: QOZ_TICK_INTERVAL_SECS ("+"? digits, at least 2), else
// 3600. Read from the environment on every call.
uint64_t tick_interval_secs();

// True when plain HTTP to `url` stays on this host: scheme "http" and host localhost,
// 127.0.0.0/8 or ::1.
bool is_loopback_http(const Url& url);

}  // namespace fw::config
