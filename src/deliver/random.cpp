#include "deliver/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fw::deliver {

namespace {

// 64 values drawn at once, so that most draws cost no system call.
struct Pool {
  uint64_t values[64];
  size_t next = 64;

  void refill() {
    auto* p = reinterpret_cast<unsigned char*>(values);
    size_t need = sizeof values;
    while (need > 0) {
      const ssize_t n = ::getrandom(p, need, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::abort();  // the kernel's generator is always there on the systems we run on
      }
      p += n;
      need -= static_cast<size_t>(n);
    }
    next = 0;
  }
};

thread_local Pool t_pool;

}  // namespace

uint64_t random_u64() {
  if (t_pool.next == 64) t_pool.refill();
  const uint64_t v = t_pool.values[t_pool.next];
  t_pool.values[t_pool.next++] = 0;  // drawn values are not kept
  return v;
}

}  // namespace fw::deliver
