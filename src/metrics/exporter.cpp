#include "metrics/exporter.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>
#include <string>

#include "common/error.hpp"
#include "common/listener.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/http.hpp"

namespace fw::metrics {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "ferrowick.exporter";
// What a peer still sends after its response is read and dropped (see linger): at least this
// much, or for this long, once the response has been taken.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 64 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

// Reads lines of at most kMaxLineBytes (line feed included) from a stream, through a buffer.
class LineReader {
 public:
  enum class Got { Line, End, TooLong };

  explicit LineReader(tcp::socket& s) : s_(s) {}

  // A line up to and including its line feed, or the bytes before the end of the stream.
  // `End` when the stream ended with no byte left.
  asio::awaitable<Got> read_line(std::string& line, boost::system::error_code& ec) {
    size_t scanned = 0;
    for (;;) {
      size_t nl = buf_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxLineBytes) co_return Got::TooLong;
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        co_return Got::Line;
      }
      if (buf_.size() >= kMaxLineBytes) co_return Got::TooLong;
      if (eof_) {
        if (buf_.empty()) co_return Got::End;
        line = std::move(buf_);
        buf_.clear();
        co_return Got::Line;
      }
      scanned = buf_.size();
      std::array<char, 8192> chunk;
      auto [e, n] = co_await s_.async_read_some(asio::buffer(chunk), kTuple);
      if (e == asio::error::eof) {
        eof_ = true;
      } else if (e) {
        ec = e;
        co_return Got::End;
      }
      buf_.append(chunk.data(), n);
    }
  }

  bool saw_end() const { return eof_; }

 private:
  tcp::socket& s_;
  std::string buf_;
  bool eof_ = false;
};

// What reading a request came to. Default-constructible, as the awaitable operators need.
struct ReadOutcome {
  enum Kind { Closed, Failed, Bad, Ready } kind = Failed;
  bool peer_done = false;  // the peer's end of stream was read
  std::string error;
  std::string method;
  std::string path;
};

asio::awaitable<ReadOutcome> read_request(tcp::socket& stream) {
  ReadOutcome out;
  LineReader reader(stream);
  auto finish = [&reader](ReadOutcome& o) {
    o.peer_done = reader.saw_end();
    return std::move(o);
  };
  boost::system::error_code ec;
  std::string line;

  LineReader::Got got = co_await reader.read_line(line, ec);
  if (ec) {
    out.error = io_error_text(ec);
    co_return finish(out);
  }
  if (got == LineReader::Got::End) {
    out.kind = ReadOutcome::Closed;
    co_return finish(out);
  }
  if (got == LineReader::Got::TooLong) {
    out.kind = ReadOutcome::Bad;
    co_return finish(out);
  }
  if (!text::is_valid_utf8(line)) {
    out.error = "request line is not valid UTF-8";
    co_return finish(out);
  }
  std::string_view trimmed = trim_line_end(line);
  auto req = parse_request_line(trimmed);
  if (!req) {
    FW_DEBUG(kTarget, "malformed request line", {"line", trimmed});
    out.kind = ReadOutcome::Bad;
    co_return finish(out);
  }
  out.method = std::string(req->method);
  out.path = std::string(req->path);

  // Headers are read and dropped up to the blank line or the end of the stream; a body is
  // never read.
  for (size_t headers = 0;; ++headers) {
    got = co_await reader.read_line(line, ec);
    if (ec) {
      out.error = io_error_text(ec);
      co_return finish(out);
    }
    if (got == LineReader::Got::End) break;
    if (got == LineReader::Got::TooLong) {
      out.kind = ReadOutcome::Bad;
      co_return finish(out);
    }
    if (!text::is_valid_utf8(line)) {
      out.error = "header line is not valid UTF-8";
      co_return finish(out);
    }
    if (line == "\n" || line == "\r\n") break;
    if (headers == kMaxHeaderLines) {
      out.kind = ReadOutcome::Bad;
      co_return finish(out);
    }
  }
  out.kind = ReadOutcome::Ready;
  co_return finish(out);
}

// True once the peer has acknowledged every byte sent (and the end of stream): nothing of the
// response is left for a reset to destroy.
bool response_taken(tcp::socket& stream) {
  int unacked = 0;
  if (::ioctl(stream.native_handle(), SIOCOUTQ, &unacked) != 0) return true;
  return unacked == 0;
}

