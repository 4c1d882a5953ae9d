// Finding the plugin scripts of one collection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fw::collect {

// The scripts of `scripts_dir` to run, as full paths in run order: executable "*.py" regular
// files (symbolic links followed for the type), without "infra_"/"perf_" names and blacklisted
// entries, sorted by path, with "backend_info.py" moved last. A blacklist entry excludes a
// script when it names the same path (compared component by component) or equals its file
// name. The error is the I/O error of listing the directory or of reading an entry's status.
Result<std::vector<std::string>> discover_plugins(const std::string& scripts_dir,
                                                  const std::vector<std::string>& blacklist);

// The components of a path as they are compared: a leading "/" as its own component, empty
// and "." components dropped (a leading "." of a relative path kept), ".." kept.
std::vector<std::string_view> path_components(std::string_view path);

// Component-wise comparison, each component compared as bytes.
bool path_less(std::string_view a, std::string_view b);
bool path_equal(std::string_view a, std::string_view b);

}  // namespace fw::collect
