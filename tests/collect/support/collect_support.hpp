// Helpers of the collection tests: temporary directories, files and scripts, running a command
// for its output, and running a coroutine to its end on a small multi-threaded runtime.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace fw::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (creating parent directories) with the given mode.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The names in a directory, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string& path);

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // standard output
};
// Runs argv (no shell) and collects its standard output; standard error passes through.
CommandResult run_command(const std::vector<std::string>& argv);

// Polls `cond` every few milliseconds until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60));

// True while a process with this id exists and is not a zombie.
bool process_alive(int pid);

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
