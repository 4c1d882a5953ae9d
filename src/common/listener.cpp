/*
 * Supports the accept loop: log text for I/O errors, a wrapper that logs a connection's failure,
 * and the final wait for a listener's connections.
 */
#include "common/listener.hpp"

namespace fw {

namespace asio = boost::asio;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

asio::awaitable<void> serve_logged(asio::awaitable<Status> serve, const char* target) {
  Status st;
  try {
    st = co_await std::move(serve);
  } catch (...) {
    st = Error(exception_text(std::current_exception()));
  }
  const bool cut_off = co_await cancelled();
  if (!st && !cut_off) FW_WARN(target, "handle_conn failed", {"error", st.error().to_string()});
}

asio::awaitable<void> close_connections(TaskGroup& conns) {
  bool cancelled = false;
  try {
    co_await conns.join();
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  conns.cancel();
  // The cancelled join threw. Resetting the cancellation state lets the second join wait for the
  // cancelled connections instead of throwing again.
  co_await asio::this_coro::reset_cancellation_state();
  co_await conns.join();
}

}  // namespace fw
