// Building the report archive of a large final directory, against GNU tar piping into gzip -6
// on the same tree, and the archive writer's peak memory at two tree sizes. Also the estimate of
// the archive's size that a collection makes before it builds (estimate_report): its time, and
// its figure against the archive then written.
//
//   bench_collect_archive [SIZE_MB...]        (default: 50 200)
//
// Each measurement runs in a fresh child process, so the peak resident set reported is the
// writer's own. Times are the median of three runs after one warm-up of the page cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
      const auto start = std::chrono::steady_clock::now();
      est_bytes = fw::collect::estimate_report(
                      tree, [&](const std::function<void(std::string_view)>& sink) { sink(document); },
                      static_cast<uint64_t>(run) + 1)
                      .archive_bytes;
      est_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    double o = median(ours), t = median(theirs);
    std::printf("%-8llu %12.3f %12.3f %8.3f %14ld %14llu %14llu %10.3f %14llu\n", static_cast<unsigned long long>(mb), o,
                t, o / t, rss, static_cast<unsigned long long>(ours_bytes), static_cast<unsigned long long>(tar_bytes),
                median(est_times), static_cast<unsigned long long>(est_bytes));
    std::fflush(stdout);
    stdfs::remove_all(tree);
  }
  stdfs::remove_all(base);
  return 0;
}
