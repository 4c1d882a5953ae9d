#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace fw::test {

// An I/O context run by one thread for the life of the object, as the daemon runs its own. At
// the end it waits (generously) for blocking work still under way, so that what a stopped task
// gave up is handed back before the context goes.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace fw::test
