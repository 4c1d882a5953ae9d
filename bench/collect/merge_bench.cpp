// Merging one large plugin output into the report document, against Python reading the same
// file with json.load and writing it with json.dump(sort_keys=True, indent=2), in wall time and
// peak memory. Two shapes of output: an array of small objects (a package inventory) and a
// deep-ish tree of objects (hosts, devices, partitions ... with small leaf records).
//
//   bench_collect_merge [SIZE_MB...]                      (default: 1 10 100)
//   bench_collect_merge --merge PRELIMINARY_DIR FINAL_DIR  (one merge; the measured child)
//   bench_collect_merge --judge PRELIMINARY_DIR FINAL_DIR  (one merge and measure_report)
//
// Every measurement runs in a fresh child process, so the peak resident set reported is that
// run's own; a run on an output of "{}" shows each side's fixed cost. Times are the median of
// three runs below 50 MB, else of one. "judge s" is what a collection spends on judging the
// report before it writes it: the same merge, then the document rendered without being written
// and the archive's size estimated (measure_report).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.hpp"
#include "collect/build.hpp"

namespace {

using fw::bench::Measured;
using fw::bench::median_of;
using fw::bench::spawn_and_measure;

namespace stdfs = std::filesystem;

// A deterministic generator, so both sides read the same bytes.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

class Out {
 public:
  explicit Out(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) {
      std::perror(path.c_str());
      std::exit(1);
    }
  }
  ~Out() { std::fclose(f_); }
  void put(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f_);
    size_ += s.size();
  }
  uint64_t size() const { return size_; }

 private:
  FILE* f_;
  uint64_t size_ = 0;
};

const char* const kWords[] = {"lib", "core", "utils", "python3", "perl", "ssl", "zlib", "x11", "gtk", "dev",
                              "data", "common", "bin", "doc", "tools", "runtime"};

std::string word(Rng& r) { return kWords[r.next() % 16]; }

// One package record of about 170 bytes.
std::string package(Rng& r, uint64_t i) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"name\":\"%s-%s-%llu\",\"version\":\"%u.%u.%u-%u\",\"arch\":\"amd64\",\"installed\":%s,"
                "\"size\":%llu,\"score\":%.6f,\"summary\":\"%s %s %s\",\"depends\":[\"%s\",\"%s\"]}",
                word(r).c_str(), word(r).c_str(), static_cast<unsigned long long>(i),
                static_cast<unsigned>(r.next() % 10), static_cast<unsigned>(r.next() % 40),
                static_cast<unsigned>(r.next() % 100), static_cast<unsigned>(r.next() % 9),
                r.next() % 5 ? "true" : "false", static_cast<unsigned long long>(r.next() % 100000000),
                static_cast<double>(r.next() % 1000000) / 1000.0, word(r).c_str(), word(r).c_str(),
                word(r).c_str(), word(r).c_str(), word(r).c_str());
  return buf;
}

void write_array(const std::string& path, uint64_t bytes) {
  Out out(path);
  Rng r;
  out.put("[");
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    if (i) out.put(",");
    out.put(package(r, i));
  }
  out.put("]");
}

// A tree: hosts, each eight levels of objects three wide, with a small record at every leaf.
void subtree(Out& out, Rng& r, int depth) {
  if (depth == 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"used\":%llu,\"free\":%llu,\"ratio\":%.4f,\"mounted\":%s,\"fs\":\"%s\",\"label\":\"%s%llu\"}",
                  static_cast<unsigned long long>(r.next() % 1000000000),
                  static_cast<unsigned long long>(r.next() % 1000000000), static_cast<double>(r.next() % 10000) / 10000.0,
                  r.next() % 2 ? "true" : "false", word(r).c_str(), word(r).c_str(),
                  static_cast<unsigned long long>(r.next() % 1000));
    out.put(buf);
    return;
  }
  out.put("{");
  for (int i = 0; i < 3; ++i) {
    if (i) out.put(",");
    out.put("\"" + word(r) + "-" + std::to_string(depth) + "-" + std::to_string(i) + "\":");
    subtree(out, r, depth - 1);
  }
  out.put("}");
}

