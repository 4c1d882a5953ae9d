#include <malloc.h>

#include "cli/entry.hpp"

int main(int argc, char** argv) {
  // The daemon's few threads allocate little and rarely at once. One allocator arena per thread
  // would keep each its own freed pages, so memory would creep up for hours as every thread's
  // arena reaches its working size; two arenas hold it flat.
  mallopt(M_ARENA_MAX, 2);
  return fw::cli::main_entry(argc, argv);
}
