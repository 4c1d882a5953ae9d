#include "collect/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collect/output_cap.hpp"
#include "collect/plugin_files.hpp"
#include "common/blocking.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fw::collect {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kPluginTarget = "ferrowick.plugin";
constexpr const char* kTruncTarget = "ferrowick.plugin.output_truncated";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Timers cannot hold arbitrarily far deadlines; a limit this long never ends a plugin anyway.
constexpr std::chrono::nanoseconds kLongestTimer = std::chrono::hours(24 * 365 * 50);

// The plugin's whole environment.
constexpr const char* kChildHome = "/usr/libexec/halvex-ui-backend";
constexpr const char* kChildPath = "/bin:/sbin:/usr/bin:/usr/sbin";

// The file the interpreter is started from. A name with a "/" is used as it stands; a bare name
// is looked up in the plugin's own PATH, as a shell or execvp would: the first directory that
// holds an executable regular file of that name. The error is EACCES when only files that
// cannot be run were found, else ENOENT.
Result<std::string, int> find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  int error = ENOENT;
  std::string_view dirs = kChildPath;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = fs::join(dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
    error = EACCES;
  }
  return unexpected(error);
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read ends of the output pipes
  int err = -1;
};

// Starts the interpreter; returns the errno of the failure.
Result<Spawned, int> spawn_child(const std::string& python_bin, const std::string& plugin_path,
                                 const std::string& preliminary_dir, int64_t time_value) {
  auto program = find_program(python_bin);
  if (!program) return unexpected(program.error());

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return unexpected(errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return unexpected(e);
  }

  std::string time_arg = "--time=" + std::to_string(time_value);
  std::vector<char*> argv = {const_cast<char*>(python_bin.c_str()), const_cast<char*>(plugin_path.c_str()),
                             const_cast<char*>(preliminary_dir.c_str()), time_arg.data(), nullptr};
  std::string home = std::string("HOME=") + kChildHome;
  std::string path = std::string("PATH=") + kChildPath;
  char* envp[] = {home.data(), path.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  // Nothing of the service but the three standard streams reaches the plugin.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // sigfillset leaves out the C library's two internal signals (32 and 33), which the spawn
  // then sets to "ignore" in the child, and an ignored signal stays ignored across exec. The
  // plugin gets default dispositions for those too.
  for (int sig : {32, 33}) {
    const unsigned bit = static_cast<unsigned>(sig - 1);
    all.__val[bit / (8 * sizeof(all.__val[0]))] |= 1UL << (bit % (8 * sizeof(all.__val[0])));
  }
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &fa, &at, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return unexpected(rc);
  }
  return Spawned{pid, out[0], err[0]};
}

// Kills and reaps a child that was not reaped on the normal path (the run was abandoned).
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0 && !reaped_) {
      ::killpg(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void set_reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct Exit {
  PluginStatus status = PluginStatus::FailedRun;
  std::optional<int32_t> exit_code;
};

// What one look at the child found.
struct Reaped {
  enum class State { Exited, NotYet, Failed } state = State::Failed;
  Exit exit;      // when Exited
  int error = 0;  // the errno, when Failed
};

// Reaps the child when it has ended, without waiting for it. The runtime's readiness report
// for the pidfd is no promise that the child has exited, and the descriptor is non-blocking:
// "no child has exited yet" and EAGAIN both mean "not yet".
Reaped reap(int pidfd) {
  siginfo_t si{};
  for (;;) {
    si = siginfo_t{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, WEXITED | WNOHANG) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {Reaped::State::NotYet, {}, 0};
    return {Reaped::State::Failed, {}, errno};
  }
  if (si.si_pid == 0) return {Reaped::State::NotYet, {}, 0};
  Exit e;
  if (si.si_code == CLD_EXITED) {
    e.exit_code = si.si_status;
    e.status = si.si_status == 0 ? PluginStatus::Ok : PluginStatus::FailedRun;
  } else {
    e.status = PluginStatus::Killed;
  }
  return {Reaped::State::Exited, e, 0};
}

// Tests make the wait for a child's end report readiness at once through this hook.
std::mutex g_wait_hook_mu;
std::function<bool()> g_wait_hook;
std::atomic<bool> g_wait_hook_set{false};

bool wait_hook_fires() {
  if (!g_wait_hook_set.load(std::memory_order_relaxed)) return false;
  std::function<bool()> hook;
  {
    std::lock_guard lock(g_wait_hook_mu);
    hook = g_wait_hook;
  }
  return hook && hook();
}

asio::awaitable<void> read_plugin_output(asio::posix::stream_descriptor& stream, const char* stream_name,
                                         const std::string& plugin, const std::string& run_id) {
  std::array<char, OutputCap::kReadSize> buf;
  OutputCap cap;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kAwait);
    if (ec || n == 0) break;
    auto step = cap.feed(std::string_view(buf.data(), n));
    if (step.chunk) {
      std::string msg = "plugin " + plugin + " " + stream_name + ": " + *step.chunk;
      FW_INFO(kPluginTarget, msg, {"plugin", plugin}, {"run_id", run_id}, {"stream", stream_name},
              {"chunk", *step.chunk});
    }
    if (step.cap_reached) {
      FW_INFO(kTruncTarget, "output cap reached; further bytes will be counted but not logged", {"plugin", plugin},
              {"run_id", run_id}, {"stream", stream_name}, {"cap_bytes", OutputCap::kCapBytes});
    }
  }
  if (cap.truncated() > 0) {
    FW_INFO(kTruncTarget, "output stream truncated", {"plugin", plugin}, {"run_id", run_id}, {"stream", stream_name},
            {"truncated_bytes", cap.truncated()});
  }
}

