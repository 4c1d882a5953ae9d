// URLs parsed by the WHATWG URL Standard (special schemes http, https, ws, wss, ftp, file, and
// opaque/non-special URLs), with the standard serialisation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fw {

class Url {
 public:
  enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

  // Parses `input` against an optional base. The error is the parser's reason
  // (for example "relative URL without a base", "invalid port number").
  static Result<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }  // the serialisation
  std::string_view scheme() const;                   // lower case, without ':'
  std::string_view username() const;
  std::string_view password() const;
  HostKind host_kind() const { return host_kind_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when there is none.
  std::string_view host() const;
  std::optional<uint16_t> port() const { return port_; }  // none when default or absent
  uint16_t port_or_default() const;                       // the scheme's default port when absent
  std::string_view path() const;
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'

  uint32_t ipv4() const { return ipv4_; }                         // when host_kind() == Ipv4
  const std::array<uint16_t, 8>& ipv6() const { return ipv6_; }  // when host_kind() == Ipv6

  // The serialisation with any password replaced by "***" (and a bare user name kept), for
  // display in messages and logs.
  std::string redacted() const;

  bool operator==(const Url& o) const { return href_ == o.href_; }

 private:
  friend class UrlParser;
  std::string_view slice(uint32_t b, uint32_t e) const {
    return std::string_view(href_).substr(b, e - b);
  }

  std::string href_;
  // Component boundaries inside href_. The query and fragment starts point just past their
  // '?' and '#'; a component that is absent has an empty range.
  uint32_t scheme_end_ = 0, user_start_ = 0, user_end_ = 0, pass_start_ = 0, pass_end_ = 0;
  uint32_t host_start_ = 0, host_end_ = 0, path_start_ = 0, path_end_ = 0;
  std::optional<uint32_t> query_start_, fragment_start_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
  std::optional<uint16_t> port_;
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
};

}  // namespace fw
