// The outbox with a backlog: what each store call costs with 1 000, 10 000 and 100 000 reports
// waiting, and what a full vacuum pass over as many rows costs. Each size runs in a child process
// of its own, so that its peak resident set is its own.
//
//   bench_outbox_backlog [--baseline OTHER] [--sizes 1000,10000,100000] [--dead-sizes 60000]
//                        [--evict-sizes 60000] [--limit SECONDS]
//                        [--scenario FERROWICK [--scenario-baseline OTHER_FERROWICK]]
//
//  - cycle N (three runs, the median of each figure): N Pending reports (with their archive files) are stored, then: `usage` (the status
//    verb's and the quota gate's store call) 20 times; 1 000 enqueues on top of the backlog; and
//    claim -> ack cycles for at most 3 s (at most 3 000, at most half the backlog). Rates per second, usage latency in ms.
//    Before those, the opening of the stored outbox as a start does it, and the check of the
//    existing database alone (SQLite's quick check of it among others), in ms, with the file
//    just written and in the page cache.
//  - vacuum N: N messages (half Pending, a quarter Acked, a quarter expired dead letters), N/4
//    old runs that no message names, an archive file for every message and N/10 orphan archives;
//    the quota is half the Pending bytes, so the pass evicts N/4 reports. One whole vacuum pass.
//  - dead N (--dead-sizes, default 60 000): the backlog a long-refusing endpoint leaves, N dead
//    letters none of which is due for deletion or past half its retention, each with an 8 KiB
//    last error and its archive, their runs younger than the run retention, the quota at half
//    their bytes (so that the quota looks for dead letters to delete). One whole vacuum pass while
//    another thread asks `usage` (what `status` asks) without pause: the longest single statement
//    of the store during the pass, the longest wait of those `usage` calls (the longest store call
//    of the pass, plus the call's own time), their median, and the pass (three runs, the median
//    of each figure).
//  - dl list N (--dead-sizes): the dead-letter backlog above, and `dl list --limit 5` asked of the
//    store: the first page and a page from the middle of the backlog (after the row there), 20
//    times each with nothing else running, their medians; then asked without pause during one
//    whole vacuum pass over the backlog: the longest wait and the median (three runs, the median
//    of each figure).
//  - evict N (--evict-sizes, default 60 000): N Pending reports with their archives, the quota at
//    half their bytes, so that the pass evicts N/2 in its batches. One whole vacuum pass while
//    another thread asks `usage` without pause, with the figures of the dead-letter backlog.
//  - --scenario: the built service (`run`, sender disabled) over 100 000 Pending reports with the
//    quota at half their bytes, so that its first vacuum pass evicts 50 000: `status` is asked
//    over the control socket without pause while the pass runs (latency of each answer), the
//    time until the eviction is done is noted; then the service is started again on the same
//    backlog and stopped with SIGTERM 1 s after its start, in the middle of that pass. The same
//    pass is also timed whole in a child process (vacuum-evict).
//
// With --baseline the same children of another build of this program (an earlier release built
// from these sources) run alternately with this one's, and the table gives both and their ratio.
// A child that runs longer than --limit seconds (default 300) is stopped and shown as such.
// Everything lives in $FW_BENCH_DIR, else /dev/shm when present, else $TMPDIR or /tmp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "child.hpp"
#include "bench_dir.hpp"
#include "bench_run.hpp"
#include "common/time.hpp"
#include "control/client.hpp"
#include "daemon/vacuum.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/migrations.hpp"
#include "outbox/sqlite_repo.hpp"

extern char** environ;

namespace {

using namespace fw;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

constexpr int64_t kPayloadSize = 4096;
constexpr int64_t kDay = 86'400;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string make_dir(const std::string& what) {
  std::string tmpl = bench_base() + "/fw-backlog-" + what + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(std::string("seed: ") + (err ? err : "?"));
}

// An empty file with an old modification time.
void touch_old(const std::string& path, int64_t mtime) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path);
  const timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, ts);
  ::close(fd);
}

// Rows of the seed, numbered from 1: message i names run 'run-i' and the archive spool/run-i.
struct Seed {
  int pending = 0;
  int acked = 0;
  int dead = 0;         // expired dead letters
  int lone_runs = 0;    // old runs that no message names
  int orphans = 0;      // archives that no message names
  bool files = true;    // an archive file for every message
};

// The ids of the seed are UUIDs (the orphan sweep reads run ids from archive names; a claimed
// message's id is read back): run i and message i differ in one digit.
std::string seed_uuid(int i, char kind) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-%c000-%012d", kind, i);
  return buf;
}
std::string run_id(int i) { return seed_uuid(i, '8'); }

