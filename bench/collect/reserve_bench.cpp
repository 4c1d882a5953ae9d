// How much disk the outbox store takes beyond what it holds at rest: the figure the collection's
// disk reserve (kStoreReserveBytes) must cover. For each workload the store runs its operations
// as the daemon does (enqueue, claim, retry, ack, skipped runs, the vacuum's steps) and, after
// every operation, the sizes of state.db, its write-ahead log and its index file are read.
// Printed per workload: the log's high-water mark, and the most the three files together took
// beyond the database file as it was when the workload began (with no log: the pool closes an
// idle connection, and SQLite removes the log with the last one), against the reserve.
//
//   bench_collect_reserve [backlog]      (default 2000 stored reports)
//
// The database lives in $FW_BENCH_DIR, else /dev/shm when present (the sizes do not depend on
// the disk, the time taken does), else $TMPDIR or /tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "collect/disk_space.hpp"
#include "common/shutdown.hpp"
#include "common/time.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/records.hpp"
#include "outbox/retention.hpp"
#include "outbox/sqlite_repo.hpp"

using namespace fw;
using namespace fw::outbox;

namespace {

uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = SqliteOutboxRepo::open(db());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
      std::exit(1);
    }
    repo_ = *opened;
  }
  ~Store() { std::filesystem::remove_all(dir_); }

  std::string db() const { return dir_ + "/state.db"; }
  uint64_t wal() const { return size_of(db() + "-wal"); }
  uint64_t total() const { return size_of(db()) + wal() + size_of(db() + "-shm"); }
  SqliteOutboxRepo& repo() { return *repo_; }
  const std::shared_ptr<SqliteOutboxRepo>& shared() const { return repo_; }

  // Runs `op` and takes the sizes after it.
  void step(const std::function<bool(SqliteOutboxRepo&)>& op) {
    if (!op(*repo_)) {
      std::fprintf(stderr, "a store operation failed\n");
      std::exit(1);
    }
    wal_high_ = std::max(wal_high_, wal());
    total_high_ = std::max(total_high_, total());
  }
  // From here on, against the database file alone: a store whose connection was closed (the
  // pool closes an idle one) has no log, and makes it anew.
  void begin_measuring() {
    wal_high_ = wal();
    total_high_ = total();
    base_ = size_of(db());
  }
  uint64_t wal_high() const { return wal_high_; }
  uint64_t growth() const { return total_high_ - base_; }

 private:
  std::string dir_;
  std::shared_ptr<SqliteOutboxRepo> repo_;
  uint64_t wal_high_ = 0, total_high_ = 0, base_ = 0;
};

NewRun make_run(RunStatus status) {
  const int64_t now = now_unix_secs();
  NewRun run;
  run.id = Uuid::new_v7();
  run.host_uuid = Uuid::new_v4();
  run.period_start = now - 3600;
  run.period_end = now;
  run.status = status;
  run.script_count = 12;
  run.created_at = now;
  run.completed_at = now;
  if (status == RunStatus::Enqueued) {
    run.tarball_path = "/var/lib/ferrowick/spool/" + run.id.to_string() + ".tar.gz";
    Sha256Digest d;
    d.fill(0x5a);
    run.tarball_sha256 = d;
    run.tarball_size_bytes = 300000;
  } else {
    run.error = "low disk space on /var/lib: 9000000 bytes free, 8388608 kept in reserve, 700000 expected";
  }
  return run;
}

bool enqueue(SqliteOutboxRepo& r) {
  NewRun run = make_run(RunStatus::Enqueued);
  NewMessage msg{run.id, *run.tarball_path, *run.tarball_sha256, 300000, run.id.to_string()};
  return static_cast<bool>(r.insert_run_and_message(run, msg));
}

// One delivery attempt of the oldest due report: claimed, then retried (endpoint down) or acked.
bool attempt(SqliteOutboxRepo& r, bool endpoint_up) {
  auto row = r.claim("sender-1", Duration::from_secs(300));
  if (!row) return false;
  if (!*row) return true;
  if (endpoint_up) return static_cast<bool>(r.ack((*row)->id, "sender-1", 7));
  return static_cast<bool>(r.retry((*row)->id, "sender-1", "HTTP 503 Service Unavailable", now_unix_secs()));
}

