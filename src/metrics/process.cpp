/*
 * Reads the process's own figures from a /proc entry and stores them in the process gauges of
 * Metrics. The parsers are pure functions over file text. read_at opens names relative to one
 * directory descriptor, so every read in a refresh uses the same entry. refresh_process_metrics
 * runs CPU, memory and descriptor steps in that order; a failure logs and skips its own step, and
 * the later steps still run. Values too large for int64 are clamped to its maximum rather than
 * wrapped.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"

namespace fw::metrics {

namespace {

constexpr const char* kTarget = "ferrowick.exporter.process";
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The whole content of `name` under the directory `dirfd`, or the errno of the failing call.
Result<std::string, int> read_at(int dirfd, const char* name) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec.
  fs::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The limit is checked after each append, so up to 1 MiB plus one 4096-byte chunk is held
    // before EFBIG is returned.
    if (out.size() > (1u << 20)) return EFBIG;  // these files are a few hundred bytes
  }
  return out;
}

// Splits on runs of space, tab and line feed, with no empty parts: " a\tb\n" gives "a" and "b".
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(v); }

int64_t mul_clamp(uint64_t a, uint64_t b) {
  uint64_t r;
  // A GCC/Clang builtin; it returns true when the product does not fit in 64 bits.
  if (__builtin_mul_overflow(a, b, &r)) return kI64Max;
  return clamp_i64(r);
}

}  // namespace

// Lines are matched by prefix, and the first matching row decides. "Max open files   1024   4096
// files" gives parts "1024", "4096" and "files", so the soft limit is 1024. A bad first match
// returns nullopt without looking further.
std::optional<int64_t> parse_max_open_files(std::string_view limits) {
  constexpr std::string_view kRow = "Max open files";
  size_t pos = 0;
  while (pos < limits.size()) {
    size_t eol = limits.find('\n', pos);
    if (eol == std::string_view::npos) eol = limits.size();
    std::string_view line = limits.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.substr(0, kRow.size()) != kRow) continue;
    auto parts = split_ws(line.substr(kRow.size()));
    if (parts.empty()) return std::nullopt;
    if (parts[0] == "unlimited") return kI64Max;
    auto v = text::parse_u64(parts[0], text::LeadingPlus::Refused);
    if (!v) return std::nullopt;
    return clamp_i64(*v);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_stat_cpu_ticks(std::string_view stat) {
  // The command name (field 2) is parenthesised and may itself hold spaces and ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto parts = split_ws(stat.substr(close + 1));
  // parts[0] is field 3; fields 14 and 15 are parts[11] and parts[12].
  if (parts.size() < 13) return std::nullopt;
  auto utime = text::parse_u64(parts[11], text::LeadingPlus::Refused);
  auto stime = text::parse_u64(parts[12], text::LeadingPlus::Refused);
  if (!utime || !stime) return std::nullopt;
  uint64_t sum;
  // A sum that overflows is treated as unreadable.
  if (__builtin_add_overflow(*utime, *stime, &sum)) return std::nullopt;
  return sum;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_statm(std::string_view statm) {
  auto parts = split_ws(statm);
  if (parts.size() < 2) return std::nullopt;
  auto size = text::parse_u64(parts[0], text::LeadingPlus::Refused);
  auto resident = text::parse_u64(parts[1], text::LeadingPlus::Refused);
  if (!size || !resident) return std::nullopt;
  return std::pair{*size, *resident};
}

// Each failure (directory, read or parse) returns 0.
int64_t read_max_open_files(const std::string& proc_self) {
  fs::UniqueFd dir(::open(proc_self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  auto text = read_at(dir.get(), "limits");
  if (!text) return 0;
  return parse_max_open_files(*text).value_or(0);
}

void refresh_process_metrics(Metrics& metrics, const std::string& proc_self) {
  fs::UniqueFd dir(::open(proc_self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    std::string err = os_error_text(errno);
    FW_WARN(kTarget, "failed to open the process's /proc entry", {"error", err});
    return;
  }

  // CPU seconds.
  if (auto stat = read_at(dir.get(), "stat"); !stat) {
    std::string err = os_error_text(stat.error());
    FW_WARN(kTarget, "failed to read /proc/self/stat", {"error", err});
  } else if (auto ticks = parse_stat_cpu_ticks(*stat); !ticks) {
    FW_WARN(kTarget, "failed to read /proc/self/stat", {"error", "unexpected stat format"});
  } else {
    // Integer division drops the fraction: 300 ticks at 100 Hz give 3 seconds. If sysconf gives no
    // positive rate, the gauge is left as it was.
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz > 0) metrics.set_process_cpu_seconds(clamp_i64(*ticks / static_cast<uint64_t>(hz)));
  }

  // Virtual and resident memory.
  if (auto statm = read_at(dir.get(), "statm"); !statm) {
    std::string err = os_error_text(statm.error());
    FW_WARN(kTarget, "failed to read /proc/self/statm", {"error", err});
  } else if (auto pages = parse_statm(*statm); !pages) {
    FW_WARN(kTarget, "failed to read /proc/self/statm", {"error", "unexpected statm format"});
  } else {
    long page = ::sysconf(_SC_PAGESIZE);
    // If the page size is unavailable it becomes 0, so both memory gauges read 0. Example: 1000
    // pages of 4096 bytes give 4096000.
    uint64_t psize = page > 0 ? static_cast<uint64_t>(page) : 0;
    metrics.set_process_virtual_memory_bytes(mul_clamp(pages->first, psize));
    metrics.set_process_resident_memory_bytes(mul_clamp(pages->second, psize));
  }

  // Open descriptors: the kernel reports their number as the directory's size; older kernels
  // report 0, and then the entries are counted.
  struct stat st {};
  if (::fstatat(dir.get(), "fd", &st, 0) != 0) {
    std::string err = os_error_text(errno);
    FW_WARN(kTarget, "failed to count open descriptors", {"error", err});
    return;
  }
  // A positive directory size is taken as the count directly, with no entries read.
  if (st.st_size > 0) {
    metrics.set_process_open_fds(static_cast<int64_t>(st.st_size));
    return;
  }
  fs::UniqueFd fdd(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // On success fdopendir takes ownership of the descriptor. fdd is released only after that, so on
  // failure fdd still closes it.
  fs::UniqueDir d(fdd.valid() ? ::fdopendir(fdd.get()) : nullptr);
  if (!d) {
    std::string err = os_error_text(errno);
    FW_WARN(kTarget, "failed to count open descriptors", {"error", err});
    return;
  }
  fdd.release();
  int64_t count = 0;
  // readdir returns null both at the end and on error; only an error sets errno, so it is cleared
  // first.
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    // The count includes the descriptors this function holds open: the /proc entry and the fd
    // directory being read.
    if (n != "." && n != "..") ++count;
  }
  int rerr = errno;
  // errno is saved before the stream is closed, because closing may change it.
  d.reset();
  if (rerr != 0) {
    std::string err = os_error_text(rerr);
    FW_WARN(kTarget, "failed to count open descriptors", {"error", err});
    return;
  }
  metrics.set_process_open_fds(count);
}

}  // namespace fw::metrics
