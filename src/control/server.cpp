/*
 * Serves the operator control socket: binds a Unix stream socket at a path, accepts connections,
 * and for each one checks the peer's credentials, reads one request line, runs the verb on an
 * OperatorService and writes one response line. operator_serve owns the acceptor and a TaskGroup
 * of connections. Beside each accept loop, a socket_watcher polls the socket file and, when the
 * file disappears, cancels a per-round token that ends the loop, so the socket is bound again
 * while existing connections carry on. Each connection uses one deadline timer both for reading
 * the request and for writing the reply.
 */
#include "control/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "common/fs.hpp"
#include "common/listener.hpp"
#include "common/log.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "control/paths.hpp"
#include "control/records.hpp"

namespace fw::control {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "ferrowick.operator";
constexpr const char* kAudit = "ferrowick.operator.audit";
// Bytes asked for per read; a read never asks past kMaxRequestBytes.
constexpr size_t kReadChunk = 8192;
// The verb logged when no request was parsed.
constexpr std::string_view kUnknownVerb = "?";

// Completion token that hands back errors as an (error_code, value) tuple instead of throwing, so
// each await checks its error code itself.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// True when something accepts connections at `sa`: a live listener, whose socket must not be
// taken over. A listener whose backlog is full answers EAGAIN, and counts as live.
bool answers(const sockaddr_un& sa, socklen_t len) {
  // The probe socket is non-blocking, so connect() to a listener with a full backlog fails at once
  // with EAGAIN instead of waiting.
  fs::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  int rc;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  // Any other error, such as ECONNREFUSED from a socket file nobody listens on or ENOENT for no
  // file at all, means the path can be taken over.
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

// Returns 0, or the errno of the first failure other than EINTR; EINTR is retried.
int chmod_retrying(const char* path, mode_t mode) {
  for (;;) {
    if (::chmod(path, mode) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

struct Peer {
  bool known = false;
  int32_t pid = 0;
  uint32_t uid = 0;
};

Peer peer_of(stream_protocol::socket& s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the connecting process's pid and uid; a failure or a short result leaves the
  // peer unknown, and handle_conn refuses unknown peers.
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return {};
  return Peer{true, static_cast<int32_t>(cred.pid), static_cast<uint32_t>(cred.uid)};
}

// What reading the request line came to. Default-constructible, as the awaitable operators need.
struct LineRead {
  // Failed is the default, so a LineRead that was never filled reads as an error with no text.
  enum Kind { Empty, Line, TooLong, Failed } kind = Failed;
  std::string bytes;
  std::string error;
};

// Reads up to and including the first line feed, at most kMaxRequestBytes in all, or up to the
// end of the stream.
asio::awaitable<LineRead> read_request_line(stream_protocol::socket& s) {
  LineRead out;
  std::array<char, kReadChunk> chunk;
  size_t scanned = 0;
  for (;;) {
    // Asks only for what still fits under kMaxRequestBytes; since a full buffer returns TooLong
    // below, `want` is never zero.
    const size_t want = std::min(chunk.size(), kMaxRequestBytes - out.bytes.size());
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk.data(), want), kTuple);
    // Bytes from a read that also reported an error or EOF are kept before the error is looked at.
    out.bytes.append(chunk.data(), n);
    // Searches only the bytes not scanned before; e.g. after a first read of 8192 bytes with no
    // line feed, scanned is 8192 and the next search starts there.
    if (const size_t nl = out.bytes.find('\n', scanned); nl != std::string::npos) {
      // Bytes after the first line feed are dropped; one connection carries one request.
      out.bytes.resize(nl + 1);
      // A line whose bytes, line feed included, reach kMaxRequestBytes still counts as too long.
      out.kind = out.bytes.size() >= kMaxRequestBytes ? LineRead::TooLong : LineRead::Line;
      co_return out;
    }
    scanned = out.bytes.size();
    if (out.bytes.size() >= kMaxRequestBytes) {
      out.kind = LineRead::TooLong;
      co_return out;
    }
    if (ec == asio::error::eof) {
      // EOF with no bytes at all is a silent close; EOF after some bytes is a line without a line
      // feed.
      out.kind = out.bytes.empty() ? LineRead::Empty : LineRead::Line;
      co_return out;
    }
    if (ec) {
      out.error = io_error_text(ec);
      co_return out;
    }
  }
}

// The request line as text: invalid UTF-8 replaced, every trailing CR and LF removed.
std::string request_text(const std::string& bytes) {
  std::string text = text::utf8_lossy(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Writes `line` and a line feed, then shuts down the sending direction (its failure ignored).
asio::awaitable<Status> write_line(stream_protocol::socket& s, std::string line) {
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(line), kTuple);
  if (ec) co_return Error(io_error_text(ec));
  if (n == 0) co_return Error("write zero");
  boost::system::error_code ignored;
  // Shutting down the send side lets the client see end of stream after the one reply line.
  s.shutdown(stream_protocol::socket::shutdown_send, ignored);
  co_return Status{};
}

}  // namespace

asio::awaitable<OpResult> dispatch(std::shared_ptr<OperatorService> service, Request request) {
  // Each case takes the alternative that verb_of names, since the variant index and the verb's
  // value agree; the line after the switch is reached only for a Verb value outside the six.
  switch (verb_of(request)) {
    case Verb::Status: co_return co_await service->status();
    case Verb::DlList: co_return co_await service->dl_list(std::get<DlListArgs>(request));
    case Verb::DlInspect: co_return co_await service->dl_inspect(std::get<DlInspectArgs>(request).id);
    case Verb::DlReplay: co_return co_await service->dl_replay(std::get<DlReplayArgs>(request).id);
    case Verb::DlDiscard: co_return co_await service->dl_discard(std::get<DlDiscardArgs>(request).id);
    case Verb::DlExport: {
      auto& a = std::get<DlExportArgs>(request);
      co_return co_await service->dl_export(a.id, std::move(a.dst));
    }
  }
  co_return OperatorError::internal("unknown verb");
}

Result<stream_protocol::acceptor> bind_control_socket(const asio::any_io_executor& ex, const std::string& path) {
  auto bind_error = [&path](const std::string& e) { return Error("bind " + path + ": " + e); };
  sockaddr_un sa{};
  // sun_path must also hold the terminating NUL left by `sa{}`, hence >=; the length passed to
  // bind and connect counts that NUL too.
  if (path.size() >= sizeof sa.sun_path) return bind_error("path must be shorter than SUN_LEN");
  if (path.find('\0') != std::string::npos) return bind_error("path must not contain a NUL byte");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  // A path a live listener answers on is refused with EADDRINUSE; otherwise whatever file is there
  // is removed so bind can create the socket.
  if (answers(sa, len)) return bind_error(os_error_text(EADDRINUSE));
  ::unlink(path.c_str());  // a stale socket, a regular file, nothing: whatever it is goes

  // A missing parent directory is created with mode 0755; a parent that exists is left as it is.
  if (auto parent = fs::parent(path); parent && !parent->empty()) {
    struct stat st {};
    if (::stat(parent->c_str(), &st) != 0) {
      if (const int err = create_dirs(*parent, 0755); err != 0)
        return Error("mkdir " + *parent + ": " + os_error_text(err));
    }
  }

  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return bind_error(os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) return bind_error(os_error_text(errno));
  // Nobody can connect before listen(), so the file is never open to others in between.
  if (const int err = chmod_retrying(path.c_str(), 0600); err != 0)
    return Error("chmod " + path + ": " + os_error_text(err));
  if (::listen(fd.get(), SOMAXCONN) != 0) return bind_error(os_error_text(errno));

  stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), fd.get(), ec);
  if (ec) return bind_error(io_error_text(ec));
  // The acceptor now owns the descriptor; releasing only after assign succeeds means a failed
  // assign still closes it through UniqueFd.
  fd.release();
  return acceptor;
}

asio::awaitable<void> socket_watcher(std::string path, ShutdownToken rebind, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines advance in fixed steps from the start, so the checks keep their cadence however
    // long each wake-up takes.
    next += interval;
    timer.expires_at(next);
    auto woke = co_await (timer.async_wait(kTuple) || rebind.wait());
    // Index 1 means `rebind` was cancelled from outside, which operator_serve does once its accept
    // loop has ended.
    if (woke.index() == 1) co_return;
    struct stat st {};
    // Any stat failure counts as the file being gone; cancelling `rebind` is what makes
    // operator_serve bind the socket again.
    if (::stat(path.c_str(), &st) != 0) {
      FW_WARN(kTarget, "socket vanished — re-binding", {"path", path});
      rebind.cancel();
      co_return;
    }
  }
}

