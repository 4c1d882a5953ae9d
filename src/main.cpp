#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/entry.hpp"
#include "common/blocking.hpp"

int main(int argc, char** argv) {
  const int status = fw::cli::main_entry(argc, argv);
  // A store call or file job that a stopping task gave up may still be running. It ends soon;
  // one that does not must not meet the static objects that a normal exit destroys.
  if (!fw::wait_blocking_idle(std::chrono::seconds(5))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
