// The daemon beside prometheus-node-exporter on the same machine, in the same run, and beside an
// earlier build of itself when one is given (--baseline), so that a change is measured before and
// after under the same conditions:
//   (a) threads of the idle daemon, pinned to 2 and to 8 processors (taskset);
//   (b) resident and anonymous memory and processor time of each while idle;
//   (c) /metrics with 32 concurrent clients (wrk, a new connection per scrape for ferrowick, which
//       closes after each answer): scrapes per second, latency, and the processor time and
//       context switches per scrape, summed over the process's threads from /proc before and
//       after the load;
//   (d) `status` round trips over the control socket, one client and eight;
//   (e) claim -> send -> ack cycles per second through the daemon's sender loop with the
//       loopback transport, against the bare store calls (claim, digest check, ack) in one
//       thread on an outbox of the same size.
//
//   bench_daemon [--baseline BIN] [--node PATH] [--idle SECS] [--load SECS] [--clients N]
//       (default: no baseline, /usr/bin/prometheus-node-exporter, 30, 5, 32)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "child.hpp"
#include "common/sha.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "deliver/payload_check.hpp"
#include "outbox/sqlite_repo.hpp"

namespace {

using fw::bench::spawn_service;
using fw::bench::stop_service;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints the message with the program's prefix to standard error and exits with status 1; services
// already started and the temporary directory are left as they are.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_daemon: %s\n", what.c_str());
  std::exit(1);
}

// Elapsed seconds on the steady clock, so a change of the wall clock during a run does not distort
// any rate.
double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Binds a loopback socket to port 0, which lets the kernel pick a free port, reads the chosen port
// back with getsockname and closes the socket, so the port can be written into a service's listen
// address.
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

