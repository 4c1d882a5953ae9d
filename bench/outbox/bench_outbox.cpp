// Outbox throughput and latency.
//
//  - RepoCycle: enqueue -> claim -> ack through the repository (pool, statement cache, row
//    codecs included).
//  - RawCycle/0: the same SQL statements with the same bindings, run directly on one sqlite3
//    connection with statements prepared once: the floor the repository is measured against.
//  - RawCycle/1: the same, with one idle thread alive in the process (see RawCycle).
//  - ClaimLatency/0 and /1: the latency of single claims against a backlog of about 100
//    messages, without and with another thread enqueuing at the same time (p50, p99, max in
//    microseconds).
//
// The databases live in $FW_BENCH_DIR, else /dev/shm when present (so that the figures show
// the store's own cost rather than the disk's sync latency), else $TMPDIR or /tmp. At the end
// the median cycle rates of both variants and their ratio are printed.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_dir.hpp"
#include "bench_run.hpp"
#include "common/time.hpp"
#include "outbox/records.hpp"
#include "outbox/sqlite_repo.hpp"

using namespace fw;
using namespace fw::outbox;

namespace {

// Cycles per second of each measured run, by benchmark name.
std::map<std::string, std::vector<double>> g_rates;

class RateCapture : public benchmark::ConsoleReporter {
 public:
  RateCapture() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.real_accumulated_time > 0)
        g_rates[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(static_cast<double>(r.iterations) /
                                                                        r.real_accumulated_time);
    ConsoleReporter::ReportRuns(runs);
  }
};

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = bench_base() + "/fw-outbox-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

NewMessage bench_message(const NewRun& run) {
  return NewMessage{run.id, *run.tarball_path, *run.tarball_sha256, 4096, run.id.to_string()};
}

