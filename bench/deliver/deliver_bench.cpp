// Delivery benchmarks, each against a local endpoint started in the same run
// (tests/deliver/endpoint.py on 127.0.0.1, bodies counted and dropped):
//
//  1. Upload of a large archive by the HTTPS transport (over plain HTTP on 127.0.0.1), against
//     `curl -F` posting the same file to the same endpoint: median time of three runs after a
//     warm-up, throughput ratio, and the peak resident set of each upload, at two archive sizes
//     (each upload runs in a fresh child process, so the peak is its own).
//  2. How long an abandoned upload takes to end, from the cancellation to the send's return.
//  3. Uploads one after another over TLS on 127.0.0.1, as when a backlog drains: the transport,
//     which opens a connection for each upload, beside libcurl set up as the transport sets it
//     up (same TLS versions, trust and body), once keeping its connection from one upload to
//     the next and once opening a fresh one for each: uploads per second and the latency of
//     one upload, and this process's CPU time per upload, at a small and a ~300 KB report, the
//     variants taking turns.
//
//   bench_deliver [BIG_MB [SMALL_MB]]     (default: 1024 64)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "child.hpp"
#include "deliver/http_sender.hpp"
#include "deliver/request.hpp"
#include "deliver/tls_trust.hpp"
#include "outbox/sqlite_repo.hpp"

// The environment passed to posix_spawnp for the endpoint.
extern char** environ;

