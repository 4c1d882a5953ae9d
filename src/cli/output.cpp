#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace fw::cli {
namespace {

Status write_all(int fd, std::string_view text, const char* what) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::context(what, os_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text, "write to standard output"); }
Status write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text, "write to standard error"); }

}  // namespace fw::cli
