/*
 * Starts child processes with posix_spawn and reports how they ran. spawn_and_measure times one
 * run to its end and takes its peak resident set from wait4. median_of repeats that and folds the
 * runs into one result. spawn_service and stop_service form a pair for long-running children: the
 * pid from the first goes to the second, which sets it back to -1.
 */
#include "child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace fw::bench {

Measured spawn_and_measure(const std::vector<std::string>& argv, ChildOutput out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only the child's stdout moves to /dev/null; stderr stays shared with this process.
  if (out == ChildOutput::Discarded) posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    std::exit(1);
  }
  int st = 0;
  rusage ru{};
  // Retries when a signal interrupts the wait; wait4 also fills `ru` with the child's resource
  // usage.
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.max_rss_kib = ru.ru_maxrss;
  // A child ended by a signal gets -1.
  m.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return m;
}

Measured median_of(int runs, const std::vector<std::string>& argv, ChildOutput out) {
  std::vector<Measured> all;
  for (int i = 0; i < runs; ++i) all.push_back(spawn_and_measure(argv, out));
  std::sort(all.begin(), all.end(), [](const Measured& a, const Measured& b) { return a.seconds < b.seconds; });
  // The middle run by wall time: with 5 runs, index 2, the third fastest.
  Measured m = all[all.size() / 2];
  for (const auto& x : all) {
    m.max_rss_kib = std::max(m.max_rss_kib, x.max_rss_kib);
    // The runs are sorted by time here, so this keeps the failing status of the fastest failing
    // run, not the earliest one.
    if (x.status != 0 && m.status == 0) m.status = x.status;
  }
  return m;
}

pid_t spawn_service(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& stderr_path) {
  // Copies, because the argv and envp arrays need non-const char pointers that stay valid through
  // the spawn.
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : e) envp.push_back(x.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn rather than posix_spawnp: args[0] must be a path, with no PATH lookup.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

void stop_service(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace fw::bench