// A failure that tests make the next plugin run meet once its child has started.
std::mutex g_fault_mu;
std::exception_ptr g_fault;
std::atomic<bool> g_fault_armed{false};

std::exception_ptr take_injected_fault() {
  if (!g_fault_armed.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(g_fault_mu);
  g_fault_armed.store(false, std::memory_order_relaxed);
  return std::exchange(g_fault, nullptr);
}

// Watches a started child to its end: captures its output, enforces the deadline, reaps it
// and classifies the exit. The descriptors are handed to the runtime here; until then the
// caller owns them, so nothing is left open when this throws.
asio::awaitable<Exit> supervise(const std::string& name, pid_t pid, fs::UniqueFd& out_fd, fs::UniqueFd& err_fd,
                                ChildGuard& guard, const RunnerSettings& settings, const std::string& run_id) {
  if (auto injected = take_injected_fault()) std::rethrow_exception(injected);

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, out_fd.get());
  out_fd.release();
  asio::posix::stream_descriptor err(ex, err_fd.get());
  err_fd.release();
  fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd_errno = errno;
  std::optional<asio::posix::stream_descriptor> pidd;
  // The runtime makes the descriptor non-blocking once it waits on it; made so from the start,
  // a look at the child never blocks a thread of the runtime, whenever it comes.
  if (pidfd.valid()) {
    ::fcntl(pidfd.get(), F_SETFL, ::fcntl(pidfd.get(), F_GETFL) | O_NONBLOCK);
    pidd.emplace(ex, pidfd.get());
    pidfd.release();
  }
  const int pid_handle = pidd ? pidd->native_handle() : -1;

  asio::steady_timer deadline(ex);
  deadline.expires_after(std::min(settings.per_script_timeout.to_chrono(), kLongestTimer));
  asio::steady_timer drain_limit(ex);
  bool readers_done = false;
  Exit result;

  auto wait_failed = [&](const std::string& error) {
    std::string msg = "plugin " + name + " wait failed: " + error;
    FW_WARN(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"error", error});
    result = Exit{PluginStatus::FailedRun, std::nullopt};
  };

  // Waits until the pidfd is reported ready or the deadline passes: 0 ready (with the error of
  // the wait), 1 deadline.
  auto wait_ready_or_deadline = [&]() -> asio::awaitable<std::pair<int, boost::system::error_code>> {
    if (wait_hook_fires()) co_return std::pair{0, boost::system::error_code{}};
    auto first =
        co_await (pidd->async_wait(asio::posix::stream_descriptor::wait_read, kAwait) || deadline.async_wait(kAwait));
    if (first.index() == 1) co_return std::pair{1, boost::system::error_code{}};
    co_return std::pair{0, std::get<0>(std::get<0>(first))};
  };

  // Reaps a child that has been killed, going back to waiting while it has not yet exited.
  auto reap_killed = [&]() -> asio::awaitable<void> {
    for (;;) {
      if (!wait_hook_fires()) {
        auto [ec] = co_await pidd->async_wait(asio::posix::stream_descriptor::wait_read, kAwait);
        if (ec) co_return;  // the guard reaps it
      }
      Reaped r = reap(pid_handle);
      if (r.state == Reaped::State::NotYet) continue;
      if (r.state == Reaped::State::Exited) guard.set_reaped();
      co_return;
    }
  };

  auto waiter = [&]() -> asio::awaitable<void> {
    if (!pidd) {
      wait_failed(os_error_text(pidfd_errno));
    } else {
      for (;;) {
        auto [which, ec] = co_await wait_ready_or_deadline();
        if (which == 1) {
          ::killpg(pid, SIGKILL);
          co_await reap_killed();
          result = Exit{PluginStatus::Timeout, std::nullopt};
          if (::killpg(pid, 0) != 0 && errno == EPERM) {
            std::string msg = "plugin " + name +
                              " timeout kill left survivors we cannot signal (foreign-uid processes; is CAP_KILL "
                              "missing from the unit?)";
            FW_WARN(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"pgid", static_cast<int64_t>(pid)});
          }
          break;
        }
        if (ec) {
          wait_failed(ec.message());
          break;
        }
        Reaped r = reap(pid_handle);
        if (r.state == Reaped::State::NotYet) continue;  // woken before the child ended: wait on
        if (r.state == Reaped::State::Exited) {
          result = r.exit;
          guard.set_reaped();
        } else {
          wait_failed(os_error_text(r.error));
        }
        break;
      }
    }
    // The plugin has ended; its output is read for a bounded time more. A process it left
    // behind that still holds a pipe open must not hold the collection.
    if (!readers_done) {
      drain_limit.expires_after(settings.output_drain_limit);
      auto [ec] = co_await drain_limit.async_wait(kAwait);
      if (!ec && !readers_done) {
        boost::system::error_code ignored;
        out.cancel(ignored);
        err.cancel(ignored);
        ::killpg(pid, SIGKILL);
        std::string msg = "plugin " + name + " left its output open after it ended; capture stopped and its " +
                          "process group killed";
        FW_WARN(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"pgid", static_cast<int64_t>(pid)});
      }
    }
  };

  auto readers = [&]() -> asio::awaitable<void> {
    co_await (read_plugin_output(out, "stdout", name, run_id) && read_plugin_output(err, "stderr", name, run_id));
    readers_done = true;
    drain_limit.cancel();
  };

  co_await (waiter() && readers());
  boost::system::error_code ignored;
  out.close(ignored);
  err.close(ignored);
  co_return result;
}