// Creates the outbox (schema and migrations through the store) and opens it for seeding with
// plain SQL, with the functions run_uuid(i) and msg_uuid(i).
sqlite3* open_for_seeding(const std::string& dir) {
  fsys::create_directories(dir + "/spool/.tmp");
  {
    auto repo = outbox::SqliteOutboxRepo::open(dir + "/state.db");
    if (!repo) die("open: " + repo.error().to_string());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/state.db").c_str(), &db) != SQLITE_OK) die("open for seeding");
  for (const char* name : {"run_uuid", "msg_uuid"})
    sqlite3_create_function(
        db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, const_cast<char*>(name),
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
          const bool run = std::strcmp(static_cast<const char*>(sqlite3_user_data(ctx)), "run_uuid") == 0;
          const std::string id = seed_uuid(sqlite3_value_int(v[0]), run ? '8' : '9');
          sqlite3_result_text(ctx, id.c_str(), -1, SQLITE_TRANSIENT);
        },
        nullptr, nullptr);
  return db;
}

std::string counter_upto(int n) {
  return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(n) + ") ";
}

// Fills the outbox with plain SQL.
void seed(const std::string& dir, const Seed& s) {
  const int64_t now = now_unix_secs();
  sqlite3* db = open_for_seeding(dir);
  const int messages = s.pending + s.acked + s.dead;
  const std::string upto = counter_upto(messages + s.lone_runs);
  const std::string spool = dir + "/spool/";
  exec(db, "BEGIN");
  // Runs: those of the Pending messages are recent; the others (of the Acked and dead messages,
  // which the pass deletes, and the lone ones) a year old.
  exec(db, upto + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, "
                  "tarball_path, created_at) SELECT run_uuid(i), 'h', 'Master', 0, 0, 'Enqueued', '" + spool +
               "' || run_uuid(i) || '.tar.gz', CASE WHEN i > " + std::to_string(s.pending) + " THEN " +
               std::to_string(now - 365 * kDay) + " ELSE " + std::to_string(now - kDay) + " END FROM c");
  // Messages: Pending first (oldest first by number), then Acked, then expired dead letters.
  const int a0 = s.pending, d0 = s.pending + s.acked;
  exec(db, upto + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                  "idempotency_key, status, next_attempt_at, created_at, acked_at, dead_lettered_at, "
                  "dead_letter_reason, retain_until) SELECT msg_uuid(i), run_uuid(i), '" + spool +
               "' || run_uuid(i) || '.tar.gz', '" + std::string(64, 'a') + "', " + std::to_string(kPayloadSize) +
               ", run_uuid(i), CASE WHEN i <= " + std::to_string(a0) + " THEN 'Pending' WHEN i <= " +
               std::to_string(d0) + " THEN 'Acked' ELSE 'DeadLetter' END, " + std::to_string(now - kDay) + " + i, " +
               std::to_string(now - kDay) + " + i, CASE WHEN i > " + std::to_string(a0) + " AND i <= " +
               std::to_string(d0) + " THEN " + std::to_string(now) + " END, CASE WHEN i > " + std::to_string(d0) +
               " THEN " + std::to_string(now - 100 * kDay) + " END, CASE WHEN i > " + std::to_string(d0) +
               " THEN 'max_attempts' END, CASE WHEN i > " + std::to_string(d0) + " THEN " +
               std::to_string(now - 10 * kDay) + " END FROM c WHERE i <= " + std::to_string(messages));
  exec(db, "COMMIT");
  sqlite3_close(db);
  const int64_t old = now - 2 * kDay;
  if (s.files)
    for (int i = 1; i <= messages; ++i) touch_old(spool + run_id(i) + ".tar.gz", old);
  for (int i = 1; i <= s.orphans; ++i) touch_old(spool + run_id(10'000'000 + i) + ".tar.gz", old);
}

// ---- children ----

