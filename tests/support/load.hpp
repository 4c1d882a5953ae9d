// How much work a heavy test may ask of the machine it runs on: the tests that start the binary
// hundreds of times scale their parallel workers to the processors they may use, and their work
// to the build (an instrumented binary runs several times slower).
#pragma once

namespace fw::test {

// The processors this process may run on (its affinity mask, as nproc counts them); at least 1.
int usable_cpus();

// True when this build runs under AddressSanitizer or ThreadSanitizer.
constexpr bool instrumented_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace fw::test
