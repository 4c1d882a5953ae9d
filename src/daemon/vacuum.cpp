/*
 * Runs the outbox's periodic maintenance. vacuum_task ticks a PeriodicTimer and runs vacuum_pass,
 * which refreshes the queue gauges from usage(), runs the retention steps for acked messages,
 * expired dead letters and old runs, enforces the disk quota and sweeps orphan spool files,
 * checking the stop token between steps. A failing step becomes a warning and the pass goes on;
 * only a failed or throwing pass is logged as an error. Store access goes through AsyncOutbox and
 * directory work through the file blocking pool.
 */
#include "daemon/vacuum.hpp"

#include <exception>
#include <limits>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/saturate.hpp"
#include "common/time.hpp"
#include "daemon/task.hpp"
#include "outbox/retention.hpp"

namespace fw::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using metrics::MessageStatus;
using metrics::VacuumKind;

namespace {

constexpr const char* kTarget = "ferrowick.vacuum";

// Clamps an unsigned count so that the conversion never turns negative: 2^63 becomes 2^63-1, and
// smaller values pass unchanged.
int64_t gauge(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(v);
}

// A counting step: the count goes to the vacuum counter; a failure becomes the step's warning.
void count_or_warn(const outbox::StoreResult<uint64_t>& r, metrics::MetricsSink& metrics, VacuumKind kind,
                   const char* failure) {
  if (r) metrics.inc_vacuum(kind, *r);
  else FW_WARN(kTarget, failure, {"error", r.error().to_string()});
}

// The orphan sweep, a batch of spool files at a time: list some candidates (file worker), ask
// the store which of their runs messages name, remove the others (file worker). A failure ends
// the sweep; files removed before it are not counted.
asio::awaitable<Result<uint64_t>> sweep_orphans(const VacuumSettings& settings, const outbox::AsyncOutbox& outbox,
                                                int64_t now, const ShutdownToken& stop) {
  // The scan is shared with each listing lambda so that its directory position survives between
  // run_blocking calls; the .tmp directory is listed after spool_dir.
  auto scan = std::make_shared<OrphanScan>(std::vector<std::string>{settings.spool_dir, settings.spool_tmp_dir}, now,
                                           settings.orphan_grace_secs, settings.spared_since);
  uint64_t removed = 0;
  while (!stop.is_cancelled()) {
    // Batches are capped at kRetentionBatchRows so that the referenced_among query stays bounded.
    auto list = [scan] { return scan->next(outbox::kRetentionBatchRows); };
    Result<std::vector<OrphanCandidate>> candidates = co_await run_blocking(BlockingPool::Files, std::move(list));
    if (!candidates) co_return std::move(candidates).error();
    // An empty batch means every directory has been listed.
    if (candidates->empty()) break;
    std::vector<std::string> runs;
    runs.reserve(candidates->size());
    for (const auto& c : *candidates) runs.push_back(c.run_id);
    auto named = co_await outbox.call(&outbox::OutboxRepo::referenced_among, std::move(runs));
    if (!named) co_return Error(named.error().to_string());
    // The candidates and the referenced set are moved into the lambda, so the file worker owns
    // them while the coroutine waits.
    auto remove = [candidates = std::move(*candidates),
                   referenced = std::unordered_set<std::string>(named->begin(), named->end())] {
      return remove_orphans(candidates, referenced);
    };
    // Stop is checked only between batches, so a cancellation lets the removal in progress finish.
    removed += co_await run_blocking(BlockingPool::Files, std::move(remove));
  }
  co_return removed;
}

}  // namespace

VacuumSettings VacuumSettings::from_config(const config::OutboxConfig& outbox) {
  VacuumSettings s;
  s.spool_dir = outbox.spool_dir;
  const std::string& d = outbox.spool_dir;
  // Example: "/var/spool/fw" and "/var/spool/fw/" both give "/var/spool/fw/.tmp", and an empty
  // spool_dir gives ".tmp".
  s.spool_tmp_dir = d.empty() || d.back() == '/' ? d + ".tmp" : d + "/.tmp";
  s.interval = outbox.vacuum_interval;
  s.runs_retention = outbox.ferrowick_runs_retention;
  s.disk_quota_bytes = outbox.disk_quota_bytes;
  return s;
}

std::chrono::nanoseconds vacuum_period(Duration interval) {
  // A zero interval is mapped to one second instead of becoming a zero timer period.
  if (interval.is_zero()) return std::chrono::seconds(1);
  return interval.to_chrono();
}

