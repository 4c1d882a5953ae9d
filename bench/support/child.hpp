// Whole child processes, timed: wall time, peak resident set and exit status of one run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fw::bench {

struct Measured {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;  // the exit status; -1 when the child did not exit
};

enum class ChildOutput { Inherited, Discarded };

// Runs argv[0] (looked up in PATH) with `argv` and this process's environment, and waits for
// it. A child that cannot be started ends this process with a message.
Measured spawn_and_measure(const std::vector<std::string>& argv, ChildOutput out = ChildOutput::Inherited);

// The run of median wall time out of `runs`, with the largest peak resident set of all of them
// and the first failing status, if any.
Measured median_of(int runs, const std::vector<std::string>& argv, ChildOutput out = ChildOutput::Inherited);

// Starts a long-running child, `args[0]` by its path, with exactly `env`: its input and output
// on /dev/null and its errors into `stderr_path` (which may be /dev/null). A child that cannot be
// started ends this process with a message.
pid_t spawn_service(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& stderr_path);

// Asks a child started by spawn_service to stop (SIGTERM) and waits for its end; sets `pid` to
// -1. Nothing happens for a pid of -1.
void stop_service(pid_t& pid);

}  // namespace fw::bench
