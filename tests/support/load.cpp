/*
 * Counts the processors the calling thread may run on through its affinity mask, never fewer than
 * 1.
 */
#include "support/load.hpp"

#include <sched.h>

namespace fw::test {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

}  // namespace fw::test