// Prints "enqueue/s usage_ms cycles/s open_ms check_ms": the opening of the outbox (what a start
// does, the quick check of the database included) and that check alone, timed first.
int cycle_child(int n) {
  const std::string dir = make_dir("cycle");
  seed(dir, Seed{.pending = n});
  auto t_check = Clock::now();
  if (!outbox::check_existing_database(outbox::ConnectionSettings{dir + "/state.db"}, outbox::embedded_migrations()))
    die("check failed");
  const double check_ms = since(t_check) * 1000;
  auto t_open = Clock::now();
  auto repo = outbox::SqliteOutboxRepo::open(dir + "/state.db").value();
  const double open_ms = since(t_open) * 1000;

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    if (!repo->usage()) die("usage failed");
    ms.push_back(since(t0) * 1000);
  }
  std::sort(ms.begin(), ms.end());

  constexpr int kEnqueues = 1000;
  auto t0 = Clock::now();
  for (int i = 0; i < kEnqueues; ++i) {
    outbox::NewRun run = bench_run(dir + "/spool/new.tar.gz", kPayloadSize);
    outbox::NewMessage msg{run.id, *run.tarball_path, *run.tarball_sha256, kPayloadSize, run.id.to_string()};
    if (!repo->insert_run_and_message(run, msg)) die("enqueue failed");
  }
  const double enqueue_rate = kEnqueues / since(t0);

  // At most half the backlog, so that it stays near its size.
  const int max_cycles = std::min(3000, n / 2);
  int cycles = 0;
  t0 = Clock::now();
  while (cycles < max_cycles && since(t0) < 3.0) {
    auto row = repo->claim("bench", Duration::from_secs(1800));
    if (!row || !*row) die("claim failed");
    if (!repo->ack((**row).id, "bench", uint64_t{7})) die("ack failed");
    ++cycles;
  }
  const double cycle_rate = cycles / since(t0);
  std::printf("%.1f %.3f %.1f %.1f %.1f\n", enqueue_rate, ms[ms.size() / 2], cycle_rate, open_ms, check_ms);
  fsys::remove_all(dir);
  return 0;
}

// One whole vacuum pass over the outbox in `dir` with this quota and a run retention of 90 days;
// its seconds.
double timed_pass(const std::shared_ptr<outbox::SqliteOutboxRepo>& repo, const std::string& dir, uint64_t quota) {
  daemon::VacuumSettings settings;
  settings.spool_dir = dir + "/spool/";
  settings.spool_tmp_dir = dir + "/spool/.tmp";
  settings.interval = Duration::from_secs(60);
  settings.runs_retention = Duration::from_secs(90 * kDay);
  settings.disk_quota_bytes = quota;
  metrics::NoopMetrics sink;
  boost::asio::io_context io;
  const outbox::AsyncOutbox store(repo);
  bool ok = false;
  const auto t0 = Clock::now();
  boost::asio::co_spawn(io, daemon::vacuum_pass(settings, store, sink),
                        [&](std::exception_ptr e, Status st) { ok = !e && st; });
  io.run();
  const double secs = since(t0);
  if (!ok) die("vacuum pass failed");
  return secs;
}

// Prints the pass's seconds. `evict_only`: the outbox of the service scenario (N Pending reports
// with their archives, the quota at half their bytes).
int vacuum_child(int n, bool evict_only) {
  const std::string dir = make_dir("vacuum");
  const Seed s = evict_only ? Seed{.pending = n}
                            : Seed{.pending = n / 2, .acked = n / 4, .dead = n / 4, .lone_runs = n / 4, .orphans = n / 10};
  seed(dir, s);
  auto repo = outbox::SqliteOutboxRepo::open(dir + "/state.db").value();
  const double secs = timed_pass(repo, dir, static_cast<uint64_t>(s.pending) * kPayloadSize / 2);
  // The pass did what it should: the quota evicted a quarter, the rest is gone.
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/state.db").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT (SELECT COUNT(*) FROM outbox_messages WHERE status = 'Pending'), "
                     "(SELECT COUNT(*) FROM outbox_messages WHERE status = 'DeadLetter'), "
                     "(SELECT COUNT(*) FROM outbox_messages), (SELECT COUNT(*) FROM ferrowick_runs)",
                     -1, &st, nullptr);
  sqlite3_step(st);
  const int64_t pending = sqlite3_column_int64(st, 0), dead = sqlite3_column_int64(st, 1),
                total = sqlite3_column_int64(st, 2), runs = sqlite3_column_int64(st, 3);
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (pending != s.pending - s.pending / 2 || dead != s.pending / 2 || total != s.pending || runs != s.pending)
    die("unexpected outbox after the pass: pending " + std::to_string(pending) + " dead " + std::to_string(dead) +
        " rows " + std::to_string(total) + " runs " + std::to_string(runs));
  std::printf("%.3f\n", secs);
  fsys::remove_all(dir);
  return 0;
}

