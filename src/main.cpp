#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cli/entry.hpp"
#include "common/blocking.hpp"

int main(int argc, char** argv) {
  // The daemon's threads (runtime, store and file pools) allocate little and rarely at once. One
  // allocator arena per thread would keep each its own freed pages, so memory would creep up
  // for hours as every thread's arena reaches its working size; two arenas hold it flat.
  mallopt(M_ARENA_MAX, 2);

  const int status = fw::cli::main_entry(argc, argv);
  // A store call or file job that a stopping task gave up may still be running. It ends soon;
  // one that does not must not meet the static objects that a normal exit destroys.
  if (!fw::wait_blocking_idle(std::chrono::seconds(5))) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
