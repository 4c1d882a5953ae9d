/*
 * Runs a program as a child through posix_spawnp, with stdin on /dev/null and stdout and stderr on
 * pipes, and builds its environment from the caller's options. It reads both pipes to end of file,
 * waits for the child, and returns what the child wrote and how it ended. ferrowick, run_command
 * and run_shell are thin callers of run_program, and describe formats a result for assertion
 * messages.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace fw::test {
namespace {

// An entry whose text starts with one of these prefixes is never inherited.
bool dropped(std::string_view entry) {
  for (std::string_view p : {"QOZ_", "NO_COLOR=", "NOTIFY_SOCKET=", "WATCHDOG_USEC="})
    if (entry.substr(0, p.size()) == p) return true;
  return false;
}

// True when `entries` sets the variable that `entry` ("NAME=value") sets: the caller's own
// setting wins over an inherited one, since a process reads the first of two.
bool set_by(std::string_view entry, const std::vector<std::string>& entries) {
  // The name keeps its '=', so FOO= does not match FOOBAR=. For an entry without '=', npos + 1
  // wraps to 0, and the resulting empty name matches any entry.
  const std::string_view name = entry.substr(0, entry.find('=') + 1);
  for (const std::string& e : entries)
    if (std::string_view(e).substr(0, name.size()) == name) return true;
  return false;
}

void check(int rc, const char* what) {
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const SpawnOptions& opts) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  std::vector<std::string> env_store;
  if (opts.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e)
      if (!dropped(*e) && !set_by(*e, opts.env)) env_store.emplace_back(*e);
  } else {
    // Sanitizer settings travel along, so that an instrumented binary reports as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) {
        std::string entry = std::string(name) + "=" + v;
        if (!set_by(entry, opts.env)) env_store.push_back(std::move(entry));
      }
  }
  // The caller's entries come last, after the filtering above has removed inherited entries with
  // the same name.
  for (const std::string& e : opts.env) env_store.push_back(e);
  std::vector<char*> envp;
  // The pointers are taken only after env_store has stopped growing, so no reallocation can move
  // the strings under them.
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_store{program};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicated descriptors lose O_CLOEXEC, so the child keeps them across exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  // The child starts with SIGPIPE at its default action, whatever this process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  if (opts.stdout_closed_pipe) {
    // With the read end closed before the spawn, the child's writes to stdout fail; with SIGPIPE
    // at its default action, the child is killed by that signal unless it changes its handling.
    close(out[0]);
    out[0] = -1;
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must close its write ends, or reading would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    check(rc, "posix_spawn");
  }

  ProcessResult r;
  // Read both streams until end of file, so that neither pipe can fill up and block the child.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // A closed stdout starts the count at one open stream; poll ignores its negative descriptor.
  int open_count = (out[0] >= 0 ? 1 : 0) + 1;
  char buf[4096];
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Only the outcome that the wait status reports is recorded: an exit status, or a terminating
  // signal.
  if (WIFEXITED(ws)) {
    r.exited = true;
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  return r;
}

ProcessResult ferrowick(const std::vector<std::string>& args, const SpawnOptions& opts) {
  return run_program(FW_BINARY, args, opts);
}

ProcessResult run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_command: empty argv");
  // The first element is the program, which posix_spawnp looks up in PATH.
  return run_program(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
}

ProcessResult run_shell(const std::string& command) { return run_program("/bin/sh", {"-c", command}); }

std::string describe(const ProcessResult& r) {
  return "exited=" + std::to_string(r.exited) + " status=" + std::to_string(r.status) +
         " signal=" + std::to_string(r.signal) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

}  // namespace fw::test
