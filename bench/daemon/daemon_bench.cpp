// The daemon beside prometheus-node-exporter on the same machine, in the same run:
//   (a) resident memory and processor time of both while idle for a minute;
//   (b) time from start to ready (ferrowick's "ready" event; for both, the first accepted
//       connection on the metrics port);
//   (c) /metrics scrapes per second and p50/p99 latency with 32 concurrent clients, a new
//       connection per scrape, on loopback.
//
//   bench_daemon [NODE_EXPORTER [IDLE_SECS [SCRAPE_SECS [CLIENTS]]]]
//       (default: /usr/bin/prometheus-node-exporter 60 10 32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"

namespace {

using fw::bench::spawn_service;
using fw::bench::stop_service;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_port(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One GET over a new connection; the response's size, or -1.
long scrape(uint16_t port, const char* path) {
  int fd = connect_port(port);
  if (fd < 0) return -1;
  std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  static thread_local std::vector<char> buf(1 << 16);
  long total = 0;
  for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), 0)) > 0;) total += n;
  close(fd);
  return total > 12 && std::memcmp(buf.data(), "HTTP/1.1 200", 12) == 0 ? total : (total > 0 ? total : -1);
}

bool wait_port(uint16_t port, double limit_s) {
  const auto t = Clock::now();
  while (secs_since(t) < limit_s) {
    int fd = connect_port(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

bool wait_text(const std::string& file, const std::string& text, double limit_s) {
  const auto t = Clock::now();
  while (secs_since(t) < limit_s) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

// A "Key:   123 kB" line of a /proc file of the process.
long proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}
long rss_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS"); }

// User plus system time of the process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close_paren = s.rfind(')');
  std::istringstream in(s.substr(close_paren + 2));
  std::string field;
  std::vector<std::string> v;
  while (in >> field) v.push_back(field);
  // Fields from the state (3rd) on: utime is the 14th field overall, stime the 15th.
  const double ticks = std::stod(v[11]) + std::stod(v[12]);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Load {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;
  long bytes = 0;
};

Load load(uint16_t port, int clients, double secs) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0}, bytes{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      while (Clock::now() < end) {
        const auto t = Clock::now();
        long n = scrape(port, "/metrics");
        if (n < 0) {
          ++errors;
          continue;
        }
        bytes = n;
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
    });
  for (auto& t : ts) t.join();
  const double took = secs_since(start);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Load r;
  r.errors = errors;
  r.bytes = bytes;
  if (!all.empty()) {
    r.rps = static_cast<double>(all.size()) / took;
    r.p50_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string node = argc > 1 ? argv[1] : "/usr/bin/prometheus-node-exporter";
  const int idle_secs = argc > 2 ? std::atoi(argv[2]) : 60;
  const double scrape_secs = argc > 3 ? std::atof(argv[3]) : 10;
  const int clients = argc > 4 ? std::atoi(argv[4]) : 32;
  if (access(node.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s is not there: install prometheus-node-exporter\n", node.c_str());
    return 1;
  }

  const stdfs::path dir = stdfs::temp_directory_path() / ("fw-bench-daemon-" + std::to_string(getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "scripts");
  const uint16_t fw_port = free_port();
  uint16_t ne_port = free_port();
  while (ne_port == fw_port) ne_port = free_port();
  const std::string cfg = (dir / "config.toml").string();
  {
    std::ofstream f(cfg);
    f << "[builder]\npreliminary_dir = \"" << (dir / "work/prelim").string() << "\"\nfinal_dir = \""
      << (dir / "work/final").string() << "\"\n[outbox]\nspool_dir = \"" << (dir / "spool").string() << "/\"\n"
      << "[plugins]\nscripts_dir = \"" << (dir / "scripts").string() << "\"\n[sender]\nkind = \"disabled\"\n"
      << "[operator]\nsocket_path = \"" << (dir / "control.sock").string() << "\"\n"
      << "[metrics]\nlisten_addr = \"127.0.0.1:" << fw_port << "\"\n[logging]\nformat = \"json\"\nlevel = \"info\"\n";
  }
  const std::vector<std::string> fw_args{FW_BINARY, "--config", cfg, "run"};
  const std::vector<std::string> fw_env{"PATH=/usr/bin:/bin", "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  const std::vector<std::string> ne_args{node, "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)};
  const std::vector<std::string> ne_env{"PATH=/usr/bin:/bin"};
  const std::string fw_err = (dir / "ferrowick.log").string(), ne_err = (dir / "node_exporter.log").string();

  // (b) start to ready, median of five starts each.
  std::vector<double> fw_ready, fw_port_up, ne_port_up;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    pid_t c = spawn_service(fw_args, fw_env, fw_err);
    if (!wait_text(fw_err, "\"message\":\"ready\"", 30)) {
      std::fprintf(stderr, "ferrowick did not become ready\n");
      return 1;
    }
    fw_ready.push_back(secs_since(t) * 1000);
    stop_service(c);
    t = Clock::now();
    c = spawn_service(fw_args, fw_env, fw_err);
    if (!wait_port(fw_port, 30)) return 1;
    fw_port_up.push_back(secs_since(t) * 1000);
    stop_service(c);
    t = Clock::now();
    pid_t n = spawn_service(ne_args, ne_env, ne_err);
    if (!wait_port(ne_port, 30)) {
      std::fprintf(stderr, "node_exporter did not listen\n");
      return 1;
    }
    ne_port_up.push_back(secs_since(t) * 1000);
    stop_service(n);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // (a) idle, both running side by side.
  pid_t fw = spawn_service(fw_args, fw_env, fw_err);
  pid_t ne = spawn_service(ne_args, ne_env, ne_err);
  if (!wait_text(fw_err, "\"message\":\"ready\"", 30) || !wait_port(ne_port, 30)) return 1;
  // One scrape each first: the exporters' resident sets as a monitored host has them.
  scrape(fw_port, "/metrics");
  scrape(ne_port, "/metrics");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double fw_cpu0 = cpu_ms(fw), ne_cpu0 = cpu_ms(ne);
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  const double fw_cpu = cpu_ms(fw) - fw_cpu0, ne_cpu = cpu_ms(ne) - ne_cpu0;
  const long fw_rss = rss_kb(fw), ne_rss = rss_kb(ne);
  // Private memory, and the resident set with shared library pages divided among their users.
  const long fw_anon = proc_kb(fw, "status", "RssAnon"), ne_anon = proc_kb(ne, "status", "RssAnon");
  const long fw_pss = proc_kb(fw, "smaps_rollup", "Pss"), ne_pss = proc_kb(ne, "smaps_rollup", "Pss");

  // (c) 32 clients scraping /metrics, one after the other.
  const Load fl = load(fw_port, clients, scrape_secs);
  const Load nl = load(ne_port, clients, scrape_secs);
  const long fw_rss_loaded = rss_kb(fw), ne_rss_loaded = rss_kb(ne);
  stop_service(fw);
  stop_service(ne);
  stdfs::remove_all(dir);

  std::printf("daemon beside prometheus-node-exporter (%s), same machine, same run\n", node.c_str());
  std::printf("%-44s %14s %16s %10s\n", "", "ferrowick", "node_exporter", "ratio");
  std::printf("%-44s %14ld %16ld %10.2f\n", "(a) idle resident memory, KiB", fw_rss, ne_rss,
              static_cast<double>(fw_rss) / static_cast<double>(ne_rss));
  std::printf("%-44s %14ld %16ld %10.2f\n", "(a) idle anonymous (private) memory, KiB", fw_anon, ne_anon,
              static_cast<double>(fw_anon) / static_cast<double>(ne_anon));
  std::printf("%-44s %14ld %16ld %10.2f\n", "(a) idle proportional set size, KiB", fw_pss, ne_pss,
              static_cast<double>(fw_pss) / static_cast<double>(ne_pss));
  std::printf("%-44s %14.0f %16.0f %10.2f\n", ("(a) processor time over " + std::to_string(idle_secs) + " s idle, ms").c_str(),
              fw_cpu, ne_cpu, ne_cpu > 0 ? fw_cpu / ne_cpu : 0.0);
  std::printf("%-44s %14.1f %16s %10s\n", "(b) start to \"ready\", ms (median of 5)", median(fw_ready), "-", "-");
  std::printf("%-44s %14.1f %16.1f %10.2f\n", "(b) start to metrics port accepting, ms", median(fw_port_up),
              median(ne_port_up), median(fw_port_up) / median(ne_port_up));
  std::printf("%-44s %14.0f %16.0f %10.2f\n", ("(c) /metrics scrapes/s, " + std::to_string(clients) + " clients").c_str(),
              fl.rps, nl.rps, nl.rps > 0 ? fl.rps / nl.rps : 0.0);
  std::printf("%-44s %14.2f %16.2f %10.2f\n", "(c) scrape latency p50, ms", fl.p50_ms, nl.p50_ms,
              nl.p50_ms > 0 ? fl.p50_ms / nl.p50_ms : 0.0);
  std::printf("%-44s %14.2f %16.2f %10.2f\n", "(c) scrape latency p99, ms", fl.p99_ms, nl.p99_ms,
              nl.p99_ms > 0 ? fl.p99_ms / nl.p99_ms : 0.0);
  std::printf("%-44s %14ld %16ld %10s\n", "(c) response size, bytes", fl.bytes, nl.bytes, "-");
  std::printf("%-44s %14ld %16ld %10s\n", "(c) failed scrapes", fl.errors, nl.errors, "-");
  std::printf("%-44s %14ld %16ld %10.2f\n", "(c) resident memory after the load, KiB", fw_rss_loaded, ne_rss_loaded,
              static_cast<double>(fw_rss_loaded) / static_cast<double>(ne_rss_loaded));
  return 0;
}
