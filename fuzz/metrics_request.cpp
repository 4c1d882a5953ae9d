// The metrics listener's request reading: the input is sent as it stands over a loopback
// connection to the connection task of the listener, which reads the request line and the
// headers and answers. The answer must be a whole response, ended by the end of stream, or, for
// an input that fails to read (nothing sent, not UTF-8), nothing at all.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/health.hpp"
#include "common/uuid.hpp"
#include "fuzz.hpp"
#include "metrics/exporter.hpp"
#include "metrics/metrics.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<fw::metrics::Metrics> metrics =
      std::make_shared<fw::metrics::Metrics>(*fw::Uuid::parse("00000000-0000-4000-8000-000000000001"));
  fw::HealthState health;
};

// libFuzzer's timers interrupt system calls; a call interrupted before it did anything is made
// again.
template <class F>
void retrying(F&& call) {
  boost::system::error_code ec;
  do {
    ec = {};
    call(ec);
  } while (ec == asio::error::interrupted);
  FW_FUZZ_CHECK(!ec);
}

Listener& listener() {
  static Listener* l = new Listener();  // lives for the whole process
  return *l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger requests only fill socket buffers: a line is refused past 8 KiB anyway.
  if (size > 65536) return 0;
  Listener& l = listener();
  tcp::socket client(l.io);
  tcp::socket server(l.io);
  // An interrupted connect goes on in the kernel: asking again tells when it is done.
  retrying([&](auto& ec) {
    client.connect(l.acceptor.local_endpoint(), ec);
    if (ec == asio::error::already_connected) ec = {};
    if (ec == asio::error::already_started) ec = asio::error::interrupted;
  });
  retrying([&](auto& ec) { l.acceptor.accept(server, ec); });
  size_t sent = 0;
  retrying([&](auto& ec) { sent += asio::write(client, asio::buffer(data + sent, size - sent), ec); });
  client.shutdown(tcp::socket::shutdown_send);

  std::optional<fw::Status> served;
  asio::co_spawn(l.io, fw::metrics::handle_conn(std::move(server), l.metrics, l.health, std::chrono::seconds(10)),
                 [&served](std::exception_ptr e, fw::Status st) {
                   FW_FUZZ_CHECK(!e);
                   served = std::move(st);
                 });
  l.io.run();
  l.io.restart();
  FW_FUZZ_CHECK(served.has_value());

  std::string answer;
  boost::system::error_code ec;
  do {
    ec = {};
    asio::read(client, asio::dynamic_buffer(answer), ec);
  } while (ec == asio::error::interrupted);
  if (!*served || size == 0) {
    // No answer; a connection closed with request bytes unread ends in a reset.
    FW_FUZZ_CHECK(answer.empty());
    FW_FUZZ_CHECK(ec == asio::error::eof || ec == asio::error::connection_reset);
    return 0;
  }
  if (ec != asio::error::eof)
    std::fprintf(stderr, "reading the answer: %s after %zu bytes\n", ec.message().c_str(), answer.size());
  FW_FUZZ_CHECK(ec == asio::error::eof);
  const bool known = answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 || answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0 ||
                     answer.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0 ||
                     answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0;
  FW_FUZZ_CHECK(known);
  const size_t head_end = answer.find("\r\n\r\n");
  FW_FUZZ_CHECK(head_end != std::string::npos);
  const size_t cl = answer.find("Content-Length: ");
  FW_FUZZ_CHECK(cl != std::string::npos && cl < head_end);
  FW_FUZZ_CHECK(std::stoul(answer.substr(cl + 16)) == answer.size() - head_end - 4);
  return 0;
}
