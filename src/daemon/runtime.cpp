#include "daemon/runtime.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace fw::daemon {

namespace asio = boost::asio;

namespace {

// Every runtime made, kept until the process ends: a blocking job (a database call, a file
// copy) that finishes after its task has been given up hands its result back to the runtime,
// which must still be there. Nothing runs it any more; the process ends soon after.
asio::io_context& new_runtime() {
  static std::mutex mu;
  static std::vector<asio::io_context*>* kept = new std::vector<asio::io_context*>();
  std::lock_guard lock(mu);
  kept->push_back(new asio::io_context());
  return *kept->back();
}

}  // namespace

Status run_on_runtime(asio::awaitable<Status> task, std::string_view name) {
  asio::io_context& io = new_runtime();
  std::optional<Status> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Status s) {
    if (e) failure = e;
    else result = std::move(s);
    io.stop();
  });

  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    io.stop();
    for (auto& t : workers) t.join();
    return Error::context("building the runtime", os_error(e.code().value()));
  }
  io.run();
  io.stop();
  for (auto& t : workers) t.join();

  if (failure) return Error(std::string(name) + " failed: " + exception_text(failure));
  return result ? std::move(*result) : Status(Error(std::string(name) + " ended without a result"));
}

}  // namespace fw::daemon
