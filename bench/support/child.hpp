// Whole child processes, timed: wall time, peak resident set and exit status of one run.
#pragma once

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

}  // namespace fw::bench
