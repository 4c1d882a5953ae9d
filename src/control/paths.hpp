// Small path helpers of the operator subsystem.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fw::control {

// The components of a path as the usual path APIs see them: "/" first for an absolute path,
// then the names between slashes; repeated slashes and "." components are dropped, except a
// leading "." of a relative path.
std::vector<std::string> path_components(std::string_view path);

// Whether `path` lies at or below `base`, comparing components (no file-system access).
bool path_within(std::string_view path, std::string_view base);

// Creates the directory `path` with every missing ancestor, each with `mode` (as modified by
// the umask). 0 when it exists afterwards as a directory; otherwise the error number.
int create_dirs(const std::string& path, mode_t mode);

}  // namespace fw::control
