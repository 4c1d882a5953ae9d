#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace fw::test {

// An I/O context run by two threads for the life of the object. Like the daemon's runtime, the
// context itself is kept until the process ends: work that a stopped task gave up (a store call
// on a blocking worker, say) still hands its result back to it.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context& io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace fw::test