void RepoCycle(benchmark::State& state) {
  BenchDir dir;
  auto repo = *SqliteOutboxRepo::open(dir.file("state.db"));
  const std::string payload = dir.file("payload.tar.gz");
  for (auto _ : state) {
    NewRun run = bench_run(payload, 4096);
    auto id = repo->insert_run_and_message(run, bench_message(run));
    auto row = repo->claim("bench-owner", Duration::from_secs(1800));
    if (!id || !row || !*row) state.SkipWithError("enqueue or claim failed");
    if (!repo->ack((*row)->id, "bench-owner", uint64_t{42})) state.SkipWithError("ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: one connection, statements prepared once, errors checked by result code only.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    for (auto* sql : {kInsertRun, kInsertMsg, kClaim, kAck, kRunOf, kRunSent}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      stmts_.push_back(st);
    }
  }
  ~Raw() {
    for (auto* st : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  bool cycle(const NewRun& run, const NewMessage& msg) {
    // enqueue
    if (!exec("BEGIN")) return false;
    sqlite3_stmt* st = stmts_[0];
    const std::string run_id = run.id.to_string(), host = run.host_uuid.to_string();
    const std::string sha = hex_sha256(*run.tarball_sha256);
    sqlite3_bind_text(st, 1, run_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "Master", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, run.period_start);
    sqlite3_bind_int64(st, 5, run.period_end);
    sqlite3_bind_text(st, 6, "Enqueued", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 7, run.script_count);
    sqlite3_bind_text(st, 8, run.tarball_path->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 9, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 10, *run.tarball_size_bytes);
    sqlite3_bind_int64(st, 11, run.created_at);
    sqlite3_bind_int64(st, 12, *run.completed_at);
    sqlite3_bind_null(st, 13);
    if (!done(st)) return false;
    st = stmts_[1];
    const std::string msg_id = Uuid::new_v7().to_string();
    sqlite3_bind_text(st, 1, msg_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, run_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, msg.payload_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, static_cast<int64_t>(msg.payload_size));
    sqlite3_bind_text(st, 6, msg.idempotency_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 7, *run.completed_at);
    sqlite3_bind_int64(st, 8, *run.completed_at);
    if (!done(st) || !exec("COMMIT")) return false;

    // claim
    const int64_t now = now_unix_secs();
    if (!exec("BEGIN IMMEDIATE")) return false;
    st = stmts_[2];
    sqlite3_bind_text(st, 1, "bench-owner", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, now + 1800);
    sqlite3_bind_int64(st, 3, now);
    if (sqlite3_step(st) != SQLITE_ROW) return false;
    const std::string claimed(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    const std::string claimed_run(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    const std::string claimed_sha(reinterpret_cast<const char*>(sqlite3_column_text(st, 4)));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 9));
    if (!done(st) || !exec("COMMIT")) return false;
    benchmark::DoNotOptimize(claimed_sha.data());

    // ack
    if (!exec("BEGIN")) return false;
    st = stmts_[3];
    sqlite3_bind_int64(st, 1, now);
    sqlite3_bind_text(st, 2, claimed.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "bench-owner", -1, SQLITE_STATIC);
    if (!done(st) || sqlite3_changes(db_) != 1) return false;
    st = stmts_[4];
    sqlite3_bind_text(st, 1, claimed.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) return false;
    const std::string run_of(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_reset(st);
    st = stmts_[5];
    sqlite3_bind_int64(st, 1, now);
    sqlite3_bind_int64(st, 2, 42);
    sqlite3_bind_text(st, 3, run_of.c_str(), -1, SQLITE_TRANSIENT);
    return done(st) && exec("COMMIT");
  }

 private:
  static constexpr const char* kInsertRun =
      "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, script_count, "
      "tarball_path, tarball_sha256, tarball_size_bytes, created_at, completed_at, error) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  static constexpr const char* kInsertMsg =
      "INSERT INTO outbox_messages (id, run_id, partition, payload_path, payload_sha256, payload_size, "
      "idempotency_key, metadata, status, attempts, next_attempt_at, created_at) "
      "VALUES (?, ?, 0, ?, ?, ?, ?, '{}', 'Pending', 0, ?, ?)";
  static constexpr const char* kClaim =
      "UPDATE outbox_messages SET status = 'InFlight', attempts = attempts + 1, lease_owner = ?1, "
      "lease_expires_at = ?2, last_error = NULL WHERE id = ( SELECT id FROM ( "
      "SELECT id, next_attempt_at, 0 AS expired FROM ( SELECT id, next_attempt_at FROM outbox_messages "
      "WHERE status = 'Pending' AND next_attempt_at <= ?3 ORDER BY next_attempt_at ASC LIMIT 1 ) "
      "UNION ALL SELECT id, next_attempt_at, 1 AS expired FROM ( SELECT id, next_attempt_at FROM outbox_messages "
      "WHERE status = 'InFlight' AND lease_expires_at <= ?3 ORDER BY next_attempt_at ASC LIMIT 1 ) ) "
      "ORDER BY next_attempt_at ASC, expired ASC LIMIT 1 ) RETURNING id, run_id, partition, payload_path, payload_sha256, "
      "payload_size, idempotency_key, metadata, status, attempts, next_attempt_at, lease_expires_at, lease_owner, "
      "last_error, created_at, acked_at, dead_lettered_at, dead_letter_reason, retain_until";
  static constexpr const char* kAck =
      "UPDATE outbox_messages SET status = 'Acked', acked_at = ?, lease_owner = NULL, lease_expires_at = NULL "
      "WHERE id = ? AND lease_owner = ?";
  static constexpr const char* kRunOf = "SELECT run_id FROM outbox_messages WHERE id = ?";
  static constexpr const char* kRunSent = "UPDATE ferrowick_runs SET sent_at = ?, qoz_rid = ? WHERE id = ?";

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  static bool done(sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

void RawCycle(benchmark::State& state) {
  BenchDir dir;
  // The repository creates the schema; the baseline then works on its own connection.
  { auto created = SqliteOutboxRepo::open(dir.file("state.db")); }
  // With range(0) == 1 an idle thread stays alive meanwhile, as the pool's reaper thread does
  // beside the repository: a multi-threaded process pays for each heap trim with a TLB
  // shoot-down on every CPU the process ran on, which is visible on virtual machines.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread idle;
  if (state.range(0) == 1)
    idle = std::thread([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return stop; });
    });
  {
    Raw raw(dir.file("state.db"));
    const std::string payload = dir.file("payload.tar.gz");
    for (auto _ : state) {
      NewRun run = bench_run(payload, 4096);
      if (!raw.cycle(run, bench_message(run))) state.SkipWithError("raw cycle failed");
    }
  }
  if (idle.joinable()) {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    idle.join();
  }
  state.SetItemsProcessed(state.iterations());
}

// Claims against a backlog held near kBacklog messages. With range(0) == 1 another thread keeps
// enqueuing (whenever the backlog has room), so claims compete with its transactions for the
// connection.
void ClaimLatency(benchmark::State& state) {
  constexpr int kBacklog = 100;
  BenchDir dir;
  std::shared_ptr<SqliteOutboxRepo> repo = *SqliteOutboxRepo::open(dir.file("state.db"));
  const std::string payload = dir.file("payload.tar.gz");
  std::atomic<int> backlog{0};
  auto enqueue_one = [&] {
    NewRun run = bench_run(payload, 4096);
    if (repo->insert_run_and_message(run, bench_message(run))) ++backlog;
  };
  for (int i = 0; i < kBacklog; ++i) enqueue_one();
  std::atomic<bool> stop{false};
  std::thread enqueuer;
  if (state.range(0) == 1) {
    enqueuer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (backlog.load() < kBacklog) enqueue_one();
        else std::this_thread::yield();
      }
    });
  }
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto row = repo->claim("bench-owner", Duration::from_secs(1800));
    const auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (!row) {
      state.SkipWithError("claim failed");
      break;
    }
    if (*row) {
      (void)repo->ack((**row).id, "bench-owner", std::nullopt);
      --backlog;
    }
    if (state.range(0) == 0 && backlog.load() < kBacklog) enqueue_one();  // refill without a rival thread
  }
  stop = true;
  if (enqueuer.joinable()) enqueuer.join();
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  state.counters["claim_p50_us"] = pct(0.50);
  state.counters["claim_p99_us"] = pct(0.99);
  state.counters["claim_max_us"] = micros.empty() ? 0.0 : micros.back();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("database directory: %s\n", bench_base().c_str());
  // The two cycle variants take turns, with the same number of cycles each, so that machine
  // load and table growth weigh on both alike.
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark("RepoCycle", RepoCycle)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RawCycle", RawCycle)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(3000)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("ClaimLatency", ClaimLatency)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(5000)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  RateCapture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double repo = median(g_rates["RepoCycle"]), raw = median(g_rates["RawCycle/0"]),
               raw_mt = median(g_rates["RawCycle/1"]);
  if (repo > 0 && raw > 0 && raw_mt > 0) {
    std::printf("\nenqueue->claim->ack cycles/s, median of %zu runs each:\n", g_rates["RepoCycle"].size());
    std::printf("  repository                                %8.0f\n", repo);
    std::printf("  direct SQL, single-threaded process       %8.0f   ratio %.3f (target >= 0.8)\n", raw, repo / raw);
    std::printf("  direct SQL, one idle thread alive         %8.0f   ratio %.3f\n", raw_mt, repo / raw_mt);
  }
  return 0;
}
