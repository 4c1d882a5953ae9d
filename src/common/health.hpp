// The daemon's health byte: written by the daemon, read by the /healthz route and the operator
// status. Copies of a HealthState share one byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace fw {

enum class Health : uint8_t { Starting = 0, Ok = 1, ShuttingDown = 2 };

class HealthState {
 public:
  // A new byte holding Starting.
  HealthState() : v_(std::make_shared<std::atomic<uint8_t>>(0)) {}

  void store(Health h) const { v_->store(static_cast<uint8_t>(h)); }
  // The raw byte; readers treat every value but 0 and 1 as shutting down.
  uint8_t load() const { return v_->load(); }
  bool is_ok() const { return load() == static_cast<uint8_t>(Health::Ok); }
  // "starting", "ok" or "shutting_down".
  std::string_view text() const { return text_of(load()); }

  static std::string_view text_of(uint8_t raw);

 private:
  std::shared_ptr<std::atomic<uint8_t>> v_;
};

}  // namespace fw
