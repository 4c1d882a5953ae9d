// A metrics sink for tests: records every call as a line of text. Header only; a test that uses
// it links the metrics module, which names the labels.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/sink.hpp"

namespace fw::test {

// Records every call with its values, e.g. "queue_depth Pending 2" or "vacuum acked 0".
class RecordingSink final : public metrics::MetricsSink {
 public:
  // record_plugin_run throws std::bad_alloc: a library failing in the middle of an iteration.
  bool throw_on_plugin_run = false;

  void inc_enqueue(metrics::EnqueueOutcome o) override { add("enqueue " + std::string(metrics::to_text(o))); }
  void set_queue_depth(metrics::MessageStatus s, int64_t v) override {
    add("queue_depth " + std::string(metrics::to_text(s)) + " " + std::to_string(v));
  }
  void set_queue_bytes(metrics::MessageStatus s, int64_t v) override {
    add("queue_bytes " + std::string(metrics::to_text(s)) + " " + std::to_string(v));
  }
  void inc_claim() override { add("claim"); }
  void inc_ack() override { add("ack"); }
  void inc_retry(metrics::RetryClass) override { add("retry"); }
  void inc_dead_lettered(std::string_view) override { add("dead_lettered"); }
  void inc_vacuum(metrics::VacuumKind k, uint64_t rows) override {
    add("vacuum " + std::string(metrics::to_text(k)) + " " + std::to_string(rows));
  }
  void inc_persistent_4xx(metrics::Persistent4xxStatus) override { add("persistent_4xx"); }
  void inc_runs(metrics::RunStatus s) override { add("runs " + std::string(metrics::to_text(s))); }
  void set_last_successful_send_seconds(int64_t v) override { add("last_send " + std::to_string(v)); }
  void inc_scheduler_tick(metrics::TickResult r) override { add("tick " + std::string(metrics::to_text(r))); }
  void set_last_build_bytes(int64_t b) override { add("last_build_bytes " + std::to_string(b)); }
  void set_oldest_pending_age_seconds(int64_t v) override { add("oldest_pending " + std::to_string(v)); }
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

}  // namespace fw::test
