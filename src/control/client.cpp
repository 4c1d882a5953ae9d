/*
 * Carries out one request and answer over a Unix-domain stream socket: connect_to opens and
 * connects the socket, send_all writes the request line, read_line collects the answer up to its
 * first line feed, and decode_response turns that line into a result or a ClientError.
 * operator_call runs these in that order on one descriptor, shutting down the sending side between
 * the write and the read. poll, send and recv are retried on EINTR, and an interrupted connect is
 * waited for rather than reported.
 */
#include "control/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace fw::control {

namespace {

constexpr size_t kReadChunk = 8192;

// Waits for a connection interrupted by a signal to complete; 0 or the error number.
int finish_connect(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // A timeout of -1 waits without limit; POLLOUT is reported once the pending connection has
    // either completed or failed.
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connection: 0 when it succeeded, otherwise its
    // error number.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

Result<fs::UniqueFd, ClientError> connect_to(const std::string& path) {
  sockaddr_un sa{};
  // sun_path must also hold the terminating zero byte; since sa is zero-initialised, the byte
  // after the copied path is already that zero.
  if (path.size() >= sizeof sa.sun_path) return ClientError::connect("path must be shorter than SUN_LEN");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ClientError::connect(os_error_text(errno));
  // The length covers the family field, the path and its terminating zero byte.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // An interrupted connect on a stream socket keeps going in the background, so its outcome is
    // waited for instead of being reported as EINTR.
    const int err = errno == EINTR ? finish_connect(fd.get()) : errno;
    if (err != 0) return ClientError::connect(os_error_text(err));
  }
  return fd;
}

Result<void, ClientError> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ClientError::io(os_error_text(errno));
    }
    // Without this, a send that keeps returning 0 would loop forever.
    if (n == 0) return ClientError::io("write zero");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The bytes up to and including the first line feed, or up to the end of the stream.
Result<std::string, ClientError> read_line(int fd) {
  std::string line;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    if (line.size() >= kMaxReplyBytes) return ClientError::io("reply too long");
    // Each read is capped so that line never grows past kMaxReplyBytes; any bytes after the first
    // line feed in a chunk are dropped.
    const size_t want = std::min(chunk.size(), kMaxReplyBytes - line.size());
    const ssize_t n = ::recv(fd, chunk.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ClientError::io(os_error_text(errno));
    }
    // At the end of the stream, whatever has arrived is returned, possibly empty, and
    // decode_response reports an empty line as Json.
    if (n == 0) return line;
    const void* nl = std::memchr(chunk.data(), '\n', static_cast<size_t>(n));
    if (nl) {
      line.append(chunk.data(), static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1);
      return line;
    }
    line.append(chunk.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Connect: return "connect: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::Json: return "json: " + text_;
    case Kind::Server: return std::string(kind_name(server_kind_)) + ": " + text_;
  }
  // Reached only for a kind outside the enum.
  return text_;
}

Result<ResultValue, ClientError> decode_response(std::string_view line) {
  auto r = read_response(line);
  // A line the protocol reader rejects becomes Json; a Failure answer becomes Server with the
  // daemon's kind and text.
  if (!r) return ClientError::json(r.error().to_string());
  if (auto* f = std::get_if<Failure>(&*r)) return ClientError::server(f->kind, std::move(f->error));
  return std::get<ResultValue>(std::move(*r));
}

Result<ResultValue, ClientError> operator_call(const std::string& socket_path, const Request& request) {
  auto fd = connect_to(socket_path);
  if (!fd) return std::move(fd).error();
  // The request gets its terminating line feed here; write_request does not add one.
  const std::string text = write_request(request) + "\n";
  if (auto sent = send_all(fd->get(), text); !sent) return std::move(sent).error();
  ::shutdown(fd->get(), SHUT_WR);  // a failure here changes nothing for the answer
  auto line = read_line(fd->get());
  if (!line) return std::move(line).error();
  if (!text::is_valid_utf8(*line)) return ClientError::io("stream did not contain valid UTF-8");
  return decode_response(*line);
}

}  // namespace fw::control