asio::awaitable<Status> write_operator_response(stream_protocol::socket& stream, std::string_view verb, int32_t pid,
                                                uint32_t uid, OperatorErrorKind kind, std::string_view message) {
  // Each failure answer written through here also gets an audit warning with the peer's pid, uid,
  // verb and error kind.
  FW_WARN(kAudit, "operator verb failed", {"pid", pid}, {"uid", uid}, {"verb", verb}, {"kind", kind_name(kind)},
          {"error", message});
  auto text = serialize_response(Failure{std::string(message), kind});
  if (!text) co_return text.error();
  co_return co_await write_line(stream, std::move(*text));
}

asio::awaitable<Status> handle_conn(stream_protocol::socket stream, std::shared_ptr<OperatorService> service,
                                    std::chrono::milliseconds request_timeout) {
  const Peer peer = peer_of(stream);
  if (!peer.known) {
    FW_WARN(kAudit, "operator connection refused", {"pid", "unknown"}, {"uid", "unknown"});
    co_return Status{};
  }
  // Only root or the daemon's own effective uid may use the socket; a refused peer gets no answer,
  // and the connection counts as handled, not as an error.
  if (peer.uid != 0 && peer.uid != static_cast<uint32_t>(::geteuid())) {
    FW_WARN(kAudit, "operator connection refused", {"pid", peer.pid}, {"uid", peer.uid});
    co_return Status{};
  }

  asio::steady_timer deadline(stream.get_executor(), request_timeout);
  // The read races the deadline and the loser is cancelled, so a client that connects and sends
  // nothing is dropped after request_timeout.
  auto raced = co_await (read_request_line(stream) || deadline.async_wait(kTuple));
  if (raced.index() == 1) co_return Error("timed out waiting for the request");
  LineRead read = std::get<0>(std::move(raced));

  // Every reply leaves under the same bound as the request.
  auto reply_error = [&](std::string_view verb, OperatorErrorKind kind, std::string message) -> asio::awaitable<Status> {
    // The deadline is re-armed for each reply, so the write gets a full request_timeout of its own
    // after the read used part of it.
    deadline.expires_after(request_timeout);
    auto w = co_await (write_operator_response(stream, verb, peer.pid, peer.uid, kind, message) ||
                       deadline.async_wait(kTuple));
    if (w.index() == 1) co_return Error("timed out writing the reply");
    co_return std::get<0>(std::move(w));
  };

  switch (read.kind) {
    // A client that closed without sending anything gets no reply.
    case LineRead::Empty: co_return Status{};
    case LineRead::Failed: co_return Error(read.error);
    case LineRead::TooLong:
      // An oversized request is answered without parsing, under the placeholder verb, since no
      // verb was read.
      co_return co_await reply_error(kUnknownVerb, OperatorErrorKind::InvalidArgs, "request exceeds 64 KB");
    case LineRead::Line: break;
  }

  auto request = parse_request(request_text(read.bytes));
  if (!request)
    co_return co_await reply_error(kUnknownVerb, OperatorErrorKind::InvalidArgs,
                                   "invalid json: " + request.error().to_string());

  // The verb name is taken before the request is moved into dispatch.
  const std::string_view verb = verb_name(verb_of(*request));
  OpResult result = co_await dispatch(service, std::move(*request));
  if (!result) {
    const std::string text = result.error().to_string();
    FW_WARN(kAudit, "operator verb failed", {"pid", peer.pid}, {"uid", peer.uid}, {"verb", verb}, {"ok", false},
            {"error", text});
    co_return co_await reply_error(verb, result.error().kind(), text);
  }

  FW_INFO(kAudit, "operator verb", {"pid", peer.pid}, {"uid", peer.uid}, {"verb", verb}, {"ok", true});
  auto text = serialize_response(std::move(*result));
  // A result that cannot be written, such as an inspect payload_path that is not valid UTF-8, ends
  // the connection with an error and no reply line.
  if (!text) co_return text.error();
  deadline.expires_after(request_timeout);
  auto w = co_await (write_line(stream, std::move(*text)) || deadline.async_wait(kTuple));
  if (w.index() == 1) co_return Error("timed out writing the reply");
  co_return std::get<0>(std::move(w));
}

