/*
 * Puts a FIFO or a symbolic link where a stored file was, and offers FifoRelease to free a reader
 * left waiting in open on such a FIFO.
 */
#include "support/impostors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/files.hpp"

namespace fw::test {

const char* impostor_name(Impostor what) {
  switch (what) {
    case Impostor::Fifo: return "a FIFO";
    case Impostor::LinkToZero: return "a link to /dev/zero";
    case Impostor::LinkToCopy: return "a link to an intact copy";
  }
  return "?";
}

void replace_with_impostor(const std::string& path, Impostor what) {
  // The content is read before the unlink, because LinkToCopy needs it; the original is already
  // gone when a failed creation throws.
  const std::string content = read_file(path);
  if (::unlink(path.c_str()) != 0) throw std::runtime_error("unlink " + path);
  bool made = false;
  switch (what) {
    case Impostor::Fifo: made = ::mkfifo(path.c_str(), 0644) == 0; break;
    case Impostor::LinkToZero: made = ::symlink("/dev/zero", path.c_str()) == 0; break;
    case Impostor::LinkToCopy:
      write_file(path + ".copy", content);
      made = ::symlink((path + ".copy").c_str(), path.c_str()) == 0;
      break;
  }
  if (!made) throw std::runtime_error(std::string("making ") + impostor_name(what) + " at " + path);
}

FifoRelease::~FifoRelease() {
  // Being non-blocking, this open fails when no reader holds the FIFO; otherwise it lets a reader
  // blocked in open continue, and that reader then sees end of file on the close.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace fw::test
