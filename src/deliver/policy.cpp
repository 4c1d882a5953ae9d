/*
 * Turns the retry settings and a message's claim count into the delay before its next attempt,
 * then into an absolute Unix second, and maps a zero idle poll and the retry classes to their
 * fixed forms. The backoff is computed in doubles and converted back through from_secs_f64, which
 * saturates rather than overflowing the Duration.
 */
#include "deliver/policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturate.hpp"

namespace fw::deliver {

namespace {

// Seconds as a Duration, with the fraction kept to the nanosecond (truncated); values beyond
// the range saturate. `x` is finite and not negative.
Duration from_secs_f64(double x) {
  constexpr double kMax = 18446744073709551616.0;  // 2^64
  // Casting a double at or above 2^64 to uint64_t is undefined, so such values take the largest
  // Duration; a NaN also fails the comparison and lands here.
  if (!(x < kMax)) return Duration{std::numeric_limits<uint64_t>::max(), 999'999'999};
  const double whole = std::floor(x);
  const auto secs = static_cast<uint64_t>(whole);
  auto nanos = static_cast<uint64_t>((x - whole) * 1e9);
  // For a value just below the next whole second the scaled fraction can round up to 1e9, which is
  // not a valid nanosecond count.
  if (nanos > 999'999'999) nanos = 999'999'999;
  return Duration{secs, static_cast<uint32_t>(nanos)};
}

}  // namespace

Duration retry_delay(const RetryPolicy& p, uint32_t attempts, std::optional<Duration> retry_after,
                     uint64_t random) {
  Duration d;
  if (retry_after) {
    d = std::min(*retry_after, p.max_age);
  } else {
    const double b = p.retry_base.as_secs_f64();
    const double m = p.retry_max_backoff.as_secs_f64();
    const uint32_t e = std::min<uint32_t>(attempts, 20);
    // With the exponent capped at 20 the multiplier is at most 2^20; for example base 2 s and
    // attempts 3 give 2 * 8 = 16 s.
    const double raw = b * std::ldexp(1.0, static_cast<int>(e));
    const double capped = std::isnan(raw) ? m : std::min(raw, m);
    const double j = std::clamp(p.retry_jitter_fraction, 0.0, 1.0);
    // The top 53 bits scaled by 2^-53 give u in [0, 1), so the factor spans 1 - j to just under 1
    // + j; capped 10 s, j 0.2 and u 0.75 give 10 * 1.1 = 11 s.
    const double u = static_cast<double>(random >> 11) * 0x1p-53;
    double x = capped * (j * (2.0 * u - 1.0) + 1.0);
    if (std::isnan(x) || x < 0) x = 0;
    d = from_secs_f64(x);
  }
  // The floor applies to a server's retry_after too, and it wins even when max_age is shorter than
  // retry_base.
  if (d < p.retry_base) d = p.retry_base;
  return d;
}

// The nanoseconds are dropped, so the attempt can fall up to just under a second before the full
// delay.
int64_t next_attempt_at(int64_t now, Duration delay) { return saturating_add(now, delay.secs); }

metrics::RetryClass to_metric(RetryClass c) {
  switch (c) {
    case RetryClass::HttpRetry: return metrics::RetryClass::HttpRetry;
    case RetryClass::NetworkError: return metrics::RetryClass::NetworkError;
    case RetryClass::Timeout: return metrics::RetryClass::Timeout;
    case RetryClass::LeaseExpiring: return metrics::RetryClass::LeaseExpiring;
  }
  // Reached only for a value outside the four enumerators.
  return metrics::RetryClass::HttpRetry;
}

Duration idle_wait(Duration idle_poll) { return idle_poll.is_zero() ? Duration::from_secs(1) : idle_poll; }

}  // namespace fw::deliver