namespace {

using fw::bench::Measured;
using fw::bench::spawn_and_measure;

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Prints the message with the program's prefix to standard error and exits with status 1; no child
// is stopped first.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_deliver: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Upper median; three values give the second smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The scripted endpoint as a child process; it ends when its standard input closes.
class Endpoint {
 public:
  // With `pki_dir`, HTTPS with the server certificate made there by `endpoint.py pki`.
  Endpoint(const std::string& dir, bool discard, const std::string& pki_dir = "") {
    // Runs the endpoint script in serve mode in dir; --discard and the certificate pair are added
    // on request.
    std::vector<std::string> args{"python3", endpoint_script(), "serve", "--dir", dir};
    if (discard) args.push_back("--discard");
    if (!pki_dir.empty())
      args.insert(args.end(), {"--cert", pki_dir + "/server.pem", "--key", pki_dir + "/server.key"});
    scheme_ = pki_dir.empty() ? "http" : "https";
    // in carries the child's standard input, whose write end the parent keeps so that closing it
    // ends the child; out carries the child's first line, which holds its port.
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto stdin and stdout gives
    // copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) die("spawn endpoint");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Expects a first line like "PORT 43121", which gives 43121.
    if (line.rfind("PORT ", 0) != 0) die("endpoint did not start");
    port_ = std::stoi(line.substr(5));
    dir_ = dir;
  }
  // Closes standard input, kills the child and reaps it, so no zombie is left.
  ~Endpoint() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  static std::string endpoint_script() { return std::string(FW_SOURCE_DIR) + "/tests/deliver/endpoint.py"; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/post"; }
  // Writes to a temporary name and renames it, so the endpoint never reads a half-written plan;
  // rename within one directory replaces the file in one step.
  void plan(const std::string& json) const {
    const std::string tmp = dir_ + "/plan.json.tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    std::fputs(json.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (dir_ + "/plan.json").c_str());
  }
  // Counts req-1.head, req-2.head and so on up to the first missing number; with files 1 to 3
  // present it returns 3.
  int heads() const {
    int n = 0;
    while (stdfs::exists(dir_ + "/req-" + std::to_string(n + 1) + ".head")) ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  // Parsed from the child's first line.
  int port_ = 0;
  std::string dir_;
  std::string scheme_;
};

void write_random_file(const std::string& path, uint64_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("create " + path);
  // A 64 KiB buffer of 8192 64-bit words.
  std::vector<uint64_t> buf(8192);
  // xorshift64 with shifts 13, 7 and 17 from a fixed seed, so a given size always yields the same
  // bytes.
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  for (uint64_t left = size; left > 0;) {
    for (auto& v : buf) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      v = s;
    }
    // Writes whole buffers, then the remainder; 100000 bytes go out as 65536 plus 34464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size() * 8));
    std::fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

// Only ids, payload path, size and an attempt count of 1 are set; every other field keeps its
// default.
fw::outbox::OutboxRow row_for(const std::string& path, uint64_t size) {
  fw::outbox::OutboxRow row;
  row.id = fw::Uuid::new_v7();
  row.run_id = fw::Uuid::new_v7();
  row.payload_path = path;
  row.payload_size = size;
  row.attempts = 1;
  return row;
}

// The url must parse, or value() throws. The one-hour request timeout leaves room for the largest
// archive, and metrics go to a no-op sink.
std::shared_ptr<fw::deliver::HttpSender> make_sender(const std::string& url, const std::string& cacert = "") {
  fw::config::SenderConfig cfg;
  cfg.endpoint_primary = fw::Url::parse(url).value();
  if (!cacert.empty()) cfg.cacert = cacert;
  cfg.request_timeout = fw::Duration::from_secs(3600);
  auto s = fw::deliver::HttpSender::create(cfg, fw::Uuid::new_v4(), false,
                                           std::make_shared<fw::metrics::NoopMetrics>());
  if (!s) die(s.error().to_string());
  return *s;
}

// Child mode: one upload by the transport; exit status 0 when it was taken.
int upload_mode(const std::string& url, const std::string& path) {
  auto sender = make_sender(url);
  const auto row = row_for(path, stdfs::file_size(path));
  asio::io_context io;
  std::optional<fw::deliver::SendOutcome> out;
  // A single coroutine runs on a private io_context, and run() returns when it ends; a coroutine
  // that throws leaves out empty, which exits with status 2.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await sender->send(row); }, asio::detached);
  io.run();
  return out && std::holds_alternative<fw::deliver::Sent>(*out) ? 0 : 2;
}

// Uses a plain-HTTP endpoint that discards bodies. For each size it writes an archive and times
// this program in child mode against curl -F on the same file.
void bench_upload(const std::string& base, const std::string& self, const std::vector<uint64_t>& sizes_mb) {
  Endpoint ep(base + "/upload-endpoint", true);
  std::printf("\n-- upload: the transport vs curl -F, same file, same endpoint (median of 3)\n");
  std::printf("%-8s %10s %10s %11s %11s %8s %13s %13s\n", "size_MB", "ours_s", "curl_s", "ours_MB/s", "curl_MB/s",
              "ratio", "ours_rss_KiB", "curl_rss_KiB");
  for (uint64_t mb : sizes_mb) {
    const std::string file = base + "/archive-" + std::to_string(mb) + ".tar.gz";
    write_random_file(file, mb << 20);
    const std::vector<std::string> ours_cmd{self, "--upload", ep.url(), file};
    // The empty Expect header stops curl from waiting for a 100-continue before sending the body.
    const std::vector<std::string> curl_cmd{"curl", "-sS", "-o", "/dev/null", "--http1.1", "-H", "Expect:", "-F",
                                            "report=@" + file + ";type=application/gzip;filename=report.tar.gz",
                                            ep.url()};
    std::vector<double> ours, theirs;
    long ours_rss = 0, curl_rss = 0;
    // Each run starts our upload, then curl's; spawn_and_measure gives wall seconds, exit status
    // and peak resident set per child.
    for (int run = 0; run < 4; ++run) {  // run 0 warms the page cache
      const Measured o = spawn_and_measure(ours_cmd, fw::bench::ChildOutput::Discarded);
      const Measured c = spawn_and_measure(curl_cmd, fw::bench::ChildOutput::Discarded);
      if (o.status != 0 || c.status != 0) die("an upload failed");
      if (run == 0) continue;
      ours.push_back(o.seconds);
      theirs.push_back(c.seconds);
      // The reported peak is the largest of the three measured runs.
      ours_rss = std::max(ours_rss, o.max_rss_kib);
      curl_rss = std::max(curl_rss, c.max_rss_kib);
    }
    // Since throughput is size over time, c / o is ours divided by curl's; 2.0 s for ours and 2.5
    // s for curl give 1.25.
    const double o = median(ours), c = median(theirs);
    std::printf("%-8llu %10.3f %10.3f %11.1f %11.1f %8.3f %13ld %13ld\n", static_cast<unsigned long long>(mb), o, c,
                mb / o, mb / c, c / o, ours_rss, curl_rss);
    std::fflush(stdout);
    stdfs::remove(file);
  }
  std::printf("ratio = ours throughput / curl throughput\n");
}


// Each run races a send of a 256 MiB archive against a shutdown token and measures from cancel()
// to the coroutine's completion. The endpoint follows a plan with a hang_before_body response, and
// io runs on its own thread, held open by the work guard.
void bench_abandon(const std::string& base) {
  constexpr int kRuns = 10;
  std::printf("\n-- an abandoned upload: from the cancellation to the end of the send (%d runs)\n", kRuns);
  Endpoint ep(base + "/abandon-endpoint", true);
  ep.plan(R"({"base": 0, "responses": [{"hang_before_body": true}]})");
  const std::string file = base + "/abandon.tar.gz";
  write_random_file(file, 256ULL << 20);
  auto sender = make_sender(ep.url());
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread th([&] { io.run(); });
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    fw::ShutdownToken stop;
    std::promise<void> done;
    const auto row = row_for(file, 256ULL << 20);
    // The coroutine takes its arguments by value, so its frame owns them after co_spawn returns.
    auto race = [](std::shared_ptr<fw::deliver::HttpSender> s, fw::outbox::OutboxRow r,
                   fw::ShutdownToken t) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto op = s->send(std::move(r));
      // The || operator finishes when the first side does and cancels the other, so the token
      // firing ends the send.
      co_await (std::move(op) || t.wait());
    };
    // The completion handler fulfils the promise whether or not the coroutine threw.
    asio::co_spawn(io, race(sender, row, stop), [&](std::exception_ptr) { done.set_value(); });
    while (ep.heads() < i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well into the body
    const auto t = Clock::now();
    stop.cancel();
    done.get_future().wait();
    ms.push_back(seconds_since(t) * 1000);
  }
  // Releasing the guard lets run() return once no work is left, so the join can finish.
  work.reset();
  th.join();
  std::sort(ms.begin(), ms.end());
  // ms is sorted, so the middle element is the median of the 10 and the last is the maximum.
  std::printf("median %.2f ms, max %.2f ms (goal: under 100 ms)\n", ms[ms.size() / 2], ms.back());
  stdfs::remove(file);
}

// libcurl as the transport sets it up, without the transport around it: HTTP/1.1, TLS 1.2 or
// later with the system roots plus the extra ones, no Expect, and the same multipart body read
// from the archive. `keep` keeps the connection for the next upload; otherwise each upload
// opens its own and closes it after the answer.
class CurlUploader {
 public:
  // Loads the same trust settings the transport loads, and trust_ lives as long as the handle
  // because its address is given to curl. With keep false, every transfer opens a new connection
  // and closes it afterwards.
  CurlUploader(const std::string& cacert, bool keep) : keep_(keep) {
    fw::config::SenderConfig cfg;
    cfg.cacert = cacert;
    auto t = fw::deliver::load_trust(cfg);
    if (!t) die(t.error().to_string());
    trust_ = std::move(t).value();
    easy_ = curl_easy_init();
    if (easy_ == nullptr) die("curl_easy_init");
    // No signals for name-resolution timeouts, as libcurl requires when it runs beside other
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A captureless lambda with unary + becomes a plain function pointer, which curl_easy_setopt's
    // variadic argument needs.
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void* ctx, void* ud) {
      fw::deliver::apply_trust(*static_cast<const fw::deliver::TrustExtras*>(ud), static_cast<SSL_CTX*>(ctx));
      return CURLE_OK;
    });
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &trust_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // The body comes from read(), which streams preamble, file and epilogue in order.
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* ud) {
      return static_cast<CurlUploader*>(ud)->read(buf, size * n);
    });
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    // Counts the response body as consumed and drops it.
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    if (!keep_) {
      curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
  }
  ~CurlUploader() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  // One upload; true on a 200 answer.
  bool upload(const std::string& url, const std::string& path) {
    // A fixed boundary from the bytes {1,2,3,4}; the middle piece stays empty because read() takes
    // the file straight from disk.
    const auto frame = fw::deliver::multipart_frame(fw::deliver::multipart_boundary({1, 2, 3, 4}));
    pieces_ = {frame.preamble, "", frame.epilogue};
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) die("open " + path);
    piece_ = 0;
    offset_ = 0;
    // The header list is rebuilt for every upload and the previous one freed.
    curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, ("Content-Type: " + frame.content_type).c_str());
    headers_ = curl_slist_append(headers_, "Expect:");
    // With a known total, curl sends a Content-Length rather than a chunked body; the sum is
    // preamble, file and epilogue.
    const auto size = static_cast<curl_off_t>(frame.preamble.size() + stdfs::file_size(path) + frame.epilogue.size());
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, size);
    const CURLcode rc = curl_easy_perform(easy_);
    std::fclose(file_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // Succeeds only when the transfer completed and the answer was 200.
    return rc == CURLE_OK && status == 200;
  }

 private:
  // Steps through three pieces: piece 0 and 2 are copied from memory by offset, and piece 1 is
  // read from the file in at most 4096 bytes per call until fread returns 0. Returning 0 after
  // piece 2 tells curl the body is over.
  size_t read(char* buf, size_t cap) {
    while (piece_ < 3) {
      if (piece_ == 1) {
        const size_t n = std::fread(buf, 1, std::min<size_t>(cap, 4096), file_);
        if (n > 0) return n;
      } else if (offset_ < pieces_[piece_].size()) {
        const size_t n = std::min(cap, pieces_[piece_].size() - offset_);
        std::memcpy(buf, pieces_[piece_].data() + offset_, n);
        offset_ += n;
        return n;
      }
      ++piece_;
      offset_ = 0;
    }
    return 0;
  }

  bool keep_;
  fw::deliver::TrustExtras trust_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  // Preamble, an empty slot standing for the file, and the epilogue.
  std::array<std::string, 3> pieces_;
  // Current piece and offset within it; upload() resets both.
  size_t piece_ = 0, offset_ = 0;
  FILE* file_ = nullptr;
};

