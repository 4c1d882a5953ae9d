/*
 * Gives the text of a plugin status and derives a plugin's name from its script path.
 */
#include "collect/plugin.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"

namespace fw::collect {

const char* status_name(PluginStatus s) {
  switch (s) {
    case PluginStatus::Ok: return "Ok";
    case PluginStatus::FailedRun: return "FailedRun";
    case PluginStatus::Timeout: return "Timeout";
    case PluginStatus::Killed: return "Killed";
  }
  // Reached only for a value outside the four enumerators; such a value is named as a failed run.
  return "FailedRun";
}

std::string plugin_name(std::string_view path) {
  auto stem = fs::file_stem(path);
  if (!stem || !text::is_valid_utf8(*stem)) return {};
  return *stem;
}

}  // namespace fw::collect
