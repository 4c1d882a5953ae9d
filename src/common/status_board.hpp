// What the daemon's tasks tell each other at run time: the record of the last scheduler tick
// (written by the collection, read by the operator's status verb) and the time of the last
// successful send (written by the sender, read by the operator's status verb). The daemon, or
// a one-shot run, creates one board and hands it to each task by shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fw {

class SchedulerStatus {
 public:
  struct Snapshot {
    std::optional<int64_t> last_run_at;   // Unix seconds of the last tick that reached the status
    std::optional<int64_t> next_run_at;   // when a report is next expected
    std::optional<std::string> cluster_role;
    std::optional<std::string> last_outcome;  // the tick result's text: "fired", "skipped_low_disk", ...
    bool operator==(const Snapshot&) const = default;
  };

  // Replaces all four fields at once.
  void record(int64_t last_run_at, std::optional<int64_t> next_run_at, std::string_view outcome,
              std::string cluster_role) {
    std::string outcome_text(outcome);
    std::lock_guard<std::mutex> lock(mu_);
    s_.last_run_at = last_run_at;
    s_.next_run_at = next_run_at;
    s_.cluster_role = std::move(cluster_role);
    s_.last_outcome = std::move(outcome_text);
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

// Unix seconds of the last successful send; 0 until the first.
class LastSendTime {
 public:
  void set(int64_t unix_secs) { v_.store(unix_secs, std::memory_order_relaxed); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

struct StatusBoard {
  SchedulerStatus scheduler;
  LastSendTime last_send;
};

}  // namespace fw
