// Report archives for tests, written by Python's tarfile as an independent writer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fw::control::testing {

// Writes a gzip-compressed tar archive at `path` holding `entries` (name, content) in order; a
// name ending in "/" is a directory. `format`: "GNU", "USTAR" or "PAX".
void write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& format = "GNU");

}  // namespace fw::control::testing
