// Control socket round trips over a SQLite outbox holding 200 dead letters and 10 pending
// reports, driven by the command-line client's blocking exchange, against two servers side by
// side: the server and service run in this process on a runtime of their own, and the built
// ferrowick binary running as the service (`run`, sender disabled, no tick during the run) with
// its vacuum and listeners beside the control socket.
//   BM_RoundTrip/verb:0/clients:N         `status`, in this process
//   BM_RoundTrip/verb:1/clients:N         `dl list` (a page of 50 rows), in this process
//   BM_RoundTripDaemon/verb:V/clients:N   the same against the running service
// Counters: round trips per second over all clients, latency percentiles of one exchange
// (connect, request, answer, decode), and failed exchanges.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "common/log.hpp"
#include "common/status_board.hpp"
#include "common/time.hpp"
#include "control/client.hpp"
#include "control/server.hpp"
#include "control/service_impl.hpp"
#include "outbox/sqlite_repo.hpp"

namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;

constexpr int kRuntimeThreads = 4;
constexpr int kDeadLetters = 200;
constexpr int kPending = 10;
constexpr int kCallsTotal = 3200;  // per benchmark iteration, spread over the clients

// Stores 200 dead letters and 10 pending reports, their archives (never read here) under `dir`.
void fill(fw::outbox::SqliteOutboxRepo& repo, const std::string& dir) {
  auto add = [&](int i) {
    const std::string payload = dir + "/payload-" + std::to_string(i) + ".tar.gz";
    fw::outbox::NewRun run;
    run.id = fw::Uuid::new_v7();
    run.host_uuid = fw::Uuid::new_v4();
    run.created_at = fw::now_unix_secs();
    run.tarball_path = payload;
    fw::outbox::NewMessage msg;
    msg.run_id = run.id;
    msg.payload_path = payload;
    msg.payload_size = 1000 + i;
    msg.idempotency_key = run.id.to_string();
    (void)repo.insert_run_and_message(run, msg).value();
  };
  for (int i = 0; i < kDeadLetters; ++i) {
    add(i);
    auto row = repo.claim("bench", fw::Duration::from_secs(60)).value();
    (void)repo.dead_letter(row->id, "bench", "max_attempts");
  }
  for (int i = 0; i < kPending; ++i) add(kDeadLetters + i);
}

// The server and service in this process, set up once for all benchmarks that use them.
class Daemon {
 public:
  Daemon() {
    char tmpl[] = "/tmp/fw-bench-operator-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/control.sock";

    // Audit events are part of every exchange: formatted and written, to /dev/null.
    fw::log::Options opts;
    opts.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)fw::log::init_logging(fw::log::Format::Json, fw::log::Level::Info, opts);

    auto repo = fw::outbox::SqliteOutboxRepo::open(dir_ + "/state.db").value();
    fill(*repo, dir_);
    auto service = std::make_shared<fw::control::OperatorServiceImpl>(
        dir_ + "/exports", fw::outbox::AsyncOutbox(repo), fw::HealthState(), std::make_shared<fw::StatusBoard>(),
        fw::Uuid::new_v4(), fw::now_unix_secs());

    work_.emplace(io_.get_executor());
    for (int i = 0; i < kRuntimeThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    std::promise<void> listening;
    fw::control::ServeOptions serve;
    serve.on_listening = [&listening] { listening.set_value(); };
    asio::co_spawn(asio::make_strand(io_), fw::control::operator_serve(socket_, service, token_, serve),
                   [this](std::exception_ptr, fw::Status) { ended_.set_value(); });
    listening.get_future().wait();
  }

  ~Daemon() {
    token_.cancel();
    ended_.get_future().wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fsys::remove_all(dir_);
  }

  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  fw::ShutdownToken token_;
  std::promise<void> ended_;
};

Daemon& daemon_side() {
  static Daemon d;
  return d;
}

// The built binary running as the service over an outbox filled the same way, set up once for
// all benchmarks that use it and stopped with SIGTERM at the end.
class RealDaemon {
 public:
  RealDaemon() {
    char tmpl[] = "/tmp/fw-bench-operator-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/control.sock";
    fsys::create_directories(dir_ + "/scripts");
    {
      auto repo = fw::outbox::SqliteOutboxRepo::open(dir_ + "/state.db").value();
      fill(*repo, dir_);
    }
    const std::string cfg = dir_ + "/config.toml";
    std::ofstream(cfg) << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\nfinal_dir = \"" << dir_
                       << "/work/final\"\n[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n[plugins]\nscripts_dir = \""
                       << dir_ << "/scripts\"\n[sender]\nkind = \"disabled\"\n[operator]\nsocket_path = \"" << socket_
                       << "\"\n[metrics]\nenabled = false\n[logging]\nformat = \"json\"\nlevel = \"info\"\n";

    // Its log (the audit events of every exchange among it) goes to /dev/null, as above.
    std::vector<std::string> args{FW_BINARY, "--config", cfg, "run"};
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "QOZ_TICK_INTERVAL_SECS=86400",
                                 "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
    pid_ = fw::bench::spawn_service(args, env, "/dev/null");
    // Ready once the socket answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fw::control::operator_call(socket_, fw::control::Request(fw::control::StatusArgs{}))) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the service did not answer on %s\n", socket_.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~RealDaemon() {
    fw::bench::stop_service(pid_);
    fsys::remove_all(dir_);
  }

  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

RealDaemon& real_daemon() {
  static RealDaemon d;
  return d;
}

void round_trips(benchmark::State& state, const std::string& socket) {
  const bool list = state.range(0) == 1;
  const int clients = static_cast<int>(state.range(1));
  const int per_client = kCallsTotal / clients;
  const fw::control::Request request =
      list ? fw::control::Request(fw::control::DlListArgs{50, std::nullopt}) : fw::control::Request(fw::control::StatusArgs{});

  std::vector<double> latencies_us;
  size_t failures = 0;
  double wall_s = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(static_cast<size_t>(clients));
    std::atomic<size_t> failed{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = per[static_cast<size_t>(c)];
        mine.reserve(static_cast<size_t>(per_client));
        for (int i = 0; i < per_client; ++i) {
          const auto s = std::chrono::steady_clock::now();
          if (!fw::control::operator_call(socket, request)) ++failed;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall_s += elapsed;
    state.SetIterationTime(elapsed);
    for (auto& v : per) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
    failures += failed.load();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) { return latencies_us[static_cast<size_t>(p * static_cast<double>(latencies_us.size() - 1))]; };
  state.counters["round_trips_per_s"] = static_cast<double>(latencies_us.size()) / wall_s;
  state.counters["p50_ms"] = pct(0.50) / 1000.0;
  state.counters["p99_ms"] = pct(0.99) / 1000.0;
  state.counters["max_ms"] = latencies_us.back() / 1000.0;
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_RoundTrip(benchmark::State& state) { round_trips(state, daemon_side().socket()); }
void BM_RoundTripDaemon(benchmark::State& state) { round_trips(state, real_daemon().socket()); }

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"verb", "clients"})
      ->Args({0, 1})
      ->Args({0, 16})
      ->Args({1, 1})
      ->Args({1, 16})
      ->Iterations(3)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_RoundTrip)->Apply(cases);
BENCHMARK(BM_RoundTripDaemon)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
