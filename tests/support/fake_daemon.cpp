/*
 * A Unix-domain socket server for tests that answers one connection at a time on a thread of its
 * own. The constructor binds and listens at path_ and then starts serve, which records each
 * connection's bytes and sends back the reply current at that moment. mu_ guards reply_ and
 * requests_, which serve and the test thread share. The destructor stops serve through a pipe and
 * waits for it before closing anything.
 */
#include "support/fake_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/sockets.hpp"

namespace fw::test {

FakeDaemon::FakeDaemon(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
  // sun_path also needs room for the terminating NUL, hence the >= comparison.
  if (path_.size() >= sizeof(sockaddr_un::sun_path)) throw std::runtime_error("socket path too long: " + path_);
  const sockaddr_un sa = unix_address(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("fake daemon: ") + std::strerror(errno));
  // Started only after every descriptor is ready, since serve polls them at once.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  char b = 0;
  (void)!::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::unlink(path_.c_str());
}

void FakeDaemon::set_reply(std::string reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeDaemon::last_request() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? std::string() : requests_.back();
}

void FakeDaemon::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop is checked before accept, so a connection still queued at that moment is not
    // served.
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The 60-second receive and send limits keep a silent client from holding the thread for ever.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // On a failure, the timeout included, the bytes collected so far are replaced by the marker.
      if (n < 0) got = "<no end of stream: " + std::string(std::strerror(errno)) + ">";
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Recorded before the reply leaves, so a client holding its answer finds its request here.
    std::string reply;
    {
      std::lock_guard lock(mu_);
      reply = reply_;
      requests_.push_back(std::move(got));
    }
    size_t off = 0;
    while (off < reply.size()) {
      // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of SIGPIPE.
      const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the client stopped reading
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace fw::test
