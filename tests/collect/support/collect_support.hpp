// Helpers of the collection tests, on top of the shared ones (temporary directories and files,
// child processes, polling): whether a process is still alive, and running a coroutine to its
// end on a small multi-threaded runtime.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {

// True while a process with this id exists and is not a zombie.
bool process_alive(int pid);

// While it lives, the calling thread is subject to file permissions even as root: it gives up
// the effective capabilities that bypass them (DAC override, DAC read search, owner override)
// and takes them back at the end. Use it on the thread that makes the file calls.
class FilePermissionsApply {
 public:
  FilePermissionsApply();
  ~FilePermissionsApply();
  FilePermissionsApply(const FilePermissionsApply&) = delete;
  FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

 private:
  bool dropped_ = false;
};

template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(std::function<boost::asio::awaitable<T>()> make) {
  co_return co_await make();
}

// Runs the awaitable to its end on a fresh runtime with two threads and returns its value.
template <class T>
T run_async(std::function<boost::asio::awaitable<T>()> make) {
  boost::asio::io_context io(2);
  auto fut = boost::asio::co_spawn(io, optional_of<T>(std::move(make)), boost::asio::use_future);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  return std::move(*fut.get());
}

}  // namespace fw::test
