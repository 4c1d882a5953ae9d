/*
 * Holds the daemon's metric registry. Every family stores its values as atomic 64-bit cells: an
 * unlabelled family has one cell, and a labelled family keeps a map from label values to cells,
 * guarded by a shared mutex. Metrics turns each sink call into an update of one family, with enum
 * arguments mapped to label texts and signed or double values stored as raw bits. The bits are
 * read back by ValueKind only when encode writes each family's HELP, TYPE and sample lines in the
 * fixed registration order.
 */
#include "metrics/metrics.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/version.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"

namespace fw::metrics {

namespace {

using Cell = std::atomic<uint64_t>;

// How a cell's 64 bits are read: an unsigned counter, a signed gauge or a double's bit pattern.
enum class ValueKind { Counter, Gauge, DoubleGauge };

// The cast keeps the bit pattern, so -1 stored here prints as -1 again once a Gauge cell is cast
// back to int64_t.
uint64_t from_i64(int64_t v) { return static_cast<uint64_t>(v); }
// A double's bits fit the same atomic cell. The only DoubleGauge family is written with store,
// never fetch_add.
uint64_t from_f64(double v) { return std::bit_cast<uint64_t>(v); }

void append_value(std::string& out, ValueKind kind, uint64_t raw) {
  switch (kind) {
    case ValueKind::Counter:
      append_u64(out, raw);
      break;
    case ValueKind::Gauge:
      append_i64(out, static_cast<int64_t>(raw));
      break;
    case ValueKind::DoubleGauge:
      append_double(out, std::bit_cast<double>(raw));
      break;
  }
}

// Base of every family: it writes the HELP and TYPE lines from the name, help text and kind, then
// leaves the sample lines to the subclass.
class Family {
 public:
  Family(std::string_view name, std::string_view help, ValueKind kind) : name_(name), help_(help), kind_(kind) {}
  virtual ~Family() = default;

  void encode(std::string& out) const {
    bool counter = kind_ == ValueKind::Counter;
    out += "# HELP ";
    out += name_;
    out += ' ';
    out += help_;
    // A period is appended to every help text, which is why the help texts below are given without
    // one.
    out += ".\n# TYPE ";
    out += name_;
    // Only Counter is typed counter; Gauge and DoubleGauge are both typed gauge.
    out += counter ? " counter\n" : " gauge\n";
    encode_samples(out);
  }

 protected:
  void append_sample_name(std::string& out) const {
    out += name_;
    // Counter samples get "_total": ferrowick_claim shows its value as ferrowick_claim_total,
    // while HELP and TYPE use the bare name.
    if (kind_ == ValueKind::Counter) out += "_total";
  }
  virtual void encode_samples(std::string& out) const = 0;

  // Views, not copies. Every family registered in Impl passes string literals, which last for the
  // whole program.
  std::string_view name_;
  std::string_view help_;
  ValueKind kind_;
};

class Unlabelled final : public Family {
 public:
  using Family::Family;
  // fetch_add wraps modulo 2^64 on overflow.
  void add(uint64_t n) { cell_.fetch_add(n); }
  void store(uint64_t raw) { cell_.store(raw); }

 private:
  void encode_samples(std::string& out) const override {
    append_sample_name(out);
    out += ' ';
    append_value(out, kind_, cell_.load());
    out += '\n';
  }
  // The cell starts at 0, so an unlabelled family always shows one sample, even before its first
  // update.
  Cell cell_{0};
};

template <size_t N>
class Labelled final : public Family {
 public:
  using Names = std::array<std::string_view, N>;
  using Key = std::array<std::string_view, N>;

  Labelled(std::string_view name, std::string_view help, ValueKind kind, Names labels)
      : Family(name, help, kind), labels_(labels) {}

  void add(const Key& key, uint64_t n) {
    with_cell(key, [n](Cell& c) { c.fetch_add(n); });
  }
  void store(const Key& key, uint64_t raw) {
    with_cell(key, [raw](Cell& c) { c.store(raw); });
  }

