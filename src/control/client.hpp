// The operator's end of the control socket: one blocking exchange per call, no runtime.
//
// The exchange: connect to the Unix-domain socket, write the request line, shut down the sending
// direction, read the answer up to its first line feed (or the end of the stream), decode it.
// Nothing is retried and no step has a time limit: a daemon that accepts and never answers keeps
// the caller waiting, as an operator at a terminal would expect to interrupt it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "control/protocol.hpp"
#include "control/records.hpp"

namespace fw::control {

// The most the client reads of one answer, its line feed included.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// The error of one exchange.
class ClientError {
 public:
  enum class Kind { Connect, Io, Json, Server };

  static ClientError connect(std::string e) { return ClientError(Kind::Connect, std::move(e), {}); }
  static ClientError io(std::string e) { return ClientError(Kind::Io, std::move(e), {}); }
  static ClientError json(std::string e) { return ClientError(Kind::Json, std::move(e), {}); }
  static ClientError server(OperatorErrorKind k, std::string message) {
    return ClientError(Kind::Server, std::move(message), k);
  }

  Kind kind() const { return kind_; }
  // The description (Connect, Io, Json) or the daemon's error text (Server).
  const std::string& text() const { return text_; }
  OperatorErrorKind server_kind() const { return server_kind_; }

  // "connect: {e}", "io: {e}", "json: {e}", or "{KindName}: {message}".
  std::string to_string() const;
  Error into_error() const { return Error(to_string()); }
  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind k, std::string t, OperatorErrorKind sk) : kind_(k), text_(std::move(t)), server_kind_(sk) {}
  Kind kind_;
  std::string text_;
  OperatorErrorKind server_kind_ = OperatorErrorKind::Internal;
};

// One exchange with the daemon listening at `socket_path` (used as given; a relative path is
// relative to the working directory). Errors:
//   Connect: the system's description of the failure ("No such file or directory (os error 2)",
//            "Connection refused (os error 111)", ...), or "path must be shorter than SUN_LEN"
//            for a path of 108 bytes or more;
//   Io:      a failed write or read, "write zero", "reply too long" (beyond kMaxReplyBytes),
//            "stream did not contain valid UTF-8";
//   Json, Server: as decode_response.
Result<ResultValue, ClientError> operator_call(const std::string& socket_path, const Request& request);

// Decodes an answer line: its result, Server for a failure answer, Json when it is not a
// readable response (an empty line gives "EOF while parsing a value at line 1 column 0").
Result<ResultValue, ClientError> decode_response(std::string_view line);

// The command-line error of a failed exchange: its display text, with no cause.
inline Error client_error_into_cli_error(const ClientError& e) { return e.into_error(); }

}  // namespace fw::control
