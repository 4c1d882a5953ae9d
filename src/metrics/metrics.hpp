// The registry-backed metrics sink: twenty-three metric families rendered as OpenMetrics text.
//
//   auto m = std::make_shared<fw::metrics::Metrics>(host_uuid);
//   std::shared_ptr<fw::metrics::MetricsSink> sink = m;   // handed to every component
//   std::string body; m->encode(body); body += "# EOF\n";
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "metrics/sink.hpp"

namespace fw::metrics {

class Metrics final : public MetricsSink {
 public:
  // Registers every family, sets the build information, the start time and the descriptor
  // limit (read from /proc/self/limits; 0 when it cannot be read). Never fails.
  explicit Metrics(const Uuid& host_uuid);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void inc_enqueue(EnqueueOutcome outcome) override;
  void set_queue_depth(MessageStatus state, int64_t count) override;
  void set_queue_bytes(MessageStatus state, int64_t bytes) override;
  void inc_claim() override;
  void inc_ack() override;
  void inc_retry(RetryClass cls) override;
  void inc_dead_lettered(std::string_view reason) override;
  void inc_vacuum(VacuumKind kind, uint64_t rows) override;
  void inc_persistent_4xx(Persistent4xxStatus status) override;
  void inc_runs(RunStatus status) override;
  void set_last_successful_send_seconds(int64_t unix_secs) override;
  void inc_scheduler_tick(TickResult result) override;
  void set_last_build_bytes(int64_t bytes) override;
  void set_oldest_pending_age_seconds(int64_t secs) override;
  void record_plugin_run(std::string_view plugin, PluginStatus status, double secs) override;

  // The process gauges that every scrape refreshes.
  void set_process_cpu_seconds(int64_t v);
  void set_process_open_fds(int64_t v);
  void set_process_resident_memory_bytes(int64_t v);
  void set_process_virtual_memory_bytes(int64_t v);

  // Appends the exposition of every family in registration order, without the "# EOF" line.
  // Each labelled family is locked (shared) only while its own lines are written.
  void encode(std::string& out) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw::metrics
