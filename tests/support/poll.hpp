// Waiting for a condition another thread or process brings about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace fw::test {

// Polls `cond` every `every` until it holds or a generous deadline (60 s) has passed; the
// last check is made after the deadline. True when it held.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

// A gate that threads wait at until the test opens it; open for good once opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace fw::test
