// Stand-ins for the metrics sink and the outbox repository that record what the collection
// asks of them.
#pragma once

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "metrics/sink.hpp"
#include "outbox/repo.hpp"

namespace fw::test {

// Records the calls the collection makes, as text lines such as "tick fired" or
// "plugin a failed_run".
class RecordingMetrics final : public metrics::MetricsSink {
 public:
  // record_plugin_run throws std::bad_alloc: a library failing in the middle of an iteration.
  bool throw_on_plugin_run = false;

  void inc_enqueue(metrics::EnqueueOutcome o) override { add("enqueue " + std::string(metrics::to_text(o))); }
  void set_queue_depth(metrics::MessageStatus, int64_t) override { add("queue_depth"); }
  void set_queue_bytes(metrics::MessageStatus, int64_t) override { add("queue_bytes"); }
  void inc_claim() override { add("claim"); }
  void inc_ack() override { add("ack"); }
  void inc_retry(metrics::RetryClass) override { add("retry"); }
  void inc_dead_lettered(std::string_view) override { add("dead_lettered"); }
  void inc_vacuum(metrics::VacuumKind, uint64_t) override { add("vacuum"); }
  void inc_persistent_4xx(metrics::Persistent4xxStatus) override { add("persistent_4xx"); }
  void inc_runs(metrics::RunStatus s) override { add("runs " + std::string(metrics::to_text(s))); }
  void set_last_successful_send_seconds(int64_t) override { add("last_send"); }
  void inc_scheduler_tick(metrics::TickResult r) override { add("tick " + std::string(metrics::to_text(r))); }
  void set_last_build_bytes(int64_t b) override { add("last_build_bytes " + std::to_string(b)); }
  void set_oldest_pending_age_seconds(int64_t) override { add("oldest_pending"); }
  void record_plugin_run(std::string_view plugin, metrics::PluginStatus s, double) override {
    if (throw_on_plugin_run) throw std::bad_alloc();
    add("plugin " + std::string(plugin) + " " + std::string(metrics::to_text(s)));
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu_);
    auto out = std::move(calls_);
    calls_.clear();
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A repository whose enqueue operations are scripted; every other operation fails.
class FakeRepo final : public outbox::OutboxRepo {
 public:
  outbox::OutboxUsage usage_value;
  bool fail_usage = false;
  bool fail_insert = false;
  bool throw_on_enqueue = false;  // insert_run_and_message throws std::bad_alloc
  std::vector<outbox::NewRun> runs;
  std::vector<outbox::NewMessage> messages;
  int calls = 0;

  outbox::StoreResult<Uuid> insert_run_and_message(const outbox::NewRun& run, const outbox::NewMessage& msg) override {
    ++calls;
    if (throw_on_enqueue) throw std::bad_alloc();
    if (fail_insert) return db_error();
    runs.push_back(run);
    messages.push_back(msg);
    return Uuid::new_v7();
  }
  outbox::StoreResult<void> insert_run(const outbox::NewRun& run) override {
    ++calls;
    if (fail_insert) return db_error();
    runs.push_back(run);
    return {};
  }
  outbox::StoreResult<outbox::OutboxUsage> usage() override {
    ++calls;
    if (fail_usage) return db_error();
    return usage_value;
  }
  outbox::StoreResult<std::optional<outbox::OutboxRow>> claim(std::string_view, Duration) override { return no(); }
  outbox::StoreResult<void> ack(const Uuid&, std::string_view, std::optional<uint64_t>) override { return no(); }
  outbox::StoreResult<void> retry(const Uuid&, std::string_view, std::string_view, int64_t) override { return no(); }
  outbox::StoreResult<void> dead_letter(const Uuid&, std::string_view, std::string_view) override { return no(); }
  outbox::StoreResult<std::vector<outbox::DeadLetterRow>> dl_list(const outbox::DlListFilter&) override { return no(); }
  outbox::StoreResult<std::optional<outbox::DeadLetterRow>> dl_inspect(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_replay(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_discard(const Uuid&) override { return no(); }
  outbox::StoreResult<void> dl_export(const Uuid&, const std::string&, const std::string&) override { return no(); }
  outbox::StoreResult<uint64_t> vacuum_acked() override { return no(); }
  outbox::StoreResult<uint64_t> vacuum_dead(int64_t) override { return no(); }
  outbox::StoreResult<uint64_t> vacuum_runs(int64_t) override { return no(); }
  outbox::StoreResult<uint64_t> enforce_quota(uint64_t) override { return no(); }
  outbox::StoreResult<void> startup_recovery() override { return no(); }
  outbox::StoreResult<std::optional<int64_t>> last_period_end() override { return no(); }
  outbox::StoreResult<std::optional<int64_t>> last_sent_at() override { return no(); }
  std::any as_any() override { return {}; }

 private:
  static outbox::OutboxStoreError db_error() { return outbox::OutboxStoreError(outbox::DbError{"disk I/O error", 10}); }
  outbox::OutboxStoreError no() {
    ++calls;
    return db_error();
  }
};

}  // namespace fw::test