 private:
  using OwnedKey = std::array<std::string, N>;
  // Transparent, so find can take a Key of string_views without building std::strings. Labels are
  // compared one by one, which also sorts the exposition by first label, then second.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      for (size_t i = 0; i < N; ++i) {
        std::string_view x = a[i], y = b[i];
        if (x != y) return x < y;
      }
      return false;
    }
  };

  // Applies `f` to the series' cell, creating the series on first use. An existing series is
  // updated under the shared lock; only a first insertion takes the lock exclusively.
  template <class F>
  void with_cell(const Key& key, F&& f) {
    {
      // Fast path: an existing series is updated with only the shared lock held.
      std::shared_lock lock(mu_);
      auto it = series_.find(key);
      if (it != series_.end()) {
        f(it->second);
        return;
      }
    }
    // Another thread may insert the same key between the two locks, so the key is looked up again
    // before any copy is made.
    std::unique_lock lock(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) {
      OwnedKey owned;
      // The label values are copied into owned strings because the caller's views, such as a
      // plugin name, need not outlive the call.
      for (size_t i = 0; i < N; ++i) owned[i] = std::string(key[i]);
      // The new cell starts at 0. std::map nodes never move, so the reference passed to f stays
      // valid.
      it = series_.try_emplace(std::move(owned)).first;
    }
    // Cells are atomic, so updates of one cell from several threads under the shared lock do not
    // race each other.
    f(it->second);
  }

  void encode_samples(std::string& out) const override {
    // Holding the shared lock while writing blocks only the first insertion of a key; updates of
    // existing series go on.
    std::shared_lock lock(mu_);
    for (const auto& [key, cell] : series_) {
      append_sample_name(out);
      out += '{';
      for (size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        out += labels_[i];
        out += "=\"";
        append_label_value(out, key[i]);
        out += '"';
      }
      out += "} ";
      append_value(out, kind_, cell.load());
      out += '\n';
    }
  }

  Names labels_;
  mutable std::shared_mutex mu_;
  // Series are never removed; each distinct key stays for the life of the family.
  std::map<OwnedKey, Cell, KeyLess> series_;
};

// A clock before the epoch is reported as 0 instead of a negative time.
int64_t wall_clock_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

// Short aliases that keep the family table below readable.
constexpr auto C = ValueKind::Counter;
constexpr auto G = ValueKind::Gauge;

}  // namespace

// One member per family. Labelled<N> fixes the number of label names, and every key passed to it
// has the same length.
struct Metrics::Impl {
  Labelled<1> enqueue{"ferrowick_enqueue", "Number of outbox enqueue attempts by outcome", C, {"outcome"}};
  Labelled<1> queue_depth{"ferrowick_queue_depth", "Outbox message count by state", G, {"state"}};
  Labelled<1> queue_bytes{"ferrowick_queue_bytes", "Outbox payload bytes by state", G, {"state"}};
  Unlabelled claim{"ferrowick_claim", "Number of outbox claim operations", C};
  Unlabelled ack{"ferrowick_ack", "Number of outbox ack operations", C};
  Labelled<1> retry{"ferrowick_retry", "Number of outbox retry operations by reason", C, {"reason"}};
  Labelled<1> dead_lettered{"ferrowick_dead_lettered", "Number of outbox dead-letter operations by reason", C,
                            {"reason"}};
  Labelled<1> vacuum{"ferrowick_vacuum", "Rows removed by vacuum loop by kind", C, {"kind"}};
  Labelled<1> persistent_4xx{"ferrowick_persistent_4xx",
                             "Threshold-crossing events for consecutive 4xx HTTP status by status code", C,
                             {"status"}};
  Labelled<1> runs{"ferrowick_ferrowick_runs", "Number of ferrowick_runs rows written by status", C, {"status"}};
  Unlabelled last_send{"ferrowick_last_successful_send_seconds",
                       "Unix epoch of the last successful sender ack (0 until first ack)", G};
  Labelled<1> scheduler_tick{"ferrowick_scheduler_tick", "Number of scheduler tick() invocations by result", C,
                             {"result"}};
  Unlabelled last_build_bytes{"ferrowick_last_build_bytes", "Size of the most recently built tarball (bytes)", G};
  Unlabelled oldest_pending{"ferrowick_oldest_pending_age_seconds",
                            "Age in seconds of the oldest Pending outbox row (0 if none)", G};
  Labelled<2> plugin_run{"ferrowick_plugin_run", "Plugin invocation count by plugin basename and outcome status", C,
                         {"plugin", "status"}};
  Labelled<1> plugin_duration{"ferrowick_plugin_last_duration_seconds",
                              "Duration in seconds of the most recent execution of each plugin",
                              ValueKind::DoubleGauge,
                              {"plugin"}};
  // Always stored as 1; the information is in the version and host_uuid label values.
  Labelled<2> build_info{"ferrowick_build_info", "Daemon version + host_uuid (value always 1)", G,
                         {"version", "host_uuid"}};
  Unlabelled start_time{"ferrowick_process_start_time_seconds", "Daemon process start time (unix epoch seconds)", G};
  Unlabelled cpu_seconds{"ferrowick_process_cpu_seconds_total",
                         "Total CPU time consumed by the daemon (user + system, seconds; counter-like)", G};
  Unlabelled open_fds{"ferrowick_process_open_fds", "Number of open file descriptors", G};
  Unlabelled max_fds{"ferrowick_process_max_fds", "Maximum number of open file descriptors", G};
  Unlabelled resident{"ferrowick_process_resident_memory_bytes", "Resident memory size (bytes)", G};
  Unlabelled virtual_mem{"ferrowick_process_virtual_memory_bytes", "Virtual memory size (bytes)", G};

