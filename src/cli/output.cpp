/*
 * Writes whole strings to standard output or standard error through fs::write_all. A nonzero errno
 * becomes an error labelled with the stream that was being written.
 */
#include "cli/output.hpp"

#include <unistd.h>

#include "common/fs.hpp"

namespace fw::cli {
namespace {

Status write_all(int fd, std::string_view text, const char* what) {
  if (const int err = fs::write_all(fd, text); err != 0) return Error::context(what, os_error(err));
  return {};
}

}  // namespace

Status write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text, "write to standard output"); }
Status write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text, "write to standard error"); }

}  // namespace fw::cli
