// Saturating integer arithmetic: the exact result, or the nearest end of the result type's range
// when the exact result lies beyond it. For sums of times, sizes and counts that a far-off
// setting ("300y") or a long life could push past the type's end.
#pragma once

#include <cstdint>
#include <limits>

namespace fw {

constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

constexpr int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A signed time or count moved forward by an unsigned amount.
constexpr int64_t saturating_add(int64_t a, uint64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

// A signed time or count moved back by an unsigned amount.
constexpr int64_t saturating_sub(int64_t a, uint64_t b) {
  int64_t r = 0;
  return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<int64_t>::min() : r;
}

}  // namespace fw