  // Registration order, which is the order of the exposition.
  const std::array<const Family*, 23> order{
      &enqueue,   &queue_depth,    &queue_bytes, &claim,    &ack,          &retry,
      &dead_lettered, &vacuum,     &persistent_4xx, &runs,  &last_send,    &scheduler_tick,
      &last_build_bytes, &oldest_pending, &plugin_run, &plugin_duration, &build_info, &start_time,
      &cpu_seconds, &open_fds,     &max_fds,     &resident, &virtual_mem};
};

// The start time and descriptor limit are set once here. Neither is touched by the per-scrape
// refresh.
Metrics::Metrics(const Uuid& host_uuid) : impl_(std::make_unique<Impl>()) {
  std::string host = host_uuid.to_string();
  // The host text is copied into the series key, so the local string may end with the constructor.
  impl_->build_info.store({kVersion, host}, 1);
  impl_->start_time.store(from_i64(wall_clock_secs()));
  impl_->max_fds.store(from_i64(read_max_open_files()));
}

Metrics::~Metrics() = default;

// An enum value with no text yields an empty view, which becomes a series with an empty label
// value.
void Metrics::inc_enqueue(EnqueueOutcome outcome) { impl_->enqueue.add({to_text(outcome)}, 1); }
void Metrics::set_queue_depth(MessageStatus state, int64_t count) {
  impl_->queue_depth.store({to_text(state)}, from_i64(count));
}
void Metrics::set_queue_bytes(MessageStatus state, int64_t bytes) {
  impl_->queue_bytes.store({to_text(state)}, from_i64(bytes));
}
void Metrics::inc_claim() { impl_->claim.add(1); }
void Metrics::inc_ack() { impl_->ack.add(1); }
void Metrics::inc_retry(RetryClass cls) { impl_->retry.add({to_text(cls)}, 1); }
// The reason is free text, and each new reason adds a series that is never dropped.
void Metrics::inc_dead_lettered(std::string_view reason) { impl_->dead_lettered.add({reason}, 1); }
// Adds the row count; a count of 0 still creates the series for that kind.
void Metrics::inc_vacuum(VacuumKind kind, uint64_t rows) { impl_->vacuum.add({to_text(kind)}, rows); }
void Metrics::inc_persistent_4xx(Persistent4xxStatus status) { impl_->persistent_4xx.add({to_text(status)}, 1); }
void Metrics::inc_runs(RunStatus status) { impl_->runs.add({to_text(status)}, 1); }
void Metrics::set_last_successful_send_seconds(int64_t unix_secs) { impl_->last_send.store(from_i64(unix_secs)); }
void Metrics::inc_scheduler_tick(TickResult result) { impl_->scheduler_tick.add({to_text(result)}, 1); }
void Metrics::set_last_build_bytes(int64_t bytes) { impl_->last_build_bytes.store(from_i64(bytes)); }
void Metrics::set_oldest_pending_age_seconds(int64_t secs) { impl_->oldest_pending.store(from_i64(secs)); }
// The two families are updated one after the other, so a scrape between them can show the new
// count beside the old duration.
void Metrics::record_plugin_run(std::string_view plugin, PluginStatus status, double secs) {
  impl_->plugin_run.add({plugin, to_text(status)}, 1);
  impl_->plugin_duration.store({plugin}, from_f64(secs));
}

void Metrics::set_process_cpu_seconds(int64_t v) { impl_->cpu_seconds.store(from_i64(v)); }
void Metrics::set_process_open_fds(int64_t v) { impl_->open_fds.store(from_i64(v)); }
void Metrics::set_process_resident_memory_bytes(int64_t v) { impl_->resident.store(from_i64(v)); }
void Metrics::set_process_virtual_memory_bytes(int64_t v) { impl_->virtual_mem.store(from_i64(v)); }

// Each family locks only itself, so one scrape is not a single snapshot across families.
void Metrics::encode(std::string& out) const {
  for (const Family* f : impl_->order) f->encode(out);
}

}  // namespace fw::metrics
