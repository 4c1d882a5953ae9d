// The vacuum task: on a fixed interval it refreshes the queue gauges, deletes delivered
// messages, expired dead letters and old runs, enforces the disk quota and sweeps archive files
// that no message names.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/shutdown.hpp"
#include "config/config.hpp"
#include "daemon/spool_sweep.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

struct VacuumSettings {
  std::string spool_dir;
  std::string spool_tmp_dir;  // the spool directory's ".tmp"
  Duration interval;
  Duration runs_retention;  // whole seconds are used
  uint64_t disk_quota_bytes = 0;
  int64_t orphan_grace_secs = kOrphanGraceSecs;
  // Archives are taken as modified at this moment at the earliest (Unix seconds): set when the
  // start created the database beside archives no message names any more, so that the sweep
  // keeps them for its grace period counted from that start.
  int64_t spared_since = 0;
  // Wall time for the retention cut-offs, steady time for the interval.
  const Clock* clock = &system_clock();

  static VacuumSettings from_config(const config::OutboxConfig& outbox);
};

// The timer period for a configured interval: the interval, or one second for a zero interval
// (the task never spins).
std::chrono::nanoseconds vacuum_period(Duration interval);

// One pass: every step runs, whatever became of the one before; a failed step is logged as a
// warning. An unexpected failure outside the steps is returned. Each
// step goes in batches of store calls, so that other tasks' calls are served between them; once
// `stop` is cancelled the pass ends after the batch in progress (a step cut short counts what it
// did, and the steps after it are left to the next pass).
boost::asio::awaitable<Status> vacuum_pass(const VacuumSettings& settings, const outbox::AsyncOutbox& outbox,
                                           metrics::MetricsSink& metrics, ShutdownToken stop = ShutdownToken());

// Logs "starting", runs a pass at once and then once per interval until `shutdown` is
// cancelled (a pass in progress ends after its current batch), logs "stopping" and returns. A pass that
// fails as a whole is logged as an error and the loop goes on at the next tick.
boost::asio::awaitable<Status> vacuum_task(VacuumSettings settings, outbox::AsyncOutbox outbox,
                                           std::shared_ptr<metrics::MetricsSink> metrics, ShutdownToken shutdown);

// The daemon's task around vacuum_task: an error the loop returns is logged once as an error.
boost::asio::awaitable<void> vacuum_task_entry(VacuumSettings settings, outbox::AsyncOutbox outbox,
                                               std::shared_ptr<metrics::MetricsSink> metrics,
                                               ShutdownToken shutdown);

}  // namespace fw::daemon
