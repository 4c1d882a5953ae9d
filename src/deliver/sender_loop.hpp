// The sender loop: one long-lived task that claims due outbox messages one at a time under a
// lease, refuses those tried too often, too old or whose archive is missing or altered, sends
// the others through a transport while a lease-headroom timer runs beside the send, and
// records the outcome (acknowledged, retried later, or dead-lettered).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/shutdown.hpp"
#include "config/config.hpp"
#include "deliver/outcome.hpp"
#include "deliver/policy.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::deliver {

// Made by make_loop_settings: the defaults are the configuration's.
struct SenderLoopSettings {
  std::string owner;  // the lease owner: a random UUID drawn once per daemon start
  Duration lease_duration;
  Duration lease_headroom;
  Duration idle_poll;
  RetryPolicy retry;  // with outbox.max_age
  uint32_t max_attempts = 0;  // sender.max_attempts
};

// The settings from outbox.lease_duration, outbox.lease_headroom, sender.idle_poll,
// outbox.max_age, outbox.retry_base, outbox.retry_max_backoff, outbox.retry_jitter_fraction
// and sender.max_attempts.
SenderLoopSettings make_loop_settings(const config::Config& cfg, std::string owner);

// What the loop needs besides the store, the transport and the metrics. Empty members take
// the defaults.
struct SenderLoopHooks {
  // Called with the Unix seconds of every acknowledged send (the daemon's status board).
  std::function<void(int64_t)> on_sent;
  // Wall time for what the store records, steady time for the idle poll and the lease window.
  const Clock* clock = &system_clock();
  // 64-bit values for the retry jitter; default: the operating system's generator.
  std::function<uint64_t()> random;
};

// Runs until `shutdown` is cancelled, then logs "stopping" and returns. A failed claim is
// logged and tried again after idle_poll; it never ends the loop. Shutdown is noticed at the
// loop head, while claiming, while idle and while sending; an upload in progress is then
// abandoned and its message left InFlight until its lease runs out. Spawn it on a strand.
boost::asio::awaitable<void> sender_loop(SenderLoopSettings settings, outbox::AsyncOutbox store,
                                         std::shared_ptr<Sender> sender,
                                         std::shared_ptr<metrics::MetricsSink> metrics, ShutdownToken shutdown,
                                         SenderLoopHooks hooks);

}  // namespace fw::deliver
