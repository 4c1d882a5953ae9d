// Helpers of the collection tests, on top of the shared ones (temporary directories and files,
// child processes, polling): whether a process is still alive, running a piece of work in a
// child process under tight limits, and running a coroutine to its end on a small
// multi-threaded runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

// While it lives, the soft limit on descriptors lets this process open only `spare` more; the
// earlier limit is restored at the end.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  unsigned long long previous_ = 0;
  bool set_ = false;
};

// The limits a piece of work runs under in a child process (see run_in_child).
struct ChildLimits {
  // When set, the soft limit on descriptors lets the work open only this many more.
  std::optional<int> spare_descriptors;
  // When not 0, the work runs on a thread with a stack of this size.
  size_t stack_bytes = 0;
};

struct ChildResult {
  bool exited = false;  // the child ended on its own; false when a signal ended it
  int signal = 0;
  std::string text;     // what the work returned: empty for success, else what went wrong
  long peak_growth_kib = 0;  // how far the child's peak resident memory rose above its start
};

// Runs `work` in a forked child process under `limits`, so that a crash or an exhausted limit
// ends the child and not the test. Only the calling thread goes on in the child: the work must
// not rely on threads started before (such as the blocking pool's).
ChildResult run_in_child(const std::function<std::string()>& work, const ChildLimits& limits = {});
// How the child ended and what it returned, for failure messages.
std::string describe(const ChildResult& r);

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
