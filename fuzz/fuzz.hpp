// What every fuzz target shares: the entry point that libFuzzer calls (and, in the ordinary test
// build, the replay runner), and a check that stops the process when a property fails, in
// builds with and without sanitizers alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define FW_FUZZ_CHECK(cond)                                                                       \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);        \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

namespace fw::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fw::fuzz