asio::awaitable<Status> operator_serve(std::string socket_path, std::shared_ptr<OperatorService> service,
                                       ShutdownToken shutdown, ServeOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = bind_control_socket(ex, socket_path);
  if (!bound) co_return bound.error();
  // Held in an optional so it can be closed and replaced on a re-bind.
  std::optional<stream_protocol::acceptor> acceptor(std::move(*bound));
  FW_INFO(kTarget, "operator listener up", {"socket", socket_path});
  // on_listening runs after every successful bind: the first one and each re-bind.
  if (options.on_listening) options.on_listening();

  // The watcher runs beside the loop and tells it, by cancelling `rebind`, that the socket file
  // has gone. Connections run on across a re-bind; they end with the listener.
  TaskGroup conns(ex);
  auto serve = [&](stream_protocol::socket socket) {
    return handle_conn(std::move(socket), service, options.request_timeout);
  };
  for (;;) {
    // A fresh token and watcher each round, since a cancelled token stays cancelled.
    ShutdownToken rebind;
    TaskGroup watcher(ex);
    watcher.spawn(socket_watcher(socket_path, rebind, options.watch_interval));
    co_await accept_connections(*acceptor, conns, static_cast<size_t>(options.max_connections), kTarget, shutdown,
                                rebind, serve);
    // Cancelling here also stops the watcher when the loop ended through `shutdown`, so the join
    // does not wait out its timer.
    rebind.cancel();
    co_await watcher.join();
    if (shutdown.is_cancelled()) break;

    boost::system::error_code ignored;
    // The old acceptor is closed before binding again; its socket file is already gone.
    acceptor->close(ignored);
    acceptor.reset();
    auto again = bind_control_socket(ex, socket_path);
    if (!again) {
      // If binding again fails, the open connections are closed and the error ends serving.
      co_await close_connections(conns);
      co_return again.error();
    }
    acceptor.emplace(std::move(*again));
    FW_INFO(kTarget, "operator listener re-bound after socket vanished", {"socket", socket_path});
    if (options.on_listening) options.on_listening();
  }

  FW_INFO(kTarget, "shutdown received");
  ::unlink(socket_path.c_str());
  boost::system::error_code ignored;
  acceptor->close(ignored);
  co_await close_connections(conns);
  co_return Status{};
}

}  // namespace fw::control
