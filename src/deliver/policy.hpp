// The sender loop's decisions as pure functions: the retry delay, the next attempt time, the
// idle wait and the retry metric's label.
#pragma once

#include <cstdint>
#include <optional>

#include "common/duration.hpp"
#include "deliver/outcome.hpp"
#include "metrics/sink.hpp"

namespace fw::deliver {

// What the retry delay depends on, taken from the outbox settings (make_loop_settings).
struct RetryPolicy {
  Duration retry_base;
  Duration retry_max_backoff;
  double retry_jitter_fraction = 0;
  // A server's delay is never longer than this: a later attempt could only dead-letter the
  // message for its age.
  Duration max_age;
};

// The delay before the next attempt of a message claimed `attempts` times. A server's
// `retry_after` (capped at max_age) is taken as it is; otherwise retry_base doubled per attempt
// (at most 20 times), capped at retry_max_backoff, spread by the jitter fraction with `random`
// (uniform over all 64-bit values). Never shorter than retry_base.
Duration retry_delay(const RetryPolicy& policy, uint32_t attempts, std::optional<Duration> retry_after,
                     uint64_t random);

// `now` plus the whole seconds of `delay`, saturating at the largest time.
int64_t next_attempt_at(int64_t now, Duration delay);

// How long the loop waits when nothing is due or a claim failed: sender.idle_poll, but one
// second for a zero setting, which would otherwise ask the store again and again without pause.
Duration idle_wait(Duration idle_poll);

// The retry metric's label of a retry class.
metrics::RetryClass to_metric(RetryClass c);

}  // namespace fw::deliver