asio::awaitable<Status> vacuum_pass(const VacuumSettings& settings, const outbox::AsyncOutbox& outbox,
                                    metrics::MetricsSink& metrics, ShutdownToken stop) {
  // One timestamp serves the whole pass, so dead-letter expiry, the runs cutoff, the quota step
  // and the orphan age all measure against the same moment.
  const int64_t now = settings.clock->unix_secs();

  // A usage failure only warns; the retention steps still run.
  auto usage = co_await outbox.call(&outbox::OutboxRepo::usage);
  if (usage) {
    metrics.set_queue_depth(MessageStatus::Pending, gauge(usage->pending_count));
    metrics.set_queue_depth(MessageStatus::InFlight, gauge(usage->in_flight_count));
    metrics.set_queue_depth(MessageStatus::DeadLetter, gauge(usage->dead_letter_count));
    metrics.set_queue_bytes(MessageStatus::Pending, gauge(usage->pending_bytes));
    metrics.set_queue_bytes(MessageStatus::InFlight, gauge(usage->in_flight_bytes));
    metrics.set_queue_bytes(MessageStatus::DeadLetter, gauge(usage->dead_letter_bytes));
    metrics.set_oldest_pending_age_seconds(gauge(usage->oldest_pending_age_seconds));
  } else {
    FW_WARN(kTarget, "outbox.usage() failed", {"error", usage.error().to_string()});
  }

  // At shutdown the pass ends after the batch in progress; the next start does the rest.
  if (stop.is_cancelled()) co_return Status{};
  count_or_warn(co_await outbox::run_retention_step(outbox, {.step = outbox::RetentionStep::Acked}, stop), metrics,
                VacuumKind::Acked, "vacuum_acked failed");
  if (stop.is_cancelled()) co_return Status{};
  count_or_warn(co_await outbox::run_retention_step(outbox, {.step = outbox::RetentionStep::ExpiredDead, .time = now},
                                                   stop),
                metrics, VacuumKind::Dead, "vacuum_dead failed");
  if (stop.is_cancelled()) co_return Status{};
  // Example: now 1,000,000 and a retention of 86400 seconds give a cutoff of 913,600; a retention
  // longer than now saturates instead of wrapping.
  const int64_t runs_cutoff = saturating_sub(now, settings.runs_retention.secs);
  count_or_warn(co_await outbox::run_retention_step(outbox, {.step = outbox::RetentionStep::Runs, .time = runs_cutoff},
                                                   stop),
                metrics, VacuumKind::FerrowickRuns, "vacuum_runs failed");
  if (stop.is_cancelled()) co_return Status{};
  // Quota enforcement comes after the retention steps, so it works on what they left in the
  // outbox.
  count_or_warn(co_await outbox::enforce_quota(outbox, settings.disk_quota_bytes, now, stop), metrics,
                VacuumKind::EvictedByQuota, "enforce_quota failed");
  if (stop.is_cancelled()) co_return Status{};

  // The sweep comes last and its failure only warns, so a pass that reaches here always returns
  // success.
  Result<uint64_t> swept = co_await sweep_orphans(settings, outbox, now, stop);
  if (swept) metrics.inc_vacuum(VacuumKind::OrphanSpool, *swept);
  else FW_WARN(kTarget, "vacuum_orphan_spool failed", {"error", swept.error().message()});
  co_return Status{};
}

asio::awaitable<Status> vacuum_task(VacuumSettings settings, outbox::AsyncOutbox outbox,
                                    std::shared_ptr<metrics::MetricsSink> metrics, ShutdownToken shutdown) {
  FW_INFO(kTarget, "starting", {"interval_s", settings.interval.secs});
  PeriodicTimer timer(*settings.clock, vacuum_period(settings.interval));
  // The first tick is not discarded as in the tick loop, so a pass runs right at start;
  // tick_unless returns false once shutdown is cancelled.
  while (co_await timer.tick_unless(shutdown)) {
    std::string failure;
    // Catching inside the loop keeps one failing pass from ending the task; the next tick tries
    // again.
    try {
      Status pass = co_await vacuum_pass(settings, outbox, *metrics, shutdown);
      if (!pass) failure = pass.error().message();
    } catch (...) {
      failure = exception_text(std::current_exception());
    }
    if (!failure.empty()) FW_ERROR(kTarget, "vacuum pass failed", {"error", failure});
  }
  FW_INFO(kTarget, "stopping");
  // Always success, so logged_task in vacuum_task_entry reports only an exception raised outside
  // the per-pass try.
  co_return Status{};
}

asio::awaitable<void> vacuum_task_entry(VacuumSettings settings, outbox::AsyncOutbox outbox,
                                        std::shared_ptr<metrics::MetricsSink> metrics, ShutdownToken shutdown) {
  auto task = vacuum_task(std::move(settings), std::move(outbox), std::move(metrics), std::move(shutdown));
  co_await logged_task(std::move(task), kTarget, "vacuum task failed");
}

}  // namespace fw::daemon
