// Writing command output. A write that fails (a closed pipe, a full disk) is an error of the
// command, never a silent success.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace fw::cli {

// Writes all of `text` to standard output / standard error, retrying short writes.
Status write_stdout(std::string_view text);
Status write_stderr(std::string_view text);

}  // namespace fw::cli
