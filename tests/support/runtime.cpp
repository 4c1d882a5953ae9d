/*
 * One thread runs the context, kept busy by a work guard until destruction.
 */
#include "support/runtime.hpp"

#include <chrono>

#include "common/blocking.hpp"

namespace fw::test {

Runtime::Runtime() {
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

Runtime::~Runtime() {
  // has_service avoids creating the service just to wait on it.
  if (boost::asio::has_service<BlockingService>(io_))
    (void)boost::asio::use_service<BlockingService>(io_).wait_idle(std::chrono::seconds(60));
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace fw::test
