// The daemon's end of the control socket: a Unix-domain stream listener that serves one request
// line per connection, a watcher that re-binds the socket when its file disappears, and the
// audit events of every answered request.
//
// Access: the socket file is never connectable with a mode looser than 0600 (it is bound, given
// mode 0600, and only then listened on), and each connection's peer credentials are checked:
// only uid 0 and the daemon's own effective uid are served. Any other peer, or one whose
// credentials cannot be read, is closed without a reply and audited as refused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/shutdown.hpp"
#include "control/protocol.hpp"
#include "control/service.hpp"

namespace fw::control {

// A request line of this many bytes (line feed included) or more is refused.
inline constexpr size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::seconds kWatchInterval{30};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr int kMaxConnections = 64;

struct ServeOptions {
  // How often the watcher checks that the socket file is still there.
  std::chrono::milliseconds watch_interval = kWatchInterval;
  // Bounds reading the request, and again writing the reply.
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // Connections served at once; further ones are closed at once.
  int max_connections = kMaxConnections;
  // Called after every successful bind (the first and each re-bind).
  std::function<void()> on_listening;
};

// Prepares `path` and returns a listening socket there, in this order: a socket that answers a
// connection at the path is a live listener and is left alone ("bind {path}: Address already in
// use (os error 98)"); otherwise whatever is at the path is removed; a missing parent directory is
// created with its ancestors, mode 0755 ("mkdir {parent}: {error}"); the socket is bound
// ("bind {path}: {error}", also for a path of 108 bytes or more or one holding a NUL byte), its
// file given mode 0600 ("chmod {path}: {error}"), and only then listened on.
Result<boost::asio::local::stream_protocol::acceptor> bind_control_socket(const boost::asio::any_io_executor& ex,
                                                                         const std::string& path);

// The listener task: binds (an error is returned at once), logs "operator listener up", then
// serves connections until `shutdown` is cancelled, re-binding whenever the watcher reports the
// socket file gone (an error of a re-bind ends the task with that error). At shutdown the socket
// file is removed and success returned. Connection tasks are not awaited.
boost::asio::awaitable<Status> operator_serve(std::string socket_path, std::shared_ptr<OperatorService> service,
                                              ShutdownToken shutdown, ServeOptions options = {});

// Checks every `interval` that `path` still exists (following links); when it does not, logs
// "socket vanished — re-binding" and cancels `rebind`. Ends then, or when `rebind` is cancelled.
boost::asio::awaitable<void> socket_watcher(std::string path, ShutdownToken rebind,
                                            std::chrono::milliseconds interval = kWatchInterval);

// Serves one connection: checks the peer, reads one request line, calls the service, writes the
// reply and half-closes. The error (a read or write failure, a time-out, a reply that cannot be
// written) is what the listener logs as "handle_conn failed".
boost::asio::awaitable<Status> handle_conn(boost::asio::local::stream_protocol::socket stream,
                                           std::shared_ptr<OperatorService> service,
                                           std::chrono::milliseconds request_timeout = kRequestTimeout);

// Writes one error reply with `kind` and `message` unchanged, after its audit event, and
// half-closes the stream.
boost::asio::awaitable<Status> write_operator_response(boost::asio::local::stream_protocol::socket& stream,
                                                       std::string_view verb, int32_t pid, uint32_t uid,
                                                       OperatorErrorKind kind, std::string_view message);

}  // namespace fw::control