void write_tree(const std::string& path, uint64_t bytes) {
  Out out(path);
  Rng r;
  out.put("{");
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    if (i) out.put(",");
    out.put("\"host-" + std::to_string(i) + "\":");
    subtree(out, r, bytes < (2u << 20) ? 5 : 8);
  }
  out.put("}");
}

fw::collect::BuildRequest request(const std::string& prelim, const std::string& fin) {
  fw::collect::BuildRequest req;
  req.preliminary_dir = prelim;
  req.final_dir = fin;
  req.host.host_uuid = *fw::Uuid::parse("9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  req.run_id = *fw::Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");
  req.reports = {{"inventory", 0, {}, fw::collect::PluginStatus::Ok}};
  return req;
}

int judge_once(const std::string& prelim, const std::string& fin) {
  const fw::collect::BuildRequest req = request(prelim, fin);
  auto doc = fw::collect::merge_report(req);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().to_string().c_str());
    return 1;
  }
  const fw::collect::ReportSize size = fw::collect::measure_report(req, *doc);
  return size.document_bytes > 0 ? 0 : 1;
}

int merge_once(const std::string& prelim, const std::string& fin) {
  auto r = fw::collect::write_report_document(request(prelim, fin));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  return 0;
}

constexpr const char* kPython =
    "import json, sys\n"
    "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "json.dump(d, open(sys.argv[2], 'w', encoding='utf-8'), sort_keys=True, indent=2)\n";

void row(const char* shape, uint64_t bytes, const Measured& ours, const Measured& py, const Measured& judge) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-6s %8.1f  %8.3f %7.1f %8.1f   %8.3f %8.1f   %6.2fx %6.2f   %8.3f\n", shape, mb, ours.seconds,
              mb / ours.seconds, ours.max_rss_kib / 1024.0, py.seconds, py.max_rss_kib / 1024.0,
              py.seconds / ours.seconds, static_cast<double>(ours.max_rss_kib) / static_cast<double>(py.max_rss_kib),
              judge.seconds);
  if (ours.status != 0 || py.status != 0 || judge.status != 0)
    std::printf("  (failed: ours %d, python %d, judge %d)\n", ours.status, py.status, judge.status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--merge") return merge_once(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--judge") return judge_once(argv[2], argv[3]);

  std::vector<uint64_t> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mb.empty()) sizes_mb = {1, 10, 100};

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/fw-bench-merge-XXXXXX";
  if (!mkdtemp(base.data())) return 1;
  const std::string prelim = base + "/prelim", fin = base + "/final", input = prelim + "/inventory.json";
  stdfs::create_directories(prelim);
  const std::string self = stdfs::canonical("/proc/self/exe").string();
  const std::vector<std::string> ours = {self, "--merge", prelim, fin};
  const std::vector<std::string> judge = {self, "--judge", prelim, fin};
  const std::vector<std::string> py = {"python3", "-c", kPython, input, base + "/python.json"};

  std::printf("merge of one plugin output: ours (read, parse, write result.json) vs python3 json.load + "
              "json.dump(sort_keys=True, indent=2)\n");
  std::printf("%-6s %8s  %8s %7s %8s   %8s %8s   %7s %6s   %8s\n", "shape", "MB", "ours s", "MB/s", "RSS MiB", "py s",
              "RSS MiB", "speedup", "mem", "judge s");

  {
    Out(input).put("{}");
    row("empty", 0, median_of(3, ours), median_of(3, py), median_of(3, judge));
  }
  for (const char* shape : {"array", "tree"}) {
    for (uint64_t mb : sizes_mb) {
      const bool array = std::string(shape) == "array";
      if (array) write_array(input, mb * 1000000);
      else write_tree(input, mb * 1000000);
      const uint64_t bytes = stdfs::file_size(input);
      const int runs = mb < 50 ? 3 : 1;
      // One run to warm the page cache.
      spawn_and_measure(ours);
      Measured o = median_of(runs, ours);
      Measured p = median_of(runs, py);
      row(shape, bytes, o, p, median_of(runs, judge));
    }
  }
  std::printf("speedup: python time / ours; mem: our peak RSS / python's\n");
  stdfs::remove_all(base);
  return 0;
}