// Closing a socket with unread bytes resets the connection, and the reset throws away whatever
// of the response the peer has not acknowledged yet. So after the response, what the peer still
// sends (the rest of a request body, say) is read and dropped until the peer closes, fails or
// `until` passes; once the response has been taken, kLingerBytes or kLingerTime more are enough.
// Only for a peer whose end of stream has not been read yet: after end of stream the reactor
// would wait for a readiness edge that never comes.
asio::awaitable<void> linger(tcp::socket& stream, std::chrono::steady_clock::time_point until) {
  std::array<char, 16384> chunk;
  size_t dropped = 0;
  asio::steady_timer timer(stream.get_executor());
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return;
    timer.expires_at(std::min(until, now + kLingerTime));
    auto raced = co_await (stream.async_read_some(asio::buffer(chunk), kTuple) || timer.async_wait(kTuple));
    if (raced.index() == 0) {
      auto [ec, n] = std::get<0>(raced);
      if (ec) co_return;  // the end of stream, or an error: nothing more to protect
      dropped += n;
      if (dropped >= kLingerBytes && response_taken(stream)) co_return;
    } else if (response_taken(stream)) {
      co_return;  // a quiet peer that has its response
    }
  }
}

}  // namespace

asio::awaitable<Status> write_http_response(tcp::socket& stream, int code, std::string_view content_type,
                                            std::string_view body) {
  std::string head = response_head(code, content_type, body.size());
  // Head and body leave in one gather write, so the body never waits behind a small segment.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(stream, bufs, kTuple);
  if (ec) co_return Error(io_error_text(ec));
  boost::system::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  co_return Status{};
}

asio::awaitable<Status> handle_conn(tcp::socket stream, std::shared_ptr<Metrics> metrics, HealthState health,
                                    std::chrono::milliseconds request_timeout) {
  asio::steady_timer deadline(stream.get_executor(), request_timeout);
  auto raced = co_await (read_request(stream) || deadline.async_wait(kTuple));
  if (raced.index() == 1) co_return Error("timed out waiting for the request");
  ReadOutcome req = std::get<0>(std::move(raced));

  Response r;
  switch (req.kind) {
    case ReadOutcome::Closed:
      co_return Status{};
    case ReadOutcome::Failed:
      co_return Error(req.error);
    case ReadOutcome::Bad:
      r = bad_request();
      break;
    case ReadOutcome::Ready:
      r = route(req.method, req.path, *metrics, health);
      break;
  }
  // A peer that stops reading must not hold its connection slot forever.
  deadline.expires_after(request_timeout);
  auto written =
      co_await (write_http_response(stream, r.code, r.content_type, r.body) || deadline.async_wait(kTuple));
  if (written.index() == 1) co_return Error("timed out writing the response");
  Status st = std::get<0>(std::move(written));
  if (!st || req.peer_done) co_return st;

  co_await linger(stream, std::chrono::steady_clock::now() + request_timeout);
  co_return Status{};
}

asio::awaitable<Status> exporter_task(SocketAddr listen, std::shared_ptr<Metrics> metrics, HealthState health,
                                      ShutdownToken shutdown, ExporterOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::string addr_text = listen.to_string();

  tcp::acceptor acceptor(ex);
  {
    tcp::endpoint ep;
    std::memcpy(ep.data(), listen.native(), listen.native_len());
    ep.resize(listen.native_len());
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
      std::string text = "bind " + addr_text + ": " + io_error_text(ec);
      FW_ERROR(kTarget, "exporter failed to start", {"error", text});
      co_return Error(text);
    }
  }
  FW_INFO(kTarget, "metrics listener up", {"bind", addr_text});
  if (options.on_listening) {
    boost::system::error_code ec;
    options.on_listening(acceptor.local_endpoint(ec).port());
  }

  TaskGroup conns(ex);
  const ShutdownToken never;
  auto serve = [&](tcp::socket socket) {
    return handle_conn(std::move(socket), metrics, health, options.request_timeout);
  };
  co_await accept_connections(acceptor, conns, static_cast<size_t>(options.max_connections), kTarget, shutdown, never,
                              serve);
  FW_INFO(kTarget, "shutdown received");
  co_await close_connections(conns);
  co_return Status{};
}

}  // namespace fw::metrics