// One whole vacuum pass with this quota while another thread asks the store `ask` without pause
// (by default `usage`, what `status` asks). Returns "pass_s longest_statement_ms longest_ask_ms
// ask_median_ms" and names the longest statement on standard error.
std::string measured_pass(const std::shared_ptr<outbox::SqliteOutboxRepo>& repo, const std::string& dir,
                          uint64_t quota, const char* what, std::function<bool()> ask = {}) {
  if (!ask) ask = [&repo] { return static_cast<bool>(repo->usage()); };
  // The longest statement the store runs on its connection.
  struct Longest {
    std::mutex mu;
    int64_t ns = 0;
    std::string sql;
  } longest;
  {
    auto lease = repo->pool().acquire();
    if (!lease) die("acquire");
    sqlite3_trace_v2(
        lease->conn().handle(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* stmt, void* ns) -> int {
          auto* l = static_cast<Longest*>(ctx);
          const int64_t took = *static_cast<int64_t*>(ns);
          std::lock_guard lock(l->mu);
          if (took > l->ns) {
            l->ns = took;
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            l->sql = sql ? sql : "";
          }
          return 0;
        },
        &longest);
  }

  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread asker([&] {
    while (!done) {
      const auto a = Clock::now();
      if (!ask()) die(std::string(what) + ": the store call asked during the pass failed");
      waits.push_back(since(a) * 1000);
    }
  });
  const double secs = timed_pass(repo, dir, quota);
  done = true;
  asker.join();
  {
    auto lease = repo->pool().acquire();
    if (!lease) die("acquire");
    sqlite3_trace_v2(lease->conn().handle(), 0, nullptr, nullptr);
  }
  std::sort(waits.begin(), waits.end());
  std::fprintf(stderr, "%s: longest statement %.1f ms: %s\n", what, longest.ns / 1e6, longest.sql.c_str());
  char out[128];
  std::snprintf(out, sizeof out, "%.3f %.3f %.3f %.3f", secs, longest.ns / 1e6, waits.empty() ? 0.0 : waits.back(),
                waits.empty() ? 0.0 : waits[waits.size() / 2]);
  return out;
}

// The dead-letter backlog (see the top) in `dir`, with the archives, and the store opened on it.
std::shared_ptr<outbox::SqliteOutboxRepo> seed_dead_backlog(const std::string& dir, int n) {
  const int64_t now = now_unix_secs();
  const int64_t dead_at = now - 10 * kDay;
  sqlite3* db = open_for_seeding(dir);
  const std::string spool = dir + "/spool/";
  exec(db, "BEGIN");
  exec(db, counter_upto(n) + "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, "
                             "status, tarball_path, created_at) SELECT run_uuid(i), 'h', 'Master', 0, 0, 'Enqueued', '" +
               spool + "' || run_uuid(i) || '.tar.gz', " + std::to_string(dead_at - 2 * kDay) + " + i FROM c");
  exec(db, counter_upto(n) + "INSERT INTO outbox_messages (id, run_id, payload_path, payload_sha256, payload_size, "
                             "idempotency_key, status, attempts, next_attempt_at, created_at, dead_lettered_at, "
                             "dead_letter_reason, retain_until, last_error) SELECT msg_uuid(i), run_uuid(i), '" +
               spool + "' || run_uuid(i) || '.tar.gz', '" + std::string(64, 'a') + "', " +
               std::to_string(kPayloadSize) + ", run_uuid(i), 'DeadLetter', 24, " + std::to_string(dead_at - 2 * kDay) +
               " + i, " + std::to_string(dead_at - 2 * kDay) + " + i, " + std::to_string(dead_at) + " + i / 100, " +
               "'max_attempts', " + std::to_string(dead_at + outbox::kDeadLetterRetentionSecs) +
               " + i / 100, printf('%.8192c', 'e') FROM c");
  exec(db, "COMMIT");
  sqlite3_close(db);
  for (int i = 1; i <= n; ++i) touch_old(spool + run_id(i) + ".tar.gz", now - 2 * kDay);
  return outbox::SqliteOutboxRepo::open(dir + "/state.db").value();
}

// The dead-letter backlog (see the top). Prints "pass_s longest_statement_ms longest_usage_ms
// usage_median_ms".
int dead_backlog_child(int n) {
  const std::string dir = make_dir("dead");
  auto repo = seed_dead_backlog(dir, n);
  const std::string figures = measured_pass(repo, dir, static_cast<uint64_t>(n) * kPayloadSize / 2, "dead");
  // Nothing in the backlog was due: every dead letter is still there.
  auto usage = repo->usage();
  if (!usage || usage->dead_letter_count != static_cast<uint64_t>(n)) die("the pass deleted dead letters not due");
  std::printf("%s\n", figures.c_str());
  fsys::remove_all(dir);
  return 0;
}

