/*
 * Test helpers that run work in a forked child and report how it ended, how far its peak resident
 * memory grew, and the text it returned. The child writes a decimal KiB figure, a newline, then
 * the text into a close-on-exec pipe, and the parent reads to end of file, reaps the child and
 * splits that report. Optional limits shrink the child's descriptor headroom or run the work on a
 * thread with a chosen stack size. Scoped guards lower effective permission-bypass capabilities or
 * the descriptor limit, and restore them on destruction.
 */
#include "collect/support/collect_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fw::test {

bool process_alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = content.rfind(')');
  // The state letter follows ") " after the command name; searching from the end copes with
  // parentheses inside the name. A zombie or a missing /proc entry counts as not alive.
  if (close_paren == std::string::npos || close_paren + 2 >= content.size()) return false;
  return content[close_paren + 2] != 'Z';
}

namespace {

constexpr unsigned kBypassCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool set_effective(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (unsigned cap : kBypassCaps) {
    // Capabilities span two 32-bit words: cap / 32 picks the word, cap % 32 the bit. Turning on
    // re-raises only bits that are also permitted.
    const uint32_t bit = 1u << (cap % 32);
    if (on) data[cap / 32].effective |= data[cap / 32].permitted & bit;
    else data[cap / 32].effective &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FilePermissionsApply::FilePermissionsApply() { dropped_ = set_effective(false); }

// Restores only if the drop succeeded, so a failed capget or capset leaves the set untouched.
FilePermissionsApply::~FilePermissionsApply() {
  if (dropped_) set_effective(true);
}

namespace {

// A "Vm...:" line of /proc/self/status, in KiB.
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(f, line)) {
    // rfind at position 0 is a prefix test; strtol skips the spaces after the colon.
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The smallest descriptor limit under which `spare` more descriptors can be opened.
rlim_t limit_leaving(int spare) {
  std::vector<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor is skipped because it is closed before the limit is applied.
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) open.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  // With descriptors 0, 1, 2 open and spare 2: limit 4 leaves one free, limit 5 leaves two, so 5
  // is returned.
  for (int limit = spare;; ++limit) {
    int taken = 0;
    for (int fd : open) taken += fd < limit ? 1 : 0;
    if (limit - taken >= spare) return static_cast<rlim_t>(limit);
  }
}

struct ThreadWork {
  const std::function<std::string()>* work;
  std::string text;
};

void* run_work(void* arg) {
  auto* t = static_cast<ThreadWork*>(arg);
  t->text = (*t->work)();
  return nullptr;
}

[[noreturn]] void child_main(int out, const std::function<std::string()>& work, const ChildLimits& limits) {
  std::optional<ScopedDescriptorLimit> descriptors;
  if (limits.spare_descriptors) descriptors.emplace(*limits.spare_descriptors);
  // The peak is measured from here.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long start = status_kib("VmRSS");
  std::string text;
  if (limits.stack_bytes > 0) {
    ThreadWork t{&work, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, limits.stack_bytes);
    pthread_t thread;
    // A failed thread creation becomes the text, and the report is still sent.
    if (pthread_create(&thread, &attr, run_work, &t) != 0) {
      text = "pthread_create failed";
    } else {
      pthread_join(thread, nullptr);
      text = std::move(t.text);
    }
    pthread_attr_destroy(&attr);
  } else {
    text = work();
  }
  const std::string report = std::to_string(status_kib("VmHWM") - start) + "\n" + text;
  size_t off = 0;
  // Partial writes are retried; a failed write leaves a truncated report. _exit skips the
  // inherited parent's exit handlers and static destructors.
  while (off < report.size()) {
    const ssize_t n = ::write(out, report.data() + off, report.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

ScopedDescriptorLimit::ScopedDescriptorLimit(int spare) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) throw std::runtime_error("getrlimit failed");
  previous_ = lim.rlim_cur;
  // Only the soft limit changes; the destructor puts back previous_ only after a successful set.
  lim.rlim_cur = limit_leaving(spare);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) throw std::runtime_error("setrlimit failed");
  set_ = true;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  rlimit lim{};
  if (set_ && ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = static_cast<rlim_t>(previous_);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

ChildResult run_in_child(const std::function<std::string()>& work, const ChildLimits& limits) {
  ChildResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.text = "pipe failed";
    return r;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child_main(fds[1], work, limits);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) report.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  // A failed fork also ends here; its read returned end of file at once because both write ends
  // were gone.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    r.text = "fork or wait failed";
    return r;
  }
  r.exited = WIFEXITED(status);
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const size_t nl = report.find('\n');
  // A report without a newline leaves peak_growth_kib and text at their defaults.
  if (nl != std::string::npos) {
    r.peak_growth_kib = std::strtol(report.c_str(), nullptr, 10);
    r.text = report.substr(nl + 1);
  }
  return r;
}

std::string describe(const ChildResult& r) {
  std::ostringstream s;
  if (r.exited) s << "exited";
  else s << "killed by signal " << r.signal;
  s << ", peak memory +" << r.peak_growth_kib << " KiB";
  if (!r.text.empty()) s << ": " << r.text;
  return s.str();
}

}  // namespace fw::test
