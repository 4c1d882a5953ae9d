// Socket addresses written as "IPv4:port" or "[IPv6%scope]:port", converted without any name
// resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fw {

class SocketAddr {
 public:
  // The error text is the converter's reason.
  static Result<SocketAddr, std::string> parse(std::string_view text);

  bool is_v4() const { return ss_.ss_family == AF_INET; }
  uint16_t port() const;
  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t native_len() const { return is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  // "127.0.0.1:9847", "[::1]:9847", "[fe80::1%2]:80".
  std::string to_string() const;

  bool operator==(const SocketAddr& o) const;

 private:
  sockaddr_storage ss_{};
};

}  // namespace fw
