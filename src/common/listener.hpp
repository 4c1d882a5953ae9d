// The accept loop that every listener of the daemon shares: it accepts until told to stop,
// serves each connection as a task of its own (owned by the listener, see common/tasks.hpp),
// closes at once what exceeds the connection limit, and pauses after an accept failure instead
// of spinning (a full descriptor table fails every accept at once). When the listener ends, its
// connections are waited for; a listener that is itself cancelled meanwhile cuts them off and
// waits for them to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "common/tasks.hpp"

namespace fw {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The text of an I/O error as the listeners log it.
std::string io_error_text(const boost::system::error_code& ec);

// A connection's task around `serve`: a failure it returns or throws is logged as a warning
// "handle_conn failed" under `target`; a connection cut off by its listener is not.
boost::asio::awaitable<void> serve_logged(boost::asio::awaitable<Status> serve, const char* target);

// Waits for the connections of `conns` to end. When this wait is cancelled, cancels them and
// waits for their end all the same: nothing the listener started outlives it.
boost::asio::awaitable<void> close_connections(TaskGroup& conns);

// Accepts on `acceptor` until `stop` or `also_stop` is cancelled (whichever comes first; the
// acceptor stays open). Each connection is handed to `serve` and runs in `conns`, unless
// `conns` already holds `max_connections` (then it is closed at once). An accept failure is
// logged as a warning "accept failed" under `target` and followed by a pause of kAcceptPause.
//
// Everything is taken by reference and must outlive the call (g++ 12 destroys a by-value
// parameter that was copied in a statement that awaits twice: see common/blocking.hpp).
template <class Protocol, class Executor, class Serve>
boost::asio::awaitable<void> accept_connections(boost::asio::basic_socket_acceptor<Protocol, Executor>& acceptor,
                                                TaskGroup& conns, std::size_t max_connections, const char* target,
                                                const ShutdownToken& stop, const ShutdownToken& also_stop,
                                                Serve& serve) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  while (!stop.is_cancelled() && !also_stop.is_cancelled()) {
    auto next = co_await (acceptor.async_accept(tuple) || stop.wait() || also_stop.wait());
    if (next.index() != 0) co_return;
    auto [ec, socket] = std::get<0>(std::move(next));
    if (ec) {
      FW_WARN(target, "accept failed", {"error", io_error_text(ec)});
      boost::asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      co_await (pause.async_wait(tuple) || stop.wait() || also_stop.wait());
      continue;
    }
    if (conns.size() >= max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    conns.spawn(serve_logged(serve(std::move(socket)), target));
  }
}

}  // namespace fw
