/*
 * Polls a condition against a steady-clock deadline of 60 s, making one final check after the
 * deadline.
 */
#include "support/poll.hpp"

#include <thread>

namespace fw::test {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace fw::test
