// The records shared by plugin discovery, the plugin runner and the report document: a
// plugin's fate (`PluginStatus`), its run report and the settings every plugin run uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/disk_space.hpp"
#include "common/duration.hpp"
#include "config/config.hpp"

namespace fw::collect {

// The fate of one plugin run.
enum class PluginStatus : uint8_t { Ok, FailedRun, Timeout, Killed };

// "Ok", "FailedRun", "Timeout", "Killed": the text written for people and in the manifest.
const char* status_name(PluginStatus s);

struct RunReport {
  std::string name;                   // the script's file name without its last extension
  std::optional<int32_t> exit_code;   // only when the process exited normally
  Duration duration;                  // start of the process to the end of its output and scoop
  PluginStatus status = PluginStatus::FailedRun;

  bool operator==(const RunReport&) const = default;
};

// Where the older collection tool leaves the outputs that the special plugin's run makes
// available; copied into the work directories after that plugin succeeds.
struct LegacyDirs {
  std::string preliminary = "/kq/tmp/qoz/output/preliminary";
  std::string final_dir = "/kq/tmp/qoz/output/final";
};

struct RunnerSettings {
  std::string python_bin = config::kDefaultPythonBin;
  Duration per_script_timeout = Duration::from_secs(config::kDefaultPerScriptTimeoutSecs);
  // How long the output of a plugin is still read after the plugin has ended or been killed.
  // A process left behind that keeps a pipe open cannot hold the collection longer than this.
  std::chrono::milliseconds output_drain_limit{10'000};
  LegacyDirs legacy;
  // The copies of the legacy scoop keep the store's reserve on these file systems; `space`
  // reads the file system of a copy. Without a probe the copies are not held to a reserve.
  SpaceProbe space;
  std::vector<uint64_t> guarded_devices;
};

// The file name of the special plugin that runs last and alone, with one retry.
inline constexpr std::string_view kBackendInfoFile = "backend_info.py";
// The plugins' shared error file in the preliminary directory.
inline constexpr std::string_view kErrorFile = "qoz_error.json";

// A plugin's name: the file name of `path` without its last extension; empty when that is not
// valid UTF-8 (or the path has no file name).
std::string plugin_name(std::string_view path);

}  // namespace fw::collect