// `dl list --limit 5` over the dead-letter backlog (see the top). Prints "first_page_ms
// middle_page_ms longest_during_pass_ms median_during_pass_ms".
int dl_list_child(int n) {
  const std::string dir = make_dir("dl-list");
  auto repo = seed_dead_backlog(dir, n);
  outbox::DlListFilter first;
  first.limit = 5;
  outbox::DlListFilter middle = first;
  middle.after_id = *Uuid::parse(seed_uuid(n / 2, '9'));
  auto list = [&repo](const outbox::DlListFilter& f) {
    auto rows = repo->dl_list(f);
    return rows && rows->size() == f.limit;
  };
  auto median_ms = [&](const outbox::DlListFilter& f) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      if (!list(f)) die("dl list failed or gave a short page");
      ms.push_back(since(t0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double first_ms = median_ms(first), middle_ms = median_ms(middle);
  const std::string pass = measured_pass(repo, dir, static_cast<uint64_t>(n) * kPayloadSize / 2, "dl list",
                                         [&] { return list(first); });
  const std::vector<double> figures = [&] {
    std::vector<double> v;
    std::istringstream in(pass);
    double x;
    while (in >> x) v.push_back(x);
    return v;
  }();
  if (figures.size() != 4) die("no figures from the pass");
  std::printf("%.3f %.3f %.3f %.3f\n", first_ms, middle_ms, figures[2], figures[3]);
  fsys::remove_all(dir);
  return 0;
}

// N Pending reports, the quota at half their bytes (see the top). Prints what the dead-letter
// backlog prints.
int evict_backlog_child(int n) {
  const std::string dir = make_dir("evict");
  seed(dir, Seed{.pending = n});
  auto repo = outbox::SqliteOutboxRepo::open(dir + "/state.db").value();
  const std::string figures = measured_pass(repo, dir, static_cast<uint64_t>(n) * kPayloadSize / 2, "evict");
  auto usage = repo->usage();
  if (!usage || usage->pending_count != static_cast<uint64_t>(n - n / 2) ||
      usage->dead_letter_count != static_cast<uint64_t>(n / 2))
    die("the pass did not evict half the reports");
  std::printf("%s\n", figures.c_str());
  fsys::remove_all(dir);
  return 0;
}


// ---- the parent ----

struct ChildRun {
  std::string out;
  double seconds = 0;
  long max_rss_kib = 0;
  bool ok = false;
  bool timed_out = false;
};

// Runs `argv`, its output into a pipe, for at most `limit` seconds.
ChildRun run_child(const std::vector<std::string>& argv, double limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::atomic<bool> done{false};
  ChildRun r;
  std::thread killer([&] {
    while (!done && since(t0) < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
    }
  });
  char buf[256];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  done = true;
  killer.join();
  r.seconds = since(t0);
  r.max_rss_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  std::istringstream in(s);
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// The median of each figure over the runs (the largest peak memory); the first failed or stopped
// run stands for all.
ChildRun median_run(const std::vector<ChildRun>& runs) {
  for (const auto& r : runs)
    if (!r.ok || r.timed_out) return r;
  ChildRun out = runs.front();
  std::vector<std::vector<double>> figures;
  for (const auto& r : runs) {
    figures.push_back(numbers(r.out));
    out.max_rss_kib = std::max(out.max_rss_kib, r.max_rss_kib);
  }
  std::string text;
  for (size_t i = 0; i < figures.front().size(); ++i) {
    std::vector<double> v;
    for (const auto& f : figures)
      if (f.size() > i) v.push_back(f[i]);
    std::sort(v.begin(), v.end());
    text += std::to_string(v[v.size() / 2]) + " ";
  }
  out.out = text;
  return out;
}

std::string cell(const ChildRun& r, size_t i, const char* fmt, double limit) {
  if (r.timed_out) return "> " + std::to_string(static_cast<int>(limit)) + " s";
  const auto v = numbers(r.out);
  if (!r.ok || v.size() <= i) return "failed";
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v[i]);
  return buf;
}

std::string ratio(const ChildRun& before, const ChildRun& after, size_t i, bool higher_is_better) {
  const auto b = numbers(before.out), a = numbers(after.out);
  if (before.timed_out || after.timed_out || !before.ok || !after.ok || b.size() <= i || a.size() <= i || b[i] <= 0 ||
      a[i] <= 0)
    return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", higher_is_better ? a[i] / b[i] : b[i] / a[i]);
  return buf;
}

std::string rss_cell(const ChildRun& r) {
  if (r.max_rss_kib <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", r.max_rss_kib / 1024.0);
  return buf;
}

// ---- the service scenario ----

struct Scenario {
  double pass_s = -1;             // until the eviction is done, from the start; -1: not within the limit
  double max_status_ms = 0;       // the slowest answer to `status` during the pass
  int answers = 0;
  double first_answer_s = -1;     // the first answer, from the start
  double sigterm_stop_s = -1;     // from SIGTERM to the end of the process
  int sigterm_status = -1;
};

// The outbox of the scenario, made by the build of this program that goes with the service (its
// schema is that build's).
int scenario_seed_child(int n, const std::string& dir) {
  seed(dir, Seed{.pending = n});
  return 0;
}

Scenario run_scenario(const std::string& binary, const std::string& seeder, int n, double limit) {
  Scenario out;
  const std::string dir = make_dir("scenario");
  if (!run_child({seeder, "--child", "scenario-seed", std::to_string(n), dir}, limit).ok) die("seeding failed");
  fsys::copy_file(dir + "/state.db", dir + "/pristine.db");
  const std::string socket = dir + "/control.sock";
  const std::string cfg = dir + "/config.toml";
  fsys::create_directories(dir + "/scripts");
  std::ofstream(cfg) << "[builder]\npreliminary_dir = \"" << dir << "/work/prelim\"\nfinal_dir = \"" << dir
                     << "/work/final\"\n[outbox]\nspool_dir = \"" << dir << "/spool/\"\ndisk_quota_bytes = "
                     << static_cast<uint64_t>(n) * kPayloadSize / 2 << "\n[plugins]\nscripts_dir = \"" << dir
                     << "/scripts\"\n[sender]\nkind = \"disabled\"\n[operator]\nsocket_path = \"" << socket
                     << "\"\n[metrics]\nenabled = false\n[logging]\nformat = \"json\"\nlevel = \"warn\"\n";
  const std::vector<std::string> args{binary, "--config", cfg, "run"};
  const std::vector<std::string> env{"PATH=/usr/bin:/bin", "QOZ_TICK_INTERVAL_SECS=86400",
                                     "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  const control::Request status{control::StatusArgs{}};

  // 1. Status without pause while the first pass evicts.
  {
    const auto t0 = Clock::now();
    pid_t pid = bench::spawn_service(args, env, dir + "/service.log");
    std::atomic<bool> stop{false};
    std::thread asker([&] {
      while (!stop) {
        const auto a = Clock::now();
        auto r = control::operator_call(socket, status);
        const double ms = since(a) * 1000;
        // Also a call that failed: one that waited for the store until the service was stopped.
        out.max_status_ms = std::max(out.max_status_ms, ms);
        if (!r) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // not listening yet
          continue;
        }
        if (out.first_answer_s < 0) out.first_answer_s = since(t0);
        ++out.answers;
        const auto* s = std::get_if<control::StatusResult>(&*r);
        if (s && s->outbox.pending_count <= static_cast<uint64_t>(n - n / 2)) {
          out.pass_s = since(t0);
          return;
        }
      }
    });
    while (out.pass_s < 0 && since(t0) < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    if (out.pass_s < 0) {
      ::kill(pid, SIGKILL);  // an exchange waiting for the store ends with the service
      int st;
      ::waitpid(pid, &st, 0);
      pid = -1;
    }
    asker.join();
    bench::stop_service(pid);
  }

  // 2. SIGTERM in the middle of the same pass.
  fsys::copy_file(dir + "/pristine.db", dir + "/state.db", fsys::copy_options::overwrite_existing);
  fsys::remove(dir + "/state.db-wal");
  fsys::remove(dir + "/state.db-shm");
  {
    pid_t pid = bench::spawn_service(args, env, dir + "/service.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto t0 = Clock::now();
    ::kill(pid, SIGTERM);
    std::atomic<bool> ended{false};
    int st = 0;
    std::thread waiter([&] {
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      ended = true;
    });
    while (!ended && since(t0) < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended) {
      out.sigterm_stop_s = since(t0);
      out.sigterm_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
      ::kill(pid, SIGKILL);
    }
    waiter.join();
  }
  fsys::remove_all(dir);
  return out;
}

void print_scenario(const char* name, const Scenario& s, double limit) {
  char pass[32], stop[32];
  if (s.pass_s < 0) std::snprintf(pass, sizeof pass, "> %.0f", limit);
  else std::snprintf(pass, sizeof pass, "%.2f", s.pass_s);
  if (s.sigterm_stop_s < 0) std::snprintf(stop, sizeof stop, "> %.0f", limit);
  else std::snprintf(stop, sizeof stop, "%.2f (exit %d)", s.sigterm_stop_s, s.sigterm_status);
  char first[32];
  if (s.first_answer_s < 0) std::snprintf(first, sizeof first, "none");
  else std::snprintf(first, sizeof first, "%.2f", s.first_answer_s);
  std::printf("| %-8s | %12s | %9d | %12s | %19.1f | %22s |\n", name, pass, s.answers, first, s.max_status_ms, stop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const int n = std::atoi(argv[3]);
    if (std::strcmp(argv[2], "cycle") == 0) return cycle_child(n);
    if (std::strcmp(argv[2], "vacuum") == 0) return vacuum_child(n, false);
    if (std::strcmp(argv[2], "vacuum-evict") == 0) return vacuum_child(n, true);
    if (std::strcmp(argv[2], "dead") == 0) return dead_backlog_child(n);
    if (std::strcmp(argv[2], "dl-list") == 0) return dl_list_child(n);
    if (std::strcmp(argv[2], "evict") == 0) return evict_backlog_child(n);
    if (std::strcmp(argv[2], "scenario-seed") == 0 && argc == 5) return scenario_seed_child(n, argv[4]);
    return 2;
  }
  std::string self = fsys::canonical("/proc/self/exe").string(), baseline, scenario, scenario_baseline;
  std::vector<int> sizes{1000, 10000, 100000}, dead_sizes{60000}, evict_sizes{60000};
  double limit = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--baseline") baseline = value();
    else if (a == "--limit") limit = std::atof(value().c_str());
    else if (a == "--scenario") scenario = value();
    else if (a == "--scenario-baseline") scenario_baseline = value();
    else if (a == "--sizes" || a == "--dead-sizes" || a == "--evict-sizes") {
      std::vector<int>& into = a == "--sizes" ? sizes : a == "--dead-sizes" ? dead_sizes : evict_sizes;
      into.clear();
      std::stringstream in(value());
      std::string part;
      while (std::getline(in, part, ',')) into.push_back(std::atoi(part.c_str()));
    } else {
      die("unknown argument " + a);
    }
  }
  std::printf("directory: %s\n\n", bench_base().c_str());

  struct Row {
    int n;
    ChildRun cycle_before, cycle_after, vacuum_before, vacuum_after;
  };
  std::vector<Row> rows;
  for (int n : sizes) {
    Row r{n, {}, {}, {}, {}};
    const std::string size = std::to_string(n);
    // The two builds take turns, so that the machine's load weighs on both alike.
    // Three runs of the cycle child each (they are short), the median taken per figure.
    std::vector<ChildRun> before, after;
    for (int rep = 0; rep < 3; ++rep) {
      if (!baseline.empty()) before.push_back(run_child({baseline, "--child", "cycle", size}, limit));
      after.push_back(run_child({self, "--child", "cycle", size}, limit));
    }
    if (!baseline.empty()) r.cycle_before = median_run(before);
    r.cycle_after = median_run(after);
    if (!baseline.empty()) r.vacuum_before = run_child({baseline, "--child", "vacuum", size}, limit);
    r.vacuum_after = run_child({self, "--child", "vacuum", size}, limit);
    rows.push_back(r);
    std::fprintf(stderr, "size %d done\n", n);
  }

  const bool both = !baseline.empty();
  if (!rows.empty()) {
    std::printf("| measure | rows | %s%safter | %s\n", both ? "before | " : "", "", both ? "ratio |" : "");
    std::printf("|---|---:|%s---:|%s\n", both ? "---:|" : "", both ? "---:|" : "");
  }
  auto line = [&](const char* name, const Row& r, bool vacuum, size_t i, const char* fmt, bool higher_better) {
    const ChildRun& b = vacuum ? r.vacuum_before : r.cycle_before;
    const ChildRun& a = vacuum ? r.vacuum_after : r.cycle_after;
    if (both)
      std::printf("| %s | %d | %s | %s | %s |\n", name, r.n, cell(b, i, fmt, limit).c_str(),
                  cell(a, i, fmt, limit).c_str(), ratio(b, a, i, higher_better).c_str());
    else
      std::printf("| %s | %d | %s |\n", name, r.n, cell(a, i, fmt, limit).c_str());
  };
  for (const Row& r : rows) line("claim->ack cycles/s", r, false, 2, "%.0f", true);
  for (const Row& r : rows) line("enqueues/s", r, false, 0, "%.0f", true);
  for (const Row& r : rows) line("status (usage) ms, median", r, false, 1, "%.2f", false);
  for (const Row& r : rows) line("opening at start ms", r, false, 3, "%.1f", false);
  for (const Row& r : rows) line("quick check at start ms", r, false, 4, "%.1f", false);
  for (const Row& r : rows) line("full vacuum pass s", r, true, 0, "%.2f", false);
  auto rss_line = [&](const char* name, const Row& r, bool vacuum) {
    const ChildRun& b = vacuum ? r.vacuum_before : r.cycle_before;
    const ChildRun& a = vacuum ? r.vacuum_after : r.cycle_after;
    if (both) std::printf("| %s | %d | %s | %s | |\n", name, r.n, rss_cell(b).c_str(), rss_cell(a).c_str());
    else std::printf("| %s | %d | %s |\n", name, r.n, rss_cell(a).c_str());
  };
  for (const Row& r : rows) rss_line("peak RSS MiB, cycle child", r, false);
  for (const Row& r : rows) rss_line("peak RSS MiB, vacuum child", r, true);
  // The drain at 100 000 against 1 000.
  if (rows.size() > 1) {
    const Row& big = rows.back();
    const auto small = numbers(rows.front().cycle_after.out), large = numbers(big.cycle_after.out);
    if (small.size() > 2 && large.size() > 2 && small[2] > 0)
      std::printf("\ndrain rate at %d rows / at %d rows: %.2f (goal >= 0.8)\n", big.n, rows.front().n,
                  large[2] / small[2]);
  }

  // The dead-letter backlog and the eviction backlog, the two builds alternately.
  auto measured_table = [&](const std::vector<int>& table_sizes, const char* child, const char* title,
                            const char* rows_name) {
    if (table_sizes.empty()) return;
    std::printf("\n%s:\n\n", title);
    std::printf("| measure | %s | %s%safter | %s\n", rows_name, both ? "before | " : "", "", both ? "ratio |" : "");
    std::printf("|---|---:|%s---:|%s\n", both ? "---:|" : "", both ? "---:|" : "");
    for (int n : table_sizes) {
      const std::string size = std::to_string(n);
      // Three runs each, alternately, the median of each figure: a loaded machine stalls a
      // thread now and then, which a longest time would otherwise show.
      Row r{n, {}, {}, {}, {}};
      std::vector<ChildRun> before, after;
      for (int rep = 0; rep < 3; ++rep) {
        if (both) before.push_back(run_child({baseline, "--child", child, size}, limit));
        after.push_back(run_child({self, "--child", child, size}, limit));
      }
      if (both) r.vacuum_before = median_run(before);
      r.vacuum_after = median_run(after);
      line("longest statement ms", r, true, 1, "%.1f", false);
      line("longest `usage` wait ms", r, true, 2, "%.1f", false);
      line("`usage` ms, median", r, true, 3, "%.1f", false);
      line("whole pass s", r, true, 0, "%.2f", false);
      rss_line("peak RSS MiB", r, true);
    }
  };
  measured_table(dead_sizes, "dead",
                 "dead letters none due (8 KiB last errors), quota exceeded, one vacuum pass, `usage` asked without "
                 "pause meanwhile",
                 "dead letters");
  // `dl list` over the dead-letter backlog, the two builds alternately.
  if (!dead_sizes.empty()) {
    std::printf("\n`dl list --limit 5` over dead letters with 8 KiB last errors, idle and during a vacuum pass:\n\n");
    std::printf("| measure | dead letters | %s%safter | %s\n", both ? "before | " : "", "", both ? "ratio |" : "");
    std::printf("|---|---:|%s---:|%s\n", both ? "---:|" : "", both ? "---:|" : "");
    for (int n : dead_sizes) {
      const std::string size = std::to_string(n);
      Row r{n, {}, {}, {}, {}};
      std::vector<ChildRun> before, after;
      for (int rep = 0; rep < 3; ++rep) {
        if (both) before.push_back(run_child({baseline, "--child", "dl-list", size}, limit));
        after.push_back(run_child({self, "--child", "dl-list", size}, limit));
      }
      if (both) r.vacuum_before = median_run(before);
      r.vacuum_after = median_run(after);
      line("first page ms, median", r, true, 0, "%.2f", false);
      line("page from the middle ms, median", r, true, 1, "%.2f", false);
      line("longest during a vacuum pass ms", r, true, 2, "%.1f", false);
      line("median during a vacuum pass ms", r, true, 3, "%.2f", false);
    }
  }
  measured_table(evict_sizes, "evict",
                 "Pending reports, quota at half their bytes (the pass evicts half), one vacuum pass, `usage` asked "
                 "without pause meanwhile",
                 "reports");

  if (!scenario.empty()) {
    constexpr int kScenarioRows = 100000;
    std::printf("\nservice with %d Pending reports, quota at half their bytes (the first pass evicts %d):\n\n",
                kScenarioRows, kScenarioRows / 2);
    std::printf("| build    | eviction done s | status answers | first answer s | slowest status ms | SIGTERM to exit s |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    if (!scenario_baseline.empty()) {
      if (baseline.empty()) die("--scenario-baseline needs --baseline: that build makes its outbox");
      print_scenario("before", run_scenario(scenario_baseline, baseline, kScenarioRows, limit), limit);
    }
    print_scenario("after", run_scenario(scenario, self, kScenarioRows, limit), limit);
    // The same pass in this process, timed from its start to its end (the orphan sweep over the
    // 100 000 archives included), which the service does not show.
    const ChildRun pass = run_child({self, "--child", "vacuum-evict", std::to_string(kScenarioRows)}, limit);
    std::printf("\nthat whole pass (this build, in process): %s s, peak RSS %s MiB\n",
                cell(pass, 0, "%.2f", limit).c_str(), rss_cell(pass).c_str());
  }
  return 0;
}
