/*
 * Opens blocking client sockets to loopback TCP ports or Unix paths and moves whole byte strings
 * through them. connected() is the shared tail: 60-second time-outs, connect, and on failure a
 * close with errno kept.
 */
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fw::test {
namespace {

int connected(int fd, const sockaddr* sa, socklen_t len) {
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, sa, len) != 0) {
    // close may overwrite errno, so the connect error is saved here and restored for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int connect_loopback(uint16_t port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connected(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, so the zeroed last byte stays a terminator; a
  // longer path is cut.
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  return sa;
}

bool leave_stale_unix_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un sa = unix_address(path);
  // A successful bind creates the socket file; closing without listen leaves it there with no
  // listener.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return bound;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un sa = unix_address(path);
  return connected(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all_and_close(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream; any error, a reset or time-out included, also ends reading with what
    // arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace fw::test
