// Running many trivial plugins: the runner's wall time at a given parallelism against a bare
// pool of threads that only spawn and reap the same interpreter runs, and the service's own
// processor time per plugin.
//
//   bench_collect_plugins [COUNT [PARALLELISM [PYTHON]]]    (default: 64 8 /usr/bin/python3)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "collect/runner.hpp"

// Declared here so that posix_spawn hands this process's environment to each interpreter run.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system time of this process alone: RUSAGE_SELF leaves out reaped children, so the
// interpreter runs themselves are not counted.
double cpu_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Runs one script as `python script out_dir --time=0` and waits for it. Its exit status is not
// checked, and a failure to spawn ends the whole benchmark.
void run_direct(const std::string& python, const std::string& script, const std::string& out_dir) {
  std::string time_arg = "--time=0";
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>(out_dir.c_str()), time_arg.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int st = 0;
  // waitpid is retried while a signal interrupts it, so the child is always reaped before
  // returning.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

// Sorts a copy and takes the middle element; over the three rounds this is the second smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const size_t parallelism = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  const std::string python = argc > 3 ? argv[3] : "/usr/bin/python3";

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/fw-bench-plugins-XXXXXX";
  if (!mkdtemp(base.data())) return 1;
  const std::string scripts = base + "/scripts", prelim = base + "/prelim", fin = base + "/final";
  stdfs::create_directories(scripts);
  stdfs::create_directories(prelim);
  stdfs::create_directories(fin);
  std::vector<std::string> plugins;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Zero-padding to three digits keeps the names' text order equal to their index order up to
    // p999.
    std::snprintf(name, sizeof name, "p%03zu", i);
    std::string path = scripts + "/" + name + ".py";
    // Each script writes "{}" to <name>.json in the directory given as its first argument; the
    // extra --time=0 argument is not read.
    std::ofstream(path) << "import os, sys\nwith open(os.path.join(sys.argv[1], '" << name
                        << ".json'), 'w') as f:\n    f.write('{}')\n";
    stdfs::permissions(path, stdfs::perms(0755));
    plugins.push_back(path);
  }

  // The interpreter's own start-up, one run at a time.
  for (int i = 0; i < 3; ++i) run_direct(python, plugins[0], prelim);  // warm-up
  auto t0 = Clock::now();
  // Start-up is the mean wall time of 16 runs made one after another, cycling through the scripts.
  const int solo_runs = 16;
  for (int i = 0; i < solo_runs; ++i) run_direct(python, plugins[i % count], prelim);
  const double startup = since(t0) / solo_runs;

  fw::collect::RunnerSettings settings;
  settings.python_bin = python;
  // A timeout far above any trivial run, so no plugin is cut short.
  settings.per_script_timeout = fw::Duration::from_secs(600);

  std::vector<double> ours, bare, cpu;
  for (int round = 0; round < 3; ++round) {
    // A bare pool: `parallelism` threads that spawn and reap.
    std::atomic<size_t> next{0};
    auto b0 = Clock::now();
    std::vector<std::thread> pool;
    for (size_t t = 0; t < parallelism; ++t) {
      pool.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) run_direct(python, plugins[i], prelim);
      });
    }
    for (auto& t : pool) t.join();
    bare.push_back(since(b0));

    // The runner, on a runtime with one thread per core.
    boost::asio::io_context io;
    // Taken after the bare pool's threads have joined, so the difference covers only the runner's
    // round.
    const double c0 = cpu_self();
    auto r0 = Clock::now();
    auto fut = boost::asio::co_spawn(
        io, fw::collect::run_all_plugins(plugins, prelim, fin, settings, 0, parallelism, "bench"), boost::asio::use_future);
    std::vector<std::thread> workers;
    // The main thread's io.run() plus hardware_concurrency() - 1 workers gives one thread per
    // core; when hardware_concurrency() reports 0, only the main thread runs.
    for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : workers) t.join();
    // Read only after io.run() has returned, when the coroutine has finished and the future holds
    // its reports.
    auto reports = fut.get();
    ours.push_back(since(r0));
    cpu.push_back(cpu_self() - c0);
    size_t ok = std::count_if(reports.begin(), reports.end(),
                              [](const auto& r) { return r.status == fw::collect::PluginStatus::Ok; });
    // A round counts only when every plugin reports Ok; otherwise the benchmark stops.
    if (ok != count) {
      std::fprintf(stderr, "only %zu of %zu plugins succeeded\n", ok, count);
      return 1;
    }
  }

  const double w = median(ours), wb = median(bare), c = median(cpu);
  std::printf("plugins=%zu parallelism=%zu interpreter=%s\n", count, parallelism, python.c_str());
  std::printf("interpreter start-up, alone:            %8.2f ms\n", startup * 1e3);
  std::printf("runner wall time:                       %8.2f ms\n", w * 1e3);
  std::printf("bare spawn pool wall time:              %8.2f ms\n", wb * 1e3);
  // The runner's extra wall time spread over its slots: with w = 1.0 s, wb = 0.9 s, parallelism 8
  // and 64 plugins, it is 0.1 × 8 / 64 = 12.5 ms.
  std::printf("runner overhead per plugin (wall slot): %8.3f ms\n", (w - wb) * parallelism / count * 1e3);
  std::printf("service CPU per plugin:                 %8.3f ms\n", c / count * 1e3);
  stdfs::remove_all(base);
  return 0;
}