// Readiness probe: true once a TCP connect to the loopback port succeeds; the probe socket is
// closed at once.
bool port_accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Reads the whole file into a string; a file that cannot be opened gives empty text.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls every 2 ms until the limit, then checks once more after the deadline, so a condition that
// turned true during the last sleep still counts.
bool wait_for(const std::function<bool()>& cond, double limit_s) {
  const auto t = Clock::now();
  while (secs_since(t) < limit_s) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// --- /proc, summed over the process's threads ---------------------------------------------------

long status_kb(pid_t pid, const std::string& key) {
  // Scans /proc/PID/status for a line starting with "key:" and parses the number after it; atol
  // skips the spaces and stops at the unit, so "VmRSS:    5120 kB" gives 5120. Returns -1 when no
  // line matches.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// The Threads line has the same shape without a unit, so the same parser reads it.
int threads_of(pid_t pid) { return static_cast<int>(status_kb(pid, "Threads")); }

// User plus system time of the whole process (threads that ended included), in microseconds.
double cpu_us(pid_t pid) {
  const std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may contain spaces, so splitting starts two characters past
  // the last ')', at the state field; v[0] is then field 3 of the stat line.
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::vector<std::string> v;
  for (std::string field; in >> field;) v.push_back(field);
  // v[11] and v[12] are fields 14 and 15, user and system time in clock ticks; for example 250
  // ticks at 100 ticks per second give 2,500,000 us.
  return (std::stod(v[11]) + std::stod(v[12])) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches, summed over the threads that exist now.
long context_switches(pid_t pid) {
  long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  // Each entry under task/ is one thread; its status file carries that thread's own switch
  // counters.
  for (const auto& e : stdfs::directory_iterator(dir)) {
    std::ifstream f(e.path() / "status");
    for (std::string line; std::getline(f, line);) {
      // Both counters are added, so the result is voluntary plus involuntary switches.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// --- the services -------------------------------------------------------------------------------

struct Service {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Loopback port chosen by free_port; start() treats the service as up once this port accepts.
  uint16_t port = 0;
  // Empty for node_exporter, which makes start() skip the socket wait and the (d) rows print "-".
  std::string control_socket;  // ferrowick only
  std::string log;
  // -1 until the service is spawned.
  pid_t pid = -1;
};

// The prefix goes before the binary, so a taskset prefix pins the service from its first
// instruction. Waits up to 30 s for the port, then up to 30 s for the control socket file, and
// dies on either timeout.
void start(Service& s, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  s.pid = spawn_service(argv, s.env, s.log);
  if (!wait_for([&] { return port_accepts(s.port); }, 30)) die(s.name + " did not listen on its port");
  if (!s.control_socket.empty() && !wait_for([&] { return stdfs::exists(s.control_socket); }, 30))
    die(s.name + " did not open its control socket");
}

// Writes a config into dir that keeps every directory, the control socket and the log inside dir
// and puts metrics on a fresh loopback port, then returns the Service unstarted. The sender is
// "disabled" unless a kind is given, and idle_poll is 5 ms.
Service ferrowick(const std::string& name, const std::string& binary, const stdfs::path& dir,
                  const std::string& sender = "disabled", const std::string& level = "info") {
  Service s;
  s.name = name;
  s.port = free_port();
  stdfs::create_directories(dir / "scripts");
  stdfs::create_directories(dir / "spool");
  const std::string cfg = (dir / "config.toml").string();
  std::ofstream f(cfg);
  f << "[builder]\npreliminary_dir = \"" << (dir / "work/prelim").string() << "\"\nfinal_dir = \""
    << (dir / "work/final").string() << "\"\n[outbox]\nspool_dir = \"" << (dir / "spool").string() << "/\"\n"

    << "[plugins]\nscripts_dir = \"" << (dir / "scripts").string() << "\"\n[sender]\nkind = \"" << sender
    << "\"\nidle_poll = \"5ms\"\n[operator]\nsocket_path = \"" << (dir / "control.sock").string() << "\"\n"
    << "[metrics]\nlisten_addr = \"127.0.0.1:" << s.port << "\"\n[logging]\nformat = \"json\"\nlevel = \"" << level
    << "\"\n";
  s.args = {binary, "--config", cfg, "run"};
  // A minimal PATH and a fixed host id, identical for every ferrowick instance.
  s.env = {"PATH=/usr/bin:/bin", "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  s.control_socket = (dir / "control.sock").string();
  s.log = (dir / "ferrowick.log").string();
  return s;
}

// node_exporter is given only its listen address; with no control socket it takes no part in (d)
// or (e).
Service node_exporter(const std::string& binary, const stdfs::path& dir) {
  Service s;
  s.name = "node_exporter";
  s.port = free_port();
  s.args = {binary, "--web.listen-address=127.0.0.1:" + std::to_string(s.port)};
  s.env = {"PATH=/usr/bin:/bin"};
  s.log = (dir / "node_exporter.log").string();
  return s;
}

// --- (c) the scrape load ------------------------------------------------------------------------

struct Scrapes {
  // Scrapes per second as wrk reports it; p50 and p99 stay as wrk's text, unit included.
  double rps = 0;
  std::string p50, p99;
  // Total requests wrk made and the count of non-2xx/3xx answers.
  long requests = 0, errors = 0;
  // Process CPU microseconds and context switches divided by the request count.
  double cpu_us_per = 0, switches_per = 0;
};

// wrk's figure after `key` on its own line ("Requests/sec:   1234.5", "50%    1.23ms").
std::string wrk_value(const std::string& out, const std::string& key) {
  // Returns "-" when the key is absent; otherwise the first whitespace-separated token after it.
  const auto at = out.find(key);
  if (at == std::string::npos) return "-";
  std::istringstream in(out.substr(at + key.size()));
  std::string v;
  in >> v;
  return v;
}

Scrapes scrape_load(const Service& s, int clients, int secs) {
  // One output file per benchmark process, removed after parsing.
  const stdfs::path out = stdfs::temp_directory_path() / ("fw-bench-wrk-" + std::to_string(getpid()));
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/metrics";
  // Taken just before wrk starts, so the differences below cover the load alone.
  const double cpu0 = cpu_us(s.pid);
  const long sw0 = context_switches(s.pid);
  // Four wrk threads share `clients` connections for `secs` seconds; --latency adds the percentile
  // table, and stdout and stderr both go to the file.
  const std::string cmd = "wrk -t4 -c" + std::to_string(clients) + " -d" + std::to_string(secs) + "s --latency " +
                          url + " > " + out.string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) die("wrk failed: " + slurp(out));
  const double cpu = cpu_us(s.pid) - cpu0;
  // Threads that ended during the load drop out of the second sum, so this difference counts only
  // the threads alive at that moment.
  const long sw = context_switches(s.pid) - sw0;
  const std::string text = slurp(out);
  stdfs::remove(out);
  Scrapes r;
  r.rps = std::atof(wrk_value(text, "Requests/sec:").c_str());
  // The leading space anchors to the latency distribution row, such as "     50%    1.23ms".
  r.p50 = wrk_value(text, " 50%");
  r.p99 = wrk_value(text, " 99%");
  const auto in = text.find(" requests in ");
  // wrk's summary line reads like "  15234 requests in 5.00s, ..."; the count opens that line, so
  // parsing starts after the preceding newline.
  if (in != std::string::npos) r.requests = std::atol(text.substr(text.rfind('\n', in) + 1).c_str());
  const std::string errors = wrk_value(text, "Non-2xx or 3xx responses:");
  // wrk prints the line only when something failed, so its absence counts as zero.
  r.errors = errors == "-" ? 0 : std::atol(errors.c_str());
  // Skips the per-scrape figures when no request count could be parsed, which avoids division by
  // zero.
  if (r.requests > 0) {
    r.cpu_us_per = cpu / static_cast<double>(r.requests);
    r.switches_per = static_cast<double>(sw) / static_cast<double>(r.requests);
  }
  return r;
}

// --- (d) status round trips ---------------------------------------------------------------------

bool status_once(const std::string& socket_path) {
  // Opens a fresh connection for every round trip; strncpy leaves room for the terminating NUL in
  // sun_path.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // One newline-terminated JSON request per connection.
  static const std::string req = "{\"verb\":\"status\"}\n";
  ok = ok && send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  char buf[8192];
  std::string got;
  // Reads until recv returns 0 or an error, so the reply is complete only once the daemon closes
  // its side.
  for (ssize_t n; ok && (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  // Success only when the reply starts with {"ok":true.
  return ok && got.rfind("{\"ok\":true", 0) == 0;
}

// Each of `clients` threads runs round trips back to back until the deadline and counts them in
// shared atomics. The rate divides successes by the time measured after the joins, so round trips
// still running at the deadline add to both figures. Any failure ends the program.
double status_rate(const std::string& socket_path, int clients, double secs) {
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(secs);
  const auto t = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      while (Clock::now() < end) (status_once(socket_path) ? done : failed)++;
    });
  for (auto& th : ts) th.join();
  if (failed > 0) die("status round trips failed: " + std::to_string(failed.load()));
  return static_cast<double>(done) / secs_since(t);
}

// --- (e) claim -> send -> ack -------------------------------------------------------------------

constexpr int kMessages = 2000;

// Creates state.db in dir and enqueues kMessages runs with one message each. Every payload is a 1
// KiB file of 'r' bytes in spool/, so a single digest computed once fits all of them. Each run is
// given a created_at 10 s in the past and a fresh random host id.
std::shared_ptr<fw::outbox::SqliteOutboxRepo> seed(const stdfs::path& dir) {
  stdfs::create_directories(dir / "spool");
  auto repo = fw::outbox::SqliteOutboxRepo::open((dir / "state.db").string());
  if (!repo) die("seed: " + repo.error().to_string());
  const std::string content(1024, 'r');
  fw::Sha256 h;
  h.update(content);
  const auto digest = h.finish();
  for (int i = 0; i < kMessages; ++i) {
    fw::outbox::NewRun run;
    run.id = fw::Uuid::new_v7();
    const std::string path = (dir / "spool" / (run.id.to_string() + ".tar.gz")).string();
    std::ofstream(path, std::ios::binary) << content;
    run.host_uuid = fw::Uuid::new_v4();
    run.tarball_path = path;
    run.tarball_sha256 = digest;
    run.tarball_size_bytes = 1024;
    run.created_at = fw::now_unix_secs() - 10;
    fw::outbox::NewMessage msg{run.id, path, digest, 1024, run.id.to_string()};
    if (!(*repo)->insert_run_and_message(run, msg)) die("seed insert");
  }
  return *repo;
}

// Timing starts after seeding, so the rate covers only claim, digest check and ack.
double bare_cycles(const stdfs::path& dir) {
  auto repo = seed(dir);
  const auto t = Clock::now();
  int n = 0;
  for (;;) {
    // Claims under the holder "bench" with a 600 s lease.
    auto row = repo->claim("bench", fw::Duration::from_secs(600));
    // An error and an empty outbox both end the loop; the count check below tells them apart.
    if (!row || !*row) break;
    // Re-reads the payload file and checks it against the stored size and digest, as the sender
    // does before sending.
    if (!fw::deliver::verify_payload((*row)->payload_path, (*row)->payload_size, (*row)->payload_sha256))
      die("digest");
    if (!repo->ack((*row)->id, "bench", std::nullopt)) die("ack");
    ++n;
  }
  // Dies unless exactly every seeded message was claimed and acked.
  if (n != kMessages) die("bare cycles: " + std::to_string(n));
  return n / secs_since(t);
}

// Messages not yet delivered (a vacuum pass may already have deleted delivered ones).
long undelivered(const std::string& db) {
  // Opens a fresh read-only connection for each call and waits up to 1 s on a lock held by the
  // daemon. Returns -1 when the open, prepare or step fails.
  sqlite3* h = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT count(*) FROM outbox_messages WHERE status IN ('Pending', 'InFlight')", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// The daemon's sender loop over a seeded outbox: cycles per second from the first ack to the last.
double daemon_cycles(const std::string& binary, const stdfs::path& dir) {
  // Seeds the outbox and drops this process's repository handle before the daemon opens the same
  // database.
  seed(dir).reset();
  // Uses the loopback transport with warn-level logs, so logging weighs less on the loop.
  Service s = ferrowick("cycles", binary, dir, "loopback", "warn");
  const std::string db = (dir / "state.db").string();
  // Spawned without start()'s readiness waits; the first ack below serves as the start signal.
  s.pid = spawn_service(s.args, s.env, s.log);
  // Waits up to 60 s for the count to fall below kMessages, that is, for the first ack.
  if (!wait_for([&] { return undelivered(db) < kMessages; }, 60)) die("no ack from " + binary);
  const long first = undelivered(db);
  const auto t = Clock::now();
  // Polls every 20 ms until nothing is left, with a limit of 300 s; the 20 ms grain makes the
  // measured time up to about one poll too long.
  for (long n = first; n > 0; n = undelivered(db)) {
    if (secs_since(t) > 300) die("the daemon's sender loop did not finish");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Start-up time before the first ack is left out. Example: 1990 messages left at the first
  // sighting and 2.0 s until zero give 995 cycles/s.
  const double rate = static_cast<double>(first) / secs_since(t);
  stop_service(s.pid);
  return rate;
}

// --- the report ---------------------------------------------------------------------------------

struct Column {
  std::string name;
  // Empty marks the node_exporter column, and the code picks node_exporter() for it.
  std::string binary;  // empty for node_exporter
};

// The label is left-aligned in 46 columns and each cell right-aligned in 16.
void row(const std::string& what, const std::vector<std::string>& cells) {
  std::printf("%-46s", what.c_str());
  for (const auto& c : cells) std::printf(" %16s", c.c_str());
  std::printf("\n");
}

// Fixed-point text with the given number of decimals; num(1234.56) gives "1235".
std::string num(double v, int decimals = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

}  // namespace

// Options are read in pairs; a last option with no value after it is skipped by the loop
// condition.
int main(int argc, char** argv) {
  std::string baseline, node = "/usr/bin/prometheus-node-exporter";
  int idle_secs = 30, load_secs = 5, clients = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--baseline") baseline = v;
    else if (k == "--node") node = v;
    else if (k == "--idle") idle_secs = std::atoi(v.c_str());
    else if (k == "--load") load_secs = std::atoi(v.c_str());
    else if (k == "--clients") clients = std::atoi(v.c_str());
    else die("unknown option " + k);
  }
  // Fails early when a tool the measurements need is missing.
  if (access(node.c_str(), X_OK) != 0) die(node + " is not there: install prometheus-node-exporter");
  if (std::system("command -v wrk > /dev/null") != 0) die("wrk is not there: install wrk");

  // One working directory per benchmark process, emptied first and removed at the end.
  const stdfs::path dir = stdfs::temp_directory_path() / ("fw-bench-daemon-" + std::to_string(getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);

  std::vector<Column> cols;
  // The daemon under test is the binary named by FW_BINARY at build time.
  cols.push_back({"ferrowick", FW_BINARY});
  if (!baseline.empty()) cols.push_back({"baseline", baseline});
  cols.push_back({"node_exporter", ""});
  std::vector<std::string> header;
  for (const auto& c : cols) header.push_back(c.name);
  std::printf("the daemon beside prometheus-node-exporter (%s), same machine, same run\n", node.c_str());
  if (!baseline.empty()) std::printf("baseline: %s\n", baseline.c_str());
  row("", header);

  // (a) threads of the idle daemon, pinned to 2 and to 8 processors.
  for (const char* cpus : {"0-1", "0-7"}) {
    std::vector<std::string> cells;
    for (const auto& c : cols) {
      // In (a) each ferrowick column has its own a- directory, and both CPU sets reuse it with a
      // rewritten config.
      Service s = c.binary.empty() ? node_exporter(node, dir) : ferrowick(c.name, c.binary, dir / ("a-" + c.name));
      start(s, {"/usr/bin/taskset", "-c", cpus});
      // One second for start-up threads to settle before they are counted.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cells.push_back(std::to_string(threads_of(s.pid)));
      stop_service(s.pid);
    }
    row(std::string("(a) threads at idle, taskset -c ") + cpus, cells);
  }

  // (b)-(d) side by side.
  std::vector<Service> services;
  // In (b) to (d) all services run together, each ferrowick column in its own b- directory.
  for (const auto& c : cols)
    services.push_back(c.binary.empty() ? node_exporter(node, dir) : ferrowick(c.name, c.binary, dir / ("b-" + c.name)));
  for (auto& s : services) start(s);
  // Two seconds of settling, so start-up work does not count toward the idle processor time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> cpu0;
  for (auto& s : services) cpu0.push_back(cpu_us(s.pid));
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  std::vector<std::string> rss, anon, idle_cpu;
  for (size_t i = 0; i < services.size(); ++i) {
    rss.push_back(std::to_string(status_kb(services[i].pid, "VmRSS")));
    anon.push_back(std::to_string(status_kb(services[i].pid, "RssAnon")));
    // Microseconds to milliseconds over the idle window.
    idle_cpu.push_back(num((cpu_us(services[i].pid) - cpu0[i]) / 1000.0));
  }
  row("(b) idle resident memory, KiB", rss);
  row("(b) idle anonymous memory, KiB", anon);
  row("(b) processor time over " + std::to_string(idle_secs) + " s idle, ms", idle_cpu);

  std::vector<Scrapes> loads;
  // Services are loaded one at a time while the others stay idle beside them.
  for (auto& s : services) loads.push_back(scrape_load(s, clients, load_secs));
  std::vector<std::string> rps, p50, p99, cpu_per, sw_per, errs;
  for (const auto& l : loads) {
    rps.push_back(num(l.rps));
    p50.push_back(l.p50);
    p99.push_back(l.p99);
    cpu_per.push_back(num(l.cpu_us_per, 1));
    sw_per.push_back(num(l.switches_per, 2));
    errs.push_back(std::to_string(l.errors));
  }
  const std::string c = std::to_string(clients);
  row("(c) /metrics scrapes/s, " + c + " clients (wrk " + std::to_string(load_secs) + " s)", rps);
  row("(c) scrape latency p50", p50);
  row("(c) scrape latency p99", p99);
  row("(c) processor time per scrape, us", cpu_per);
  row("(c) context switches per scrape", sw_per);
  row("(c) failed scrapes (non-2xx)", errs);
  std::vector<std::string> rss_after;
  // Compared with the idle row, this shows what the load left resident.
  for (auto& s : services) rss_after.push_back(std::to_string(status_kb(s.pid, "VmRSS")));
  row("(c) resident memory after the load, KiB", rss_after);

  for (int n : {1, 8}) {
    std::vector<std::string> cells;
    // Three seconds per measurement; node_exporter gets "-".
    for (auto& s : services) cells.push_back(s.control_socket.empty() ? "-" : num(status_rate(s.control_socket, n, 3)));
    row("(d) status round trips/s, " + std::to_string(n) + " client" + (n > 1 ? "s" : ""), cells);
  }
  for (auto& s : services) stop_service(s.pid);

  // (e) claim -> send -> ack: each daemon and the bare store calls in turn, three rounds, medians.
  // Both commit twice a cycle, so the disk's sync time weighs on both alike; turns even out its drift.
  std::vector<std::string> loop, bare, ratio;
  // Upper median; with the three rounds used here it is the middle value.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& col : cols) {
    if (col.binary.empty()) {
      loop.push_back("-");
      bare.push_back("-");
      ratio.push_back("-");
      continue;
    }
    std::vector<double> bs, ls, rs;
    for (int round = 0; round < 3; ++round) {
      const std::string tag = col.name + "-" + std::to_string(round);
      // Bare calls and the daemon alternate inside each round, each in a fresh directory, so slow
      // drift of the disk affects both alike.
      bs.push_back(bare_cycles(dir / ("e-bare-" + tag)));
      ls.push_back(daemon_cycles(col.binary, dir / ("e-loop-" + tag)));
      // The ratio is taken per round, and its median is reported rather than a ratio of the two
      // medians.
      rs.push_back(ls.back() / bs.back());
    }
    loop.push_back(num(median(ls)));
    bare.push_back(num(median(bs)));
    ratio.push_back(num(median(rs), 2));
  }
  row("(e) loopback cycles/s, daemon (" + std::to_string(kMessages) + " x 1 KiB)", loop);
  row("(e) bare store calls/s, one thread", bare);
  row("(e) daemon / bare (median of the rounds' ratios)", ratio);

  stdfs::remove_all(dir);
  return 0;
}
