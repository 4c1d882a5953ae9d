// Building the report archive of a large final directory, against GNU tar piping into gzip -6
// on the same tree, and the archive writer's peak memory at two tree sizes. Also the estimate of
// the archive's size that a collection makes before it builds (estimate_report): its time, and
// its figure against the archive then written, for those trees, for outputs as plugins leave
// them (over ten draws of its samples: the least and the most it told), and its time and peak
// memory for final directories that cost a plugin next to nothing to make: a sparse file of the
// largest size and a chain of directories with long names.
//
//   bench_collect_archive [SIZE_MB...]        (default: 50 200)
//
// Each measurement runs in a fresh child process, so the peak resident set reported is the
// writer's own. Times are the median of three runs after one warm-up of the page cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "collect/tarball.hpp"

namespace {

using fw::bench::Measured;
using fw::bench::spawn_and_measure;

namespace stdfs = std::filesystem;

// A deterministic generator, so both tools see the same bytes.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void write_file(const std::string& path, uint64_t size, bool compressible, Rng& rng) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  static const char* words[] = {"plugin", "report", "host", "cluster", "status=ok", "load", "disk", "memory",
                                "uptime", "package", "service", "error", "warning", "info", "debug", "latency"};
  std::vector<char> buf(64 * 1024);
  uint64_t left = size;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (compressible) {
      size_t i = 0;
      while (i < n) {
        int len = std::snprintf(buf.data() + i, n - i, "%llu %s %s value=%llu\n",
                                static_cast<unsigned long long>(rng.next() % 100000), words[rng.next() % 16],
                                words[rng.next() % 16], static_cast<unsigned long long>(rng.next() % 1000));
        if (len <= 0) break;
        i += std::min<size_t>(static_cast<size_t>(len), n - i);
      }
    } else {
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng.next();
        std::memcpy(buf.data() + i, &v, 8);
      }
    }
    std::fwrite(buf.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

// About `total` bytes in files of 4 KiB to 8 MiB across nested directories, half of the bytes
// text-like and half random.
void make_tree(const std::string& root, uint64_t total) {
  Rng rng{0x9e3779b97f4a7c15ULL};
  uint64_t written = 0;
  int n = 0;
  while (written < total) {
    std::string dir = root + "/d" + std::to_string(n % 7) + "/s" + std::to_string(n % 3);
    stdfs::create_directories(dir);
    uint64_t size = 4096ULL << (rng.next() % 12);  // 4 KiB .. 8 MiB
    size = std::min(size, total - written);
    bool compressible = (n % 2) == 0;
    write_file(dir + "/f" + std::to_string(n) + (compressible ? ".log" : ".bin"), size, compressible, rng);
    written += size;
    ++n;
  }
  std::FILE* f = std::fopen((root + "/result.json").c_str(), "wb");
  std::fputs("{\n  \"source\": \"ferrowick\"\n}", f);
  std::fclose(f);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Records much like a plugin's per-item JSON output (pretty-printed, serial numbers vary).
std::string json_records(size_t n, Rng& rng) {
  static const char* status[] = {"ok", "warn", "fail"};
  std::string s = "{\n  \"host\": \"node-" + std::to_string(rng.next() % 1000) + "\",\n  \"items\": [\n";
  while (s.size() < n) {
    char serial[17];
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(rng.next()));
    s += "    {\n      \"disk\": \"sd" + std::string(1, static_cast<char>('a' + rng.next() % 6)) +
         "\",\n      \"serial\": \"" + serial + "\",\n      \"status\": \"" + status[rng.next() % 3] +
         "\",\n      \"temp\": " + std::to_string(20 + rng.next() % 60) + "\n    },\n";
  }
  return s + "  ]\n}";
}

void put_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// `count` files named f0, f1, ... in `dir`, each `make` makes.
void many_files(const std::string& dir, int count, const std::function<std::string(Rng&)>& make) {
  stdfs::create_directories(dir);
  Rng rng{0x2545f4914f6cdd1dULL};
  for (int i = 0; i < count; ++i) put_file(dir + "/f" + std::to_string(i), make(rng));
}

// The estimate of `final_dir` with `document` as its document, drawn from `seed`.
uint64_t estimate(const std::string& final_dir, const std::string& document, uint64_t seed) {
  return fw::collect::estimate_report(
             final_dir, [&](const std::function<void(std::string_view)>& sink) { sink(document); }, seed)
      .archive_bytes;
}

// The estimate's figure and time, taken in a forked child: this process does not grow by the
// estimate's samples, since the children it spawns report its peak resident set from before
// their exec as theirs.
struct Estimated {
  uint64_t bytes = 0;
  double seconds = 0;
};
Estimated estimate_apart(const std::string& final_dir, const std::string& document, uint64_t seed) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    Estimated e{estimate(final_dir, document, seed), 0};
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool sent = ::write(fds[1], &e, sizeof e) == static_cast<ssize_t>(sizeof e);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  Estimated e;
  const bool got = pid > 0 && ::read(fds[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e);
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (!got) {
    std::fprintf(stderr, "the estimate of %s failed\n", final_dir.c_str());
    std::exit(1);
  }
  return e;
}

// The peak resident set of this process's own image, in KiB: what a spawned child reports as
// its peak may be its parent's from before the exec.
long peak_rss_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (f) std::fclose(f);
  return kib;
}

