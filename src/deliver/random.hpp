// Random numbers for retry jitter and multipart boundaries: the operating system's generator,
// buffered per thread.
#pragma once

#include <cstdint>

namespace fw::deliver {

// A uniformly distributed 64-bit value from getrandom(2).
uint64_t random_u64();

}  // namespace fw::deliver
