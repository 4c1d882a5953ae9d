// The system journal's native protocol: one datagram per entry on the journal's Unix socket,
// made of fields "KEY=value\n", or "KEY\n" + 64-bit little-endian length + value + "\n" for a
// value that holds a line feed. An entry too large for a datagram travels in a sealed memory
// file whose descriptor is passed to the socket instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace fw::journal {

// Appends one field of an entry in the native protocol.
void append_field(std::string& out, std::string_view key, std::string_view value);

// The journal key for an event's field: leading dots and underscores dropped, other dots
// turned into underscores, characters other than ASCII letters, digits and underscores left
// out, letters upper-cased ("run.id" -> "RUN_ID"). Without the "F_" prefix.
std::string field_key(std::string_view name);

// The syslog identifier: the last component of the invocation path, with ill-formed UTF-8
// replaced; empty when there is no path or it has no final name ("/", "..", "a/..").
std::string syslog_identifier(std::optional<std::string_view> argv0);

// An unbound datagram socket that sends entries to the journal socket at `path`.
class Socket {
 public:
  // Creates the socket and sends one empty datagram to make sure the journal is there.
  // Fails with "failed to initialize journald output: {os reason}".
  static fw::Result<Socket> open(const std::string& path);

  Socket(Socket&& o) noexcept = default;
  Socket& operator=(Socket&& o) noexcept = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends one entry; 0 or the errno of the failure. An entry refused as too long for a
  // datagram is sent through a sealed memory file.
  int send(std::string_view entry) const noexcept;

 private:
  Socket() = default;
  int send_memfd(std::string_view entry) const noexcept;

  fs::UniqueFd fd_;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
};

}  // namespace fw::journal
