/*
 * Runs one awaitable to its end on a private single-threaded io_context: run_and_drain stores the
 * task's Status or its escaping exception in run_on_runtime's locals, waits for blocking work,
 * then stops the context, and run_on_runtime turns what was stored into one Status.
 */
#include "daemon/runtime.hpp"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_and_drain(asio::io_context& io, asio::awaitable<Status> task, std::optional<Status>& result,
                                    std::exception_ptr& failure) {
  try {
    result = co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  (void)co_await blocking_drained(kBlockingDrainBound);
  // Stopping makes io.run return even while tasks left behind are still suspended.
  io.stop();
}

}  // namespace

Status run_on_runtime(asio::awaitable<Status> task, std::string_view name) {
  std::optional<Status> result;
  std::exception_ptr failure;
  {
    asio::io_context io(1);
    asio::co_spawn(io, run_and_drain(io, std::move(task), result, failure), asio::detached);
    io.run();
  }
  if (failure) return Error(std::string(name) + " failed: " + exception_text(failure));
  return result ? std::move(*result) : Status(Error(std::string(name) + " ended without a result"));
}

}  // namespace fw::daemon
