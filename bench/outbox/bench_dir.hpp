// Where the outbox benchmarks keep their databases: $FW_BENCH_DIR, else /dev/shm when present
// (so that the figures show the store's own cost rather than the disk's sync latency), else
// $TMPDIR or /tmp.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline std::string bench_base() {
  if (const char* d = std::getenv("FW_BENCH_DIR")) return d;
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  if (const char* t = std::getenv("TMPDIR")) return t;
  return "/tmp";
}