asio::awaitable<RunReport> run_plugin_body(std::string plugin_path, std::string preliminary_dir,
                                           std::string final_dir, RunnerSettings settings, std::string run_id,
                                           int64_t time_value) {
  const std::string name = plugin_name(plugin_path);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (ns < 0) ns = 0;
    return Duration{static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
  };

  auto spawned = spawn_child(settings.python_bin, plugin_path, preliminary_dir, time_value);
  if (!spawned) {
    std::string err = os_error_text(spawned.error());
    std::string msg = "plugin " + name + " failed to spawn: " + err;
    FW_WARN(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"error", err});
    co_return RunReport{name, std::nullopt, elapsed(), PluginStatus::FailedRun};
  }
  fs::UniqueFd out_fd(spawned->out);
  fs::UniqueFd err_fd(spawned->err);
  // Declared after the descriptors: on every way out the group is killed and the child reaped
  // before its pipes are closed.
  ChildGuard guard(spawned->pid);

  // A failure of the runtime itself (a descriptor it refuses, memory running out) ends this
  // plugin's run, not the collection: the guard kills the child, the descriptors are closed.
  Exit result;
  std::optional<std::string> failure;
  try {
    result = co_await supervise(name, spawned->pid, out_fd, err_fd, guard, settings, run_id);
    if (fs::file_name(plugin_path) == kBackendInfoFile && result.status == PluginStatus::Ok) {
      // Copying, and reading the free space the copies keep, is file work: on the file workers.
      auto scoop = [settings, preliminary_dir, final_dir, name, run_id] {
        std::optional<SpaceBudget> budget;
        if (settings.space) budget.emplace(settings.space, kStoreReserveBytes, settings.guarded_devices);
        legacy_scoop(settings.legacy, preliminary_dir, final_dir, name, run_id, budget ? &*budget : nullptr);
      };
      co_await run_blocking(BlockingPool::Files, std::move(scoop));
    }
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  if (failure) {
    std::string msg = "plugin " + name + " run failed: " + *failure;
    FW_WARN(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"error", *failure});
    co_return RunReport{name, std::nullopt, elapsed(), PluginStatus::FailedRun};
  }

  RunReport report{name, result.exit_code, elapsed(), result.status};
  const uint64_t ms = report.duration.secs * 1000 + report.duration.nanos / 1'000'000;
  const std::string code = text::debug_option_i32(report.exit_code);
  std::string msg = "plugin " + name + " complete: " + status_name(report.status) + " exit=" + code + " in " +
                    std::to_string(ms) + "ms";
  FW_INFO(kPluginTarget, msg, {"plugin", name}, {"run_id", run_id}, {"status", status_name(report.status)},
          {"exit_code", code}, {"duration_ms", ms});
  co_return report;
}

}  // namespace

namespace testing {

void fail_next_run(std::exception_ptr e) {
  std::lock_guard lock(g_fault_mu);
  g_fault = std::move(e);
  g_fault_armed.store(true, std::memory_order_relaxed);
}

void set_wait_hook(std::function<bool()> hook) {
  std::lock_guard lock(g_wait_hook_mu);
  g_wait_hook_set.store(static_cast<bool>(hook), std::memory_order_relaxed);
  g_wait_hook = std::move(hook);
}

}  // namespace testing

asio::awaitable<RunReport> run_plugin(std::string plugin_path, std::string preliminary_dir, std::string final_dir,
                                      RunnerSettings settings, std::string run_id, int64_t time_value) {
  // The run and its two readers share state, so they run on one strand whatever executor the
  // caller is on.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    run_plugin_body(std::move(plugin_path), std::move(preliminary_dir),
                                                    std::move(final_dir), std::move(settings), std::move(run_id),
                                                    time_value),
                                    asio::use_awaitable);
}

}  // namespace fw::collect
