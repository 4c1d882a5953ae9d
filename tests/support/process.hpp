// Running a program as a child process and collecting what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace fw::test {

struct ProcessResult {
  bool exited = false;   // ended through exit(); false when killed by a signal
  int status = -1;       // exit status when exited
  int signal = 0;        // terminating signal otherwise
  std::string out;       // standard output
  std::string err;       // standard error
};

struct SpawnOptions {
  // Extra "NAME=value" entries; the child otherwise gets this process's environment minus
  // the variables the program reads (QOZ_*, NO_COLOR, NOTIFY_SOCKET, WATCHDOG_USEC).
  std::vector<std::string> env;
  // false: the child's environment is `env` alone.
  bool inherit_env = true;
  // Standard output is a pipe whose reading end is already closed.
  bool stdout_closed_pipe = false;
  // Working directory of the child; empty keeps this process's.
  std::string cwd;
};

// Runs `program` with `args` (not including the program name, which is `program` itself). A
// program name without a slash is looked up on PATH. Standard input is /dev/null.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const SpawnOptions& opts = {});

// Runs the built ferrowick executable.
ProcessResult ferrowick(const std::vector<std::string>& args, const SpawnOptions& opts = {});

// argv[0] with the rest of argv as its arguments (no shell).
ProcessResult run_command(const std::vector<std::string>& argv);

// `command` through /bin/sh -c.
ProcessResult run_shell(const std::string& command);

// How a run ended and what it wrote, for failure messages.
std::string describe(const ProcessResult& r);

}  // namespace fw::test