// Nearest rank with rounding: for 200 values, p = 0.9 gives index 179 and p = 1.0 gives the
// maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// User and system time of this process (the endpoint, a child, is not in it).
double process_cpu_seconds() {
  // RUSAGE_SELF covers every thread of this process, including the io thread that runs the
  // transport.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Creates test certificates with the endpoint script and starts an HTTPS endpoint with them. It
// then times the transport and the two libcurl variants, all trusting the same CA file.
void bench_reuse(const std::string& base) {
  constexpr int kRounds = 10, kPerRound = 20;
  const std::string pki = base + "/pki";
  stdfs::create_directories(pki);
  const Measured made = spawn_and_measure({"python3", Endpoint::endpoint_script(), "pki", pki},
                                          fw::bench::ChildOutput::Discarded);
  if (made.status != 0) die("making the test certificates failed");
  stdfs::create_directories(base + "/reuse-endpoint");
  Endpoint ep(base + "/reuse-endpoint", true, pki);
  const std::string ca = pki + "/ca.pem";

  std::printf("\n-- uploads one after another over TLS on 127.0.0.1 (%d rounds of %d per variant, in turns)\n",
              kRounds, kPerRound);
  std::printf("%-9s %-34s %10s %10s %10s %10s %10s\n", "report", "variant", "uploads/s", "median_ms", "p90_ms",
              "max_ms", "cpu_ms");
  struct Variant {
    const char* name;
    // Each variant receives both the file and the row and uses the one it needs.
    std::function<bool(const std::string&, const fw::outbox::OutboxRow&)> upload;
  };
  auto sender = make_sender(ep.url(), ca);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread th([&] { io.run(); });
  // Runs the send on the io thread and blocks on the future, so uploads never overlap.
  auto via_transport = [&](const std::string&, const fw::outbox::OutboxRow& row) {
    std::promise<bool> taken;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> {
          auto out = co_await sender->send(row);
          taken.set_value(std::holds_alternative<fw::deliver::Sent>(out));
        },
        asio::detached);
    return taken.get_future().get();
  };
  CurlUploader kept(ca, true), fresh(ca, false);
  const Variant variants[] = {
      {"transport (connection per upload)", via_transport},
      {"libcurl, kept connection", [&](const std::string& f, const auto&) { return kept.upload(ep.url(), f); }},
      {"libcurl, connection per upload", [&](const std::string& f, const auto&) { return fresh.upload(ep.url(), f); }},
  };
  // A 4 KiB report and a 300 KiB report.
  for (const uint64_t size : {uint64_t{4} << 10, uint64_t{300} << 10}) {
    const std::string file = base + "/reuse-" + std::to_string(size) + ".tar.gz";
    write_random_file(file, size);
    const auto row = row_for(file, size);
    std::vector<std::vector<double>> ms(std::size(variants));
    std::vector<double> total(std::size(variants)), cpu(std::size(variants));
    // In each round the variants take turns with kPerRound uploads each, so drift over the run
    // touches all of them.
    for (int round = 0; round <= kRounds; ++round) {  // round 0 warms up
      for (size_t v = 0; v < std::size(variants); ++v) {
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        for (int i = 0; i < kPerRound; ++i) {
          const auto t = Clock::now();
          if (!variants[v].upload(file, row)) die(std::string("an upload failed: ") + variants[v].name);
          // Latency, wall time and CPU are recorded only from round 1 on.
          if (round > 0) ms[v].push_back(seconds_since(t) * 1000);
        }
        if (round > 0) {
          total[v] += seconds_since(start);
          cpu[v] += process_cpu_seconds() - cpu_start;
        }
      }
    }
    for (size_t v = 0; v < std::size(variants); ++v) {
      // 10 rounds of 20 give n = 200; uploads per second are n over total time, and cpu_ms is CPU
      // seconds over n times 1000.
      const auto n = static_cast<double>(ms[v].size());
      std::printf("%-9s %-34s %10.1f %10.2f %10.2f %10.2f %10.2f\n", (std::to_string(size >> 10) + " KiB").c_str(),
                  variants[v].name, n / total[v], percentile(ms[v], 0.5), percentile(ms[v], 0.9),
                  percentile(ms[v], 1.0), cpu[v] / n * 1000);
    }
    std::fflush(stdout);
    stdfs::remove(file);
  }
  std::printf("cpu_ms = processor time of this process per upload (the endpoint's not counted)\n");
  work.reset();
  th.join();
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode comes first, so a spawned child does only its one upload.
  if (argc == 4 && std::string(argv[1]) == "--upload") return upload_mode(argv[2], argv[3]);
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Sizes are in MiB; the small archive is measured first.
  uint64_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t small = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/fw-bench-deliver-XXXXXX";
  // mkdtemp replaces the XXXXXX in place inside the string's buffer.
  if (!mkdtemp(base.data())) die("mkdtemp");
  stdfs::create_directories(base + "/upload-endpoint");
  stdfs::create_directories(base + "/abandon-endpoint");
  // This program's own path, run again in child mode for each measured upload.
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();

  bench_upload(base, self, {small, big});
  bench_abandon(base);
  bench_reuse(base);
  stdfs::remove_all(base);
  return 0;
}
