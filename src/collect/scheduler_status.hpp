// The record of the last scheduler tick, written by the collection and read by the operator's
// status verb from other tasks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/sink.hpp"

namespace fw::collect {

class SchedulerStatus {
 public:
  struct Snapshot {
    std::optional<int64_t> last_run_at;   // Unix seconds of the last tick that reached the status
    std::optional<int64_t> next_run_at;   // when a report is next expected
    std::optional<std::string> cluster_role;
    std::optional<metrics::TickResult> last_outcome;
    bool operator==(const Snapshot&) const = default;
  };

  // Replaces all four fields at once.
  void record(int64_t last_run_at, std::optional<int64_t> next_run_at, metrics::TickResult outcome,
              std::string cluster_role) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.last_run_at = last_run_at;
    s_.next_run_at = next_run_at;
    s_.cluster_role = std::move(cluster_role);
    s_.last_outcome = outcome;
  }

  // A copy of the record; every field is absent until the first record.
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace fw::collect
