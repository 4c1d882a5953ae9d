#include "daemon/support/daemon_support.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace fw::test {

DatagramSink::DatagramSink(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(path_.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  const int rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1));
  EXPECT_EQ(rc, 0) << "bind " << path_ << ": " << std::strerror(errno);
}

DatagramSink::~DatagramSink() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> DatagramSink::drain() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    got_.emplace_back(buf, static_cast<size_t>(n));
  }
  return got_;
}

std::vector<std::string> DatagramSink::receive_until(const std::function<bool(const std::vector<std::string>&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  drain();
  while (!pred(got_) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain();
  }
  return got_;
}

}  // namespace fw::test
