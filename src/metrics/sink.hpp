// The metrics interface shared by every component that counts or measures, its label
// enumerations with their label texts, and the implementation that does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace fw::metrics {

// Enumerations whose values become label texts. The numbering is the order given here.
enum class EnqueueOutcome : uint8_t { Ok, RejectedByQuota, DuplicateRunId };
enum class RetryClass : uint8_t { HttpRetry, NetworkError, Timeout, LeaseExpiring };
enum class VacuumKind : uint8_t { Acked, Dead, FerrowickRuns, EvictedByQuota, OrphanSpool };
// The class of a counted persistent 4xx answer.
enum class Persistent4xxStatus : uint8_t { S401, S403, S404, S409, Other };
// The result of one scheduler tick; its texts are also the scheduler status outcomes.
enum class TickResult : uint8_t { Fired, SkippedPeriod, SkippedQuota, NoPlugins, Error, Deferred, SkippedLowDisk };
// Outbox message states and run statuses, as labelled in the exposition.
enum class MessageStatus : uint8_t { Pending, InFlight, Acked, DeadLetter };
enum class RunStatus : uint8_t { Enqueued, Failed, EnqueueingReady, SkippedByQuota };
// The outcome of one plugin run.
enum class PluginStatus : uint8_t { Ok, FailedRun, Timeout, Killed };

// "ok", "rejected_by_quota", "duplicate_run_id".
std::string_view to_text(EnqueueOutcome v);
// "http_retry", "network_error", "timeout", "lease_expiring".
std::string_view to_text(RetryClass v);
// "acked", "dead", "ferrowick_runs", "evicted_by_quota", "orphan_spool".
std::string_view to_text(VacuumKind v);
// "401", "403", "404", "409", "other".
std::string_view to_text(Persistent4xxStatus v);
// "fired", "skipped_period", "skipped_quota", "no_plugins", "error", "deferred", "skipped_low_disk".
std::string_view to_text(TickResult v);
// "Pending", "InFlight", "Acked", "DeadLetter".
std::string_view to_text(MessageStatus v);
// "Enqueued", "Failed", "EnqueueingReady", "SkippedByQuota".
std::string_view to_text(RunStatus v);
// "ok", "failed_run", "timeout", "killed".
std::string_view to_text(PluginStatus v);

// Every operation may be called from any thread at any time; none fails or reports anything.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  virtual void inc_enqueue(EnqueueOutcome outcome) = 0;
  virtual void set_queue_depth(MessageStatus state, int64_t count) = 0;
  virtual void set_queue_bytes(MessageStatus state, int64_t bytes) = 0;
  virtual void inc_claim() = 0;
  virtual void inc_ack() = 0;
  virtual void inc_retry(RetryClass cls) = 0;
  virtual void inc_dead_lettered(std::string_view reason) = 0;
  virtual void inc_vacuum(VacuumKind kind, uint64_t rows) = 0;
  virtual void inc_persistent_4xx(Persistent4xxStatus status) = 0;
  virtual void inc_runs(RunStatus status) = 0;
  virtual void set_last_successful_send_seconds(int64_t unix_secs) = 0;
  virtual void inc_scheduler_tick(TickResult result) = 0;
  virtual void set_last_build_bytes(int64_t bytes) = 0;
  virtual void set_oldest_pending_age_seconds(int64_t secs) = 0;
  virtual void record_plugin_run(std::string_view plugin, PluginStatus status, double secs) = 0;
};

// The sink used when metrics are disabled and by one-shot runs.
class NoopMetrics final : public MetricsSink {
 public:
  void inc_enqueue(EnqueueOutcome) override {}
  void set_queue_depth(MessageStatus, int64_t) override {}
  void set_queue_bytes(MessageStatus, int64_t) override {}
  void inc_claim() override {}
  void inc_ack() override {}
  void inc_retry(RetryClass) override {}
  void inc_dead_lettered(std::string_view) override {}
  void inc_vacuum(VacuumKind, uint64_t) override {}
  void inc_persistent_4xx(Persistent4xxStatus) override {}
  void inc_runs(RunStatus) override {}
  void set_last_successful_send_seconds(int64_t) override {}
  void inc_scheduler_tick(TickResult) override {}
  void set_last_build_bytes(int64_t) override {}
  void set_oldest_pending_age_seconds(int64_t) override {}
  void record_plugin_run(std::string_view, PluginStatus, double) override {}
};

}  // namespace fw::metrics
