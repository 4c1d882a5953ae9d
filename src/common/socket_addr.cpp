/*
 * Converts between address text and a sockaddr_storage that holds either a sockaddr_in or a
 * sockaddr_in6. It uses only inet_pton and inet_ntop, so no name is looked up. parse picks the
 * family by a leading bracket and to_string writes the same forms back. port() and operator== read
 * the stored structure according to its family.
 */
#include "common/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace fw {

namespace {

constexpr const char* kBadSyntax = "invalid socket address syntax";

// A decimal number made only of ASCII digits (leading zeros allowed) that fits in `max`.
bool parse_decimal(std::string_view s, uint32_t max, uint32_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checking after each digit keeps v far from overflow and still accepts leading zeros: "00080"
    // gives 80, while "65536" fails at its last digit against a max of 65535.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > max) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// inet_pton needs a NUL-terminated text; one with an embedded NUL is never an address.
bool to_address(int family, std::string_view text, void* dst) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::string z(text);
  return inet_pton(family, z.c_str(), dst) == 1;
}

}  // namespace

Result<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  uint32_t port = 0;
  // Bracketed text is IPv6: "[fe80::1%2]:80" gives the address fe80::1, scope 2 and port 80. The
  // closing bracket must be followed at once by a colon and a port.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::string(kBadSyntax);
    if (!parse_decimal(text.substr(close + 2), 65535, port)) return std::string(kBadSyntax);
    std::string_view inner = text.substr(1, close - 1);
    uint32_t scope = 0;
    size_t pct = inner.find('%');
    if (pct != std::string_view::npos) {
      // A scope must be a decimal interface index; a name, or an empty scope after the percent
      // sign, is rejected.
      if (!parse_decimal(inner.substr(pct + 1), UINT32_MAX, scope)) return std::string(kBadSyntax);
      inner = inner.substr(0, pct);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss_);
    if (!to_address(AF_INET6, inner, &sin6->sin6_addr)) return std::string(kBadSyntax);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    sin6->sin6_scope_id = scope;
    return a;
  }
  // Without brackets the last colon splits host from port, so unbracketed IPv6 text such as
  // "::1:80" reaches inet_pton as AF_INET and fails.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(kBadSyntax);
  if (!parse_decimal(text.substr(colon + 1), 65535, port)) return std::string(kBadSyntax);
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss_);
  if (!to_address(AF_INET, text.substr(0, colon), &sin->sin_addr)) return std::string(kBadSyntax);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

uint16_t SocketAddr::port() const {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
  std::string out = "[";
  out += buf;
  // A zero scope is left out, so "[::1]:9847" parses and prints back unchanged.
  if (sin6->sin6_scope_id != 0) out += "%" + std::to_string(sin6->sin6_scope_id);
  out += "]:" + std::to_string(port());
  return out;
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  if (ss_.ss_family != o.ss_.ss_family) return false;
  if (is_v4()) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss_);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss_);
  // Only family, port, address and, for IPv6, scope are compared, so padding and other fields of
  // the storage do not matter.
  return a->sin6_port == b->sin6_port && a->sin6_scope_id == b->sin6_scope_id &&
         std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

}  // namespace fw
