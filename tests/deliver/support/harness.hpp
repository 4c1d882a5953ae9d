// Test helpers for delivery: a two-thread runtime, captured log events, a metrics sink that
// records, an outbox with a clock the test sets and real archives, and a sender loop run in
// the background.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.hpp"
#include "common/shutdown.hpp"
#include "deliver/outcome.hpp"
#include "deliver/sender_loop.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"

namespace fw::deliver::testing {

using json = nlohmann::ordered_json;

inline constexpr const char* kHostUuid = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";
inline constexpr int64_t kNow = 1'700'000'000;

using Runtime = fw::test::Runtime;

// Runs `a` on a fresh strand of `rt` and waits (generously) for its result.
template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> a);

// Log events of this process as JSON objects. Logging is set up once per process at trace
// level, written to a file in a temporary directory.
class LogCapture {
 public:
  LogCapture();  // marks the current end: events() returns only what follows
  std::vector<json> events() const;
  std::vector<json> with_message(const std::string& message) const;
  std::vector<json> with_target(const std::string& target) const;
  // The phase events, in order, as "phase" texts.
  std::vector<std::string> phases() const;

 private:
  size_t mark_ = 0;
};

// Counts every call it gets.
class RecordingMetrics final : public metrics::MetricsSink {
 public:
  void inc_enqueue(metrics::EnqueueOutcome) override {}
  void set_queue_depth(metrics::MessageStatus, int64_t) override {}
  void set_queue_bytes(metrics::MessageStatus, int64_t) override {}
  void inc_claim() override { ++claims; }
  void inc_ack() override { ++acks; }
  void inc_retry(metrics::RetryClass c) override;
  void inc_dead_lettered(std::string_view reason) override;
  void inc_vacuum(metrics::VacuumKind, uint64_t) override {}
  void inc_persistent_4xx(metrics::Persistent4xxStatus s) override;
  void inc_runs(metrics::RunStatus) override {}
  void set_last_successful_send_seconds(int64_t t) override { last_send = t; }
  void inc_scheduler_tick(metrics::TickResult) override {}
  void set_last_build_bytes(int64_t) override {}
  void set_oldest_pending_age_seconds(int64_t) override {}
  void record_plugin_run(std::string_view, metrics::PluginStatus, double) override {}

  // Label text -> count.
  std::map<std::string, int> retries() const;
  std::map<std::string, int> dead_lettered() const;
  std::map<std::string, int> persistent_4xx() const;

  std::atomic<int> claims{0};
  std::atomic<int> acks{0};
  std::atomic<int64_t> last_send{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> retries_, dead_, p4xx_;
};

// A stored report: the message, its run and its archive.
struct Stored {
  Uuid id;
  Uuid run_id;
  std::string path;
  std::string content;
};

// An outbox on a fresh database whose clock is `clock`.
class Store {
 public:
  Store();
  // Writes an archive with `content` and enqueues it, created (and due) at `created_at`.
  Stored enqueue(const std::string& content, int64_t created_at = kNow);
  // One column of one message, as text ("NULL" for NULL).
  std::string column(const Uuid& id, const std::string& name) const;
  // Runs a statement on the store's connection.
  void exec(const std::string& sql);

  test::TempDir dir;
  test::TestClock clock{{kNow, 0}};
  std::shared_ptr<outbox::SqliteOutboxRepo> repo;

 private:
  int seq_ = 0;
};

// Settings for tests: the configuration's defaults, but a short idle poll, no jitter and a
// lease window of minutes.
SenderLoopSettings test_settings();

// sender_loop running on a strand of `rt` until stop().
class LoopRun {
 public:
  LoopRun(Runtime& rt, SenderLoopSettings settings, std::shared_ptr<outbox::OutboxRepo> repo,
          std::shared_ptr<Sender> sender, std::shared_ptr<metrics::MetricsSink> metrics,
          SenderLoopHooks hooks);
  ~LoopRun();
  // Cancels the shutdown token and waits (generously) for the loop to return; true when it did.
  bool stop();
  bool finished() const;
  ShutdownToken& token() { return token_; }

 private:
  ShutdownToken token_;
  std::shared_future<void> done_;
};

// A transport that answers from a script and counts its calls. An entry without an outcome
// makes that send hang until it is abandoned.
class ScriptedSender final : public Sender {
 public:
  explicit ScriptedSender(std::vector<std::optional<SendOutcome>> script) : script_(std::move(script)) {}
  boost::asio::awaitable<SendOutcome> send(outbox::OutboxRow row) override;

  std::atomic<int> calls{0};
  std::atomic<int> abandoned{0};
  std::vector<outbox::OutboxRow> rows() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<SendOutcome>> script_;
  std::vector<outbox::OutboxRow> rows_;
};

// True while this process holds a descriptor open on `path`.
bool fd_open_on(const std::string& path);

}  // namespace fw::deliver::testing

#include "deliver/support/harness_run.hpp"

namespace fw::deliver {
// Readable outcomes in test failure messages.
void PrintTo(const SendOutcome& o, std::ostream* os);
}  // namespace fw::deliver
