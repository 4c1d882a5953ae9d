// Reading the configuration file and the daemon's loading step.
#include <sys/stat.h>

#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/load.hpp"

namespace fw::config {

Result<Config, ConfigError> read_config_file(const std::string& path) {
  auto content = fs::read_file_limited(path, kMaxConfigFileBytes);
  if (!content && content.error() == EFBIG)
    return ConfigError(ConfigError::TooLarge{path, kMaxConfigFileBytes});
  if (!content || !text::is_valid_utf8(*content)) return ConfigError(ConfigError::NotFound{path});
  auto cfg = parse_config_text(*content);
  if (!cfg) return ConfigError(ConfigError::Parse{path, std::move(cfg).error()});
  return std::move(cfg).value();
}

Result<Config> load_config(const std::string& path) {
  Config cfg;
  struct stat st {};
  // A path whose status cannot be read (missing, broken link, unsearchable directory) means
  // the built-in defaults, silently.
  if (::stat(path.c_str(), &st) == 0) {
    auto r = read_config_file(path);
    if (!r) return Error::context("loading " + text::utf8_lossy(path), r.error().into_error());
    cfg = std::move(r).value();
  }
  if (auto v = validate(cfg); !v) return Error::context("config validation", v.error().into_error());
  return cfg;
}

}  // namespace fw::config
