// Exposition and scrape throughput.
//   BM_RenderPluginSeries    render time of a registry holding 200 plugins (400 plugin series)
//   BM_UpdateExistingSeries  record_plugin_run on an existing plugin (a counter and a gauge
//                            update), from 1 to 4 threads on one registry
//   BM_Scrape32Clients       GET /metrics over loopback from 32 concurrent clients:
//                            scrapes per second and latency percentiles (counters)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exporter.hpp"
#include "metrics/metrics.hpp"

namespace {

namespace asio = boost::asio;
using fw::metrics::Metrics;

// Every registry gets the same fixed id, so all benchmarks render the same output.
fw::Uuid bench_uuid() { return fw::Uuid::parse("0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b").value(); }

// Each call names a distinct plugin, plugin_0 upward, with a duration of 0.125 * i, for example i
// = 8 gives 1.0; 200 calls therefore create 200 plugins.
void fill_plugins(Metrics& m, int plugins) {
  for (int i = 0; i < plugins; ++i) {
    std::string name = "plugin_" + std::to_string(i);
    m.record_plugin_run(name, fw::metrics::PluginStatus::Ok, 0.125 * i);
  }
}

void BM_RenderPluginSeries(benchmark::State& state) {
  Metrics m(bench_uuid());
  fill_plugins(m, static_cast<int>(state.range(0)));
  // One enqueue counter is added so the rendered output also carries a series besides the plugin
  // ones.
  m.inc_enqueue(fw::metrics::EnqueueOutcome::Ok);
  std::string out;
  for (auto _ : state) {
    // out is reused across iterations; clearing it makes each encode start from an empty string.
    out.clear();
    m.encode(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Records the size of the last rendering as a counter next to the timing.
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderPluginSeries)->Arg(200)->Unit(benchmark::kMicrosecond);

// All benchmark threads update the same registry and series, as tasks of the daemon do.
Metrics& shared_registry() {
  // Function-local statics are initialized once even when several benchmark threads arrive
  // together, so every thread gets the same filled registry.
  static Metrics m(bench_uuid());
  // The comma expression runs fill_plugins exactly once, as the initializer of filled.
  static bool filled = (fill_plugins(m, 200), true);
  (void)filled;
  return m;
}

void BM_UpdateExistingSeries(benchmark::State& state) {
  Metrics& m = shared_registry();
  // plugin_117 lies within the 200 plugins filled earlier (0 to 199), so each call updates
  // existing series rather than creating new ones.
  for (auto _ : state) m.record_plugin_run("plugin_117", fw::metrics::PluginStatus::Ok, 1.5);
}
BENCHMARK(BM_UpdateExistingSeries)->ThreadRange(1, 4);

// A blocking GET /metrics on a fresh connection; returns false on any failure.
bool scrape(uint16_t port, std::string& buf) {
  // A new socket per call means each measured scrape includes connection setup.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  static const char kReq[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  // sizeof kReq - 1 leaves out the terminating NUL; MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE.
  ok = ok && ::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kReq - 1);
  buf.clear();
  char chunk[16384];
  // The response ends only when the server closes the connection (recv returns 0) or on an error.
  while (ok) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // buf.size() > 6 guards the tail compare; a scrape counts as good only with a 200 status line
  // and a body ending in "# EOF\n".
  return ok && buf.size() > 6 && buf.compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
         buf.compare(buf.size() - 6, 6, "# EOF\n") == 0;
}

void BM_Scrape32Clients(benchmark::State& state) {
  constexpr int kClients = 32;
  constexpr int kPerClient = 100;
  const int threads = static_cast<int>(state.range(0));

  asio::io_context io;
  // The work guard keeps io.run from returning on the runner threads before the exporter is
  // spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { io.run(); });

  auto metrics = std::make_shared<Metrics>(bench_uuid());
  fill_plugins(*metrics, 200);
  fw::ShutdownToken token;
  std::promise<uint16_t> bound;
  fw::metrics::ExporterOptions opts;
  // The listener binds port 0, and this callback hands the chosen port to the waiting get below.
  opts.on_listening = [&](uint16_t p) { bound.set_value(p); };
  std::promise<void> ended;
  asio::co_spawn(asio::make_strand(io),
                 fw::metrics::exporter_task(fw::SocketAddr::parse("127.0.0.1:0").value(), metrics,
                                            fw::HealthState(), token, opts),
                 [&](std::exception_ptr, fw::Status) { ended.set_value(); });
  // Blocks until the exporter is listening, so the first scrape cannot be refused.
  uint16_t port = bound.get_future().get();

  std::vector<double> latencies_us;
  size_t failures = 0;
  double wall_s = 0;
  for (auto _ : state) {
    // Each client thread writes only its own vector, so the latencies need no lock.
    std::vector<std::vector<double>> per(kClients);
    std::atomic<size_t> failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::string buf;
        per[c].reserve(kPerClient);
        for (int i = 0; i < kPerClient; ++i) {
          auto s = std::chrono::steady_clock::now();
          // A failed scrape is counted and still adds its latency.
          if (!scrape(port, buf)) ++failed;
          per[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& v : per) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
    failures += failed.load();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  // The index p * (n - 1) is truncated; with 3 iterations of 32 × 100 scrapes, n = 9600, so p50
  // reads index 4799 and p99 reads index 9503.
  auto pct = [&](double p) { return latencies_us[static_cast<size_t>(p * (latencies_us.size() - 1))]; };
  state.counters["scrapes_per_s"] = static_cast<double>(latencies_us.size()) / wall_s;
  state.counters["p50_ms"] = pct(0.50) / 1000.0;
  state.counters["p99_ms"] = pct(0.99) / 1000.0;
  state.counters["max_ms"] = latencies_us.back() / 1000.0;
  state.counters["failures"] = static_cast<double>(failures);

  // Teardown order: cancel the exporter, wait for its completion handler, drop the work guard,
  // stop the context, then join the runners.
  token.cancel();
  ended.get_future().wait();
  work.reset();
  io.stop();
  for (auto& t : runners) t.join();
}
// Argument: runtime threads serving the listener.
BENCHMARK(BM_Scrape32Clients)->Arg(2)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
