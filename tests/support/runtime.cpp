#include "support/runtime.hpp"

#include <memory>
#include <mutex>

namespace fw::test {
namespace {

boost::asio::io_context& kept_context() {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<boost::asio::io_context>>();
  std::lock_guard lock(mu);
  kept->push_back(std::make_unique<boost::asio::io_context>());
  return *kept->back();
}

}  // namespace

Runtime::Runtime() : io_(kept_context()) {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace fw::test