// The store's part of a vacuum pass: usage, then the retention steps and the quota through the
// loop the vacuum runs (outbox/retention.hpp), on an I/O context of its own.
bool vacuum_pass(const std::shared_ptr<SqliteOutboxRepo>& repo, uint64_t quota) {
  const AsyncOutbox outbox(repo);
  const ShutdownToken stop;
  const int64_t now = now_unix_secs();
  bool ok = false;
  auto pass = [&]() -> boost::asio::awaitable<void> {
    if (!co_await outbox.call(&OutboxRepo::usage)) co_return;
    const std::array<RetentionBatchArgs, 3> steps = {{{.step = RetentionStep::Acked},
                                                      {.step = RetentionStep::ExpiredDead, .time = now},
                                                      {.step = RetentionStep::Runs, .time = now - 7776000}}};
    for (const RetentionBatchArgs& step : steps)
      if (!co_await run_retention_step(outbox, step, stop)) co_return;
    ok = static_cast<bool>(co_await enforce_quota(outbox, quota, now, stop));
  };
  boost::asio::io_context io;
  boost::asio::co_spawn(io, pass(), boost::asio::detached);
  io.run();
  return ok;
}

struct Row {
  std::string workload;
  uint64_t wal_high, growth;
};

void print(const std::vector<Row>& rows) {
  std::printf("%-58s %14s %16s %10s\n", "workload", "log high-water", "beyond the db", "of reserve");
  for (const auto& r : rows) {
    std::printf("%-58s %11.2f MiB %13.2f MiB %9.0f%%\n", r.workload.c_str(), r.wal_high / 1048576.0,
                r.growth / 1048576.0, 100.0 * static_cast<double>(r.growth) / collect::kStoreReserveBytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int backlog = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR")) base = tmp;
  if (std::filesystem::is_directory("/dev/shm")) base = "/dev/shm";
  if (const char* dir = std::getenv("FW_BENCH_DIR")) base = dir;
  base += "/fw-reserve-bench";
  std::vector<Row> rows;
  const uint64_t big_quota = uint64_t{5} << 30;

  {
    // The endpoint is down: reports pile up, every due one is retried, a skipped run is stored
    // per tick, and the vacuum passes every minute; the backlog at rest is measured first.
    Store s(base);
    for (int i = 0; i < backlog; ++i) s.step(enqueue);
    s.begin_measuring();
    for (int i = 0; i < 5 * backlog; ++i) {
      s.step([](SqliteOutboxRepo& r) { return attempt(r, false); });
      if (i % 60 == 0) s.step([](SqliteOutboxRepo& r) { return static_cast<bool>(r.insert_run(make_run(RunStatus::SkippedByQuota))); });
      if (i % 60 == 30) s.step([&](SqliteOutboxRepo&) { return vacuum_pass(s.shared(), big_quota); });
    }
    rows.push_back({"endpoint down: " + std::to_string(backlog) + " stored, 5 retries each", s.wal_high(), s.growth()});

    // The endpoint is back: the backlog is delivered as fast as the store allows and the vacuum
    // deletes what was acked since its last pass, 500 reports at a time.
    s.begin_measuring();
    for (int i = 0; i < backlog; ++i) {
      s.step([](SqliteOutboxRepo& r) { return attempt(r, true); });
      if (i % 500 == 499) s.step([&](SqliteOutboxRepo&) { return vacuum_pass(s.shared(), big_quota); });
    }
    s.step([&](SqliteOutboxRepo&) { return vacuum_pass(s.shared(), big_quota); });
    rows.push_back({"endpoint back: the backlog acked, vacuum every 500 acks", s.wal_high(), s.growth()});
  }
  {
    // The same backlog acked between two vacuum passes: one pass deletes all of it.
    Store s(base);
    for (int i = 0; i < backlog; ++i) s.step(enqueue);
    s.begin_measuring();
    for (int i = 0; i < backlog; ++i) s.step([](SqliteOutboxRepo& r) { return attempt(r, true); });
    s.step([&](SqliteOutboxRepo&) { return vacuum_pass(s.shared(), big_quota); });
    rows.push_back({"endpoint back: " + std::to_string(backlog) + " acked, then one vacuum pass", s.wal_high(), s.growth()});
  }
  {
    // The quota shrinks under the backlog: the vacuum evicts all but a tenth of it.
    Store s(base);
    for (int i = 0; i < backlog; ++i) s.step(enqueue);
    s.begin_measuring();
    s.step([&](SqliteOutboxRepo&) { return vacuum_pass(s.shared(), static_cast<uint64_t>(backlog) * 300000 / 10); });
    rows.push_back({"quota eviction of 90% of " + std::to_string(backlog), s.wal_high(), s.growth()});
  }
  std::printf("reserve: %.2f MiB\n", collect::kStoreReserveBytes / 1048576.0);
  print(rows);
  return 0;
}