// Prints the row of `what`: the time of the estimate of `final_dir` and the peak memory.
int estimate_mode(const char* what, const char* final_dir) {
  const auto start = std::chrono::steady_clock::now();
  (void)estimate(final_dir, "{}", 1);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-40s %10.3f %14ld\n", what, s, peak_rss_kib());
  return 0;
}

int archive_mode(const char* final_dir, const char* spool) {
  auto r = fw::collect::write_tarball(final_dir, spool, std::string(spool) + "/.tmp", fw::Uuid::new_v7());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--archive") return archive_mode(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--estimate") return estimate_mode(argv[2], argv[3]);

  std::vector<uint64_t> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mb.empty()) sizes_mb = {50, 200};

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/fw-bench-archive-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();

  std::printf("%-8s %12s %12s %8s %14s %14s %14s %10s %14s\n", "tree_MB", "ours_s", "tar_gzip_s", "ratio",
              "ours_rss_KiB", "ours_bytes", "tar_bytes", "est_s", "est_bytes");
  for (uint64_t mb : sizes_mb) {
    const std::string tree = base + "/tree" + std::to_string(mb);
    make_tree(tree, mb << 20);
    const std::string spool = base + "/spool";
    const std::string tar_out = base + "/tar.tar.gz";

    std::vector<double> ours, theirs;
    long rss = 0;
    uint64_t ours_bytes = 0, tar_bytes = 0;
    for (int run = 0; run < 4; ++run) {  // run 0 warms the page cache and is not counted
      stdfs::remove_all(spool);
      Measured o = spawn_and_measure({self, "--archive", tree, spool});
      Measured t = spawn_and_measure({"tar", "-czf", tar_out, "-C", tree, "."});
      if (o.status != 0 || t.status != 0) {
        std::fprintf(stderr, "a run failed (ours %d, tar %d)\n", o.status, t.status);
        return 1;
      }
      if (run == 0) continue;
      ours.push_back(o.seconds);
      theirs.push_back(t.seconds);
      rss = std::max(rss, o.max_rss_kib);
      for (const auto& e : stdfs::directory_iterator(spool))
        if (e.is_regular_file()) ours_bytes = e.file_size();
      tar_bytes = stdfs::file_size(tar_out);
    }
    // The estimate, with the tree's own document handed over as the document to come.
    const std::string document = "{\n  \"source\": \"ferrowick\"\n}";
    std::vector<double> est_times;
    uint64_t est_bytes = 0;
    for (int run = 0; run < 3; ++run) {
      const Estimated e = estimate_apart(tree, document, static_cast<uint64_t>(run) + 1);
      est_bytes = e.bytes;
      est_times.push_back(e.seconds);
    }
    double o = median(ours), t = median(theirs);
    std::printf("%-8llu %12.3f %12.3f %8.3f %14ld %14llu %14llu %10.3f %14llu\n", static_cast<unsigned long long>(mb), o,
                t, o / t, rss, static_cast<unsigned long long>(ours_bytes), static_cast<unsigned long long>(tar_bytes),
                median(est_times), static_cast<unsigned long long>(est_bytes));
    std::fflush(stdout);
    stdfs::remove_all(tree);
  }

  // Outputs as plugins leave them: the estimate against the archive, over ten draws.
  struct Output {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string document;
  };
  Rng doc_rng{0x853c49e6748fea9bULL};
  const Output outputs[] = {
      {"2000 JSON records of 20 kB",
       [](const std::string& d) { many_files(d, 2000, [](Rng& r) { return json_records(20000, r); }); }, "{}"},
      {"50000 JSON records of 500 B",
       [](const std::string& d) { many_files(d, 50000, [](Rng& r) { return json_records(500, r); }); }, "{}"},
      {"20000 files of 2000 equal bytes",
       [](const std::string& d) { many_files(d, 20000, [](Rng&) { return std::string(2000, 'a'); }); }, "{}"},
      {"200000 files of 12 bytes",
       [](const std::string& d) { many_files(d, 200000, [](Rng&) { return std::string(12, 'a'); }); }, "{}"},
      {"64 MiB random behind a 30 kB document",
       [](const std::string& d) {
         stdfs::create_directories(d);
         Rng rng{7};
         write_file(d + "/x.bin", 64 << 20, false, rng);
       },
       json_records(30000, doc_rng)},
  };
  std::printf("\n%-40s %12s %12s %12s %10s\n", "output", "archive", "est_min-arch", "est_max-arch", "est_s");
  for (const Output& o : outputs) {
    const std::string dir = base + "/output";
    o.make(dir);
    std::vector<double> times;
    uint64_t least = UINT64_MAX, most = 0;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      const Estimated e = estimate_apart(dir, o.document, seed);
      times.push_back(e.seconds);
      least = std::min(least, e.bytes);
      most = std::max(most, e.bytes);
    }
    put_file(dir + "/result.json", o.document);
    const std::string spool = base + "/spool";
    stdfs::remove_all(spool);
    auto built = fw::collect::write_tarball(dir, spool, spool + "/.tmp", fw::Uuid::new_v7());
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().to_string().c_str());
      return 1;
    }
    const auto archive = static_cast<long long>(built->size_bytes);
    std::printf("%-40s %12lld %12lld %12lld %10.3f\n", o.what, archive, static_cast<long long>(least) - archive,
                static_cast<long long>(most) - archive, median(times));
    std::fflush(stdout);
    stdfs::remove_all(dir);
    stdfs::remove_all(spool);
  }

  // What costs a plugin one call or a few seconds: the estimate's time and peak memory, in a
  // child process that does nothing else. A tree of JSON records shows the memory the samples
  // take.
  std::printf("\n%-40s %10s %14s\n", "final directory", "est_s", "est_rss_KiB");
  std::fflush(stdout);
  auto measure = [&](const char* what, const std::string& dir) {
    Measured m = spawn_and_measure({self, "--estimate", what, dir});
    if (m.status != 0) {
      std::fprintf(stderr, "the estimate of %s failed\n", what);
      std::exit(1);
    }
  };
  stdfs::create_directories(base + "/empty");
  measure("nothing but the document", base + "/empty");
  many_files(base + "/records", 2000, [](Rng& r) { return json_records(20000, r); });
  measure("2000 JSON records of 20 kB", base + "/records");
  stdfs::remove_all(base + "/records");
  {
    // A file system that takes a file of the largest size: this one, or a tmpfs.
    for (const std::string& at : {base, std::string("/dev/shm")}) {
      const std::string dir = at + "/sparse-" + std::to_string(::getpid());
      stdfs::create_directories(dir);
      const int fd = ::open((dir + "/x.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const bool made = fd >= 0 && ::ftruncate(fd, LLONG_MAX) == 0;
      if (fd >= 0) ::close(fd);
      if (made) measure("a sparse file of 2^63-1 bytes", dir);
      stdfs::remove_all(dir);
      if (made) break;
    }
  }
  {
    const std::string dir = base + "/chain";
    const std::string name(255, 'd');
    stdfs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 100000 && fd >= 0; ++i) {
      const int next =
          ::mkdirat(fd, name.c_str(), 0755) == 0 ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
    measure("100000 directories deep, 255-byte names", dir);
    // Removed from the top: each level in turn takes the place of the one above it.
    const std::string top = dir + "/" + name, second = top + "/" + name, spare = dir + "/.up";
    while (::rename(second.c_str(), spare.c_str()) == 0 && ::rmdir(top.c_str()) == 0 &&
           ::rename(spare.c_str(), top.c_str()) == 0) {
    }
    ::rmdir(top.c_str());
  }
  stdfs::remove_all(base);
  return 0;
}
