/*
 * Runs the collection cycle of one host: a tick passes the report-period gate, then one iteration
 * runs these steps in order. It draws a run id and fixes the period, checks the store's file and
 * the outbox quota, and prepares and locks the work directories on the file workers. It then
 * discovers and runs the plugins, may defer the report, builds the document and archive under a
 * disk reserve, and stores the run with its message in one store call. Three fields carry state
 * between iterations: last_period_end_, moved only when a report is built; deferrals_, raised by a
 * deferral and reset by a successful enqueue; and last_footprint_, noted by each normal build and
 * read by the next prepare. Every step that ends an iteration records its tick result, and a
 * failed step's error is recorded as Error through fail.
 */
#include "collect/scheduler.hpp"

#include <unistd.h>

#include <climits>

#include <boost/asio/this_coro.hpp>

#include "collect/discovery.hpp"
#include "collect/runner.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/saturate.hpp"
#include "common/text.hpp"
#include "outbox/db_names.hpp"
#include "outbox/sqlite_repo.hpp"

namespace fw::collect {

namespace asio = boost::asio;
using Kind = TickOutcome::Kind;

namespace {

// Log targets: ordinary run events go under the first, while quota and low-disk warnings both go
// under the second.
constexpr const char* kRunTarget = "ferrowick.run";
constexpr const char* kQuotaTarget = "ferrowick.outbox.quota";

// Whole Unix seconds as stored: 0 for a time before the epoch.
int64_t unix_secs(Timestamp t) { return t.secs < 0 ? 0 : t.secs; }

// Narrows an unsigned count to int64_t, saturating instead of wrapping: 2^63 becomes INT64_MAX.
// Byte sizes also pass through it before they are stored or reported as signed values.
int64_t clamp_secs(uint64_t secs) {
  return secs > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(secs);
}

// When the next collection is due after one that ended (or was skipped) at `now`.
int64_t next_run_at(Timestamp now, uint64_t period_secs) {
  // Saturating, so a huge period gives INT64_MAX rather than wrapping; with now at 1000 s and a
  // period of 3600 the next run is at 4600, and a pre-epoch now counts as 0.
  return saturating_add(unix_secs(now), clamp_secs(period_secs));
}

// Moves a time back by whole seconds and keeps its nanoseconds, saturating at INT64_MIN.
Timestamp minus_secs(Timestamp t, uint64_t secs) {
  const int64_t s = clamp_secs(secs);
  // The comparison is made before subtracting so that the subtraction cannot overflow; 100 s minus
  // 3600 gives -3500, which unix_secs later stores as 0.
  t.secs = t.secs < INT64_MIN + s ? INT64_MIN : t.secs - s;
  return t;
}

void phase(const char* name, const std::string& run_id) {
  FW_INFO("ferrowick.phase", nullptr, {"phase", name}, {"run_id", run_id});
}

// The metric labels of the collection's values.
metrics::TickResult label(TickResult r) {
  switch (r) {
    case TickResult::Fired: return metrics::TickResult::Fired;
    case TickResult::SkippedPeriod: return metrics::TickResult::SkippedPeriod;
    case TickResult::SkippedQuota: return metrics::TickResult::SkippedQuota;
    case TickResult::NoPlugins: return metrics::TickResult::NoPlugins;
    case TickResult::Error: return metrics::TickResult::Error;
    case TickResult::Deferred: return metrics::TickResult::Deferred;
    case TickResult::SkippedLowDisk: return metrics::TickResult::SkippedLowDisk;
  }
  // Reached only by a value outside the listed enumerators; it is counted as an error.
  return metrics::TickResult::Error;
}

metrics::PluginStatus label(PluginStatus s) {
  switch (s) {
    case PluginStatus::Ok: return metrics::PluginStatus::Ok;
    case PluginStatus::FailedRun: return metrics::PluginStatus::FailedRun;
    case PluginStatus::Timeout: return metrics::PluginStatus::Timeout;
    case PluginStatus::Killed: return metrics::PluginStatus::Killed;
  }
  // A status outside the listed enumerators is counted as a failed run.
  return metrics::PluginStatus::FailedRun;
}

metrics::RunStatus label(outbox::RunStatus s) {
  switch (s) {
    case outbox::RunStatus::Enqueued: return metrics::RunStatus::Enqueued;
    case outbox::RunStatus::Failed: return metrics::RunStatus::Failed;
    case outbox::RunStatus::EnqueueingReady: return metrics::RunStatus::EnqueueingReady;
    case outbox::RunStatus::SkippedByQuota: return metrics::RunStatus::SkippedByQuota;
  }
  // A status outside the listed enumerators is counted as failed.
  return metrics::RunStatus::Failed;
}

// The directory of the outbox database.
std::string db_dir(const config::Config& cfg) {
  // Where the database lives: a link at its path may lead to another file system.
  return fs::parent(outbox::followed_links(outbox::outbox_db_path(cfg.outbox.spool_dir))).value_or("");
}

// The file systems of `dirs`, with the bytes expected on each. A directory whose file system
// cannot be read is left out of the gates: its writes report their own errors.
std::vector<SpaceNeed> needs_of(const SpaceProbe& probe, const std::vector<std::pair<std::string, uint64_t>>& dirs) {
  std::vector<SpaceNeed> needs;
  for (const auto& [dir, expected] : dirs) {
    // A probe that returns nothing drops the directory from the needs, so find_low_space never
    // judges it.
    if (auto space = probe(dir)) needs.push_back(SpaceNeed{std::move(*space), expected});
  }
  return needs;
}

// The file systems of the configured directories the collection writes to, and of the
// database: those whose reserve a build keeps. A dry run writes elsewhere, and is held to the
// reserve only where its directory shares one of them.
std::vector<uint64_t> guarded_devices(const config::Config& cfg, const SpaceProbe& probe) {
  // Order is preliminary, final, spool, database; directories on one file system add the same
  // device more than once.
  std::vector<uint64_t> devices;
  for (const std::string& dir : {cfg.builder.preliminary_dir, cfg.builder.final_dir, cfg.outbox.spool_dir, db_dir(cfg)}) {
    if (auto space = probe(dir)) devices.push_back(space->device);
  }
  return devices;
}

}  // namespace

std::string_view to_text(TickResult r) {
  switch (r) {
    case TickResult::Fired: return "fired";
    case TickResult::SkippedPeriod: return "skipped_period";
    case TickResult::SkippedQuota: return "skipped_quota";
    case TickResult::NoPlugins: return "no_plugins";
    case TickResult::Error: return "error";
    case TickResult::Deferred: return "deferred";
    case TickResult::SkippedLowDisk: return "skipped_low_disk";
  }
  // Fallback text for a value outside the enumerators, matching the Error label of the metrics.
  return "error";
}

// For {"a", "b"} the result is ["a", "b"], and an empty list gives [].
std::string failed_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

// The balancer mode is checked before anything is moved, so a rejected mode leaves the arguments
// untouched. The clock is kept by address, so it must outlive the scheduler.
Result<Scheduler, config::BalancerModeNotImplemented> Scheduler::create(
    std::shared_ptr<const config::Config> cfg, config::HostIdentity host, outbox::AsyncOutbox store,
    std::shared_ptr<metrics::MetricsSink> metrics, std::shared_ptr<StatusBoard> board, SchedulerPaths paths,
    const Clock& clock) {
  // Only the default balancer mode is accepted; any other mode is returned as an error naming it.
  if (cfg->scheduler.balancer_mode != config::BalancerMode::Default) {
    return config::BalancerModeNotImplemented{config::debug_name(cfg->scheduler.balancer_mode)};
  }
  Scheduler s(std::move(store));
  s.runner_.python_bin = cfg->plugins.python_bin;
  s.runner_.per_script_timeout = cfg->scheduler.per_script_timeout;
  s.runner_.legacy = paths.legacy;
  s.host_ = std::move(host);
  s.cfg_ = std::move(cfg);
  s.metrics_ = std::move(metrics);
  s.board_ = std::move(board);
  s.paths_ = std::move(paths);
  s.clock_ = &clock;
  return s;
}

// An absent value leaves last_period_end_ as it was, so the first tick collects at once. A value
// that to_civil rejects is an error and also changes nothing.
Status Scheduler::recover_last_success(std::optional<int64_t> unix) {
  if (!unix) return {};
  // Only whole seconds are stored, so the recovered end has zero nanoseconds.
  Timestamp t{*unix, 0};
  if (!to_civil(t)) return Error("last period end " + std::to_string(*unix) + " is out of the representable range");
  last_period_end_ = t;
  FW_INFO("ferrowick.scheduler", "recovered last_success_at from ferrowick_runs", {"last_success_at_unix", *unix});
  return {};
}

void Scheduler::record(Timestamp now, std::optional<int64_t> next_run_at, TickResult outcome) {
  metrics_->inc_scheduler_tick(label(outcome));
  // The status board gets Unix seconds (0 before the epoch) and the fixed role "master", matching
  // the Master role of stored runs.
  board_->scheduler.record(unix_secs(now), next_run_at, to_text(outcome), "master");
}

// Records the tick as Error with no next-run time, then hands the error back for the caller to
// return.
Error Scheduler::fail(Timestamp now, Error e) {
  record(now, std::nullopt, TickResult::Error);
  return e;
}

// Example: last end 100.5 s, now 160.2 s, period 60. That gives 60e9 - 0.3e9 = 59.7e9 ns, which is
// under 60e9, so the result is 59. With now 90.0 and last end 100.0 the result is -10.
std::optional<int64_t> report_period_gate(Timestamp now, std::optional<Timestamp> last_end, uint64_t period_secs) {
  if (!last_end) return std::nullopt;
  // In 128 bits, any two stored times and any period compare exactly.
  const __int128 elapsed_ns = (static_cast<__int128>(now.secs) - last_end->secs) * 1'000'000'000 +
                              (static_cast<int64_t>(now.nanos) - static_cast<int64_t>(last_end->nanos));
  // Reaching the period exactly, to the nanosecond, opens the gate.
  if (elapsed_ns >= static_cast<__int128>(period_secs) * 1'000'000'000) return std::nullopt;
  const __int128 elapsed_s = elapsed_ns / 1'000'000'000;  // truncated toward zero
  // A difference of two int64 seconds can exceed the int64 range, so the result is clamped.
  if (elapsed_s > INT64_MAX) return INT64_MAX;
  if (elapsed_s < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(elapsed_s);
}

asio::awaitable<Result<TickOutcome>> Scheduler::tick(Timestamp now) {
  const uint64_t period = cfg_->scheduler.report_period.secs;
  // Only ticks pass this gate. The next due time is counted from now and not from the last end.
  if (const std::optional<int64_t> elapsed_s = report_period_gate(now, last_period_end_, period)) {
    FW_DEBUG(kRunTarget, "skipping tick: report_period not yet elapsed", {"elapsed_s", *elapsed_s},
             {"period_s", period});
    // A skipped period stores no run; it is only counted and recorded.
    record(now, next_run_at(now, period), TickResult::SkippedPeriod);
    co_return TickOutcome::of(Kind::SkippedPeriod);
  }
  const IterationOptions options;
  co_return co_await run_iteration(now, options);
}

asio::awaitable<Result<TickOutcome>> Scheduler::run_iteration_now(Timestamp now, IterationOptions options) {
  // Set here so a one-shot run never defers its report, whatever the caller passed.
  options.forced = true;
  co_return co_await run_iteration(now, options);
}

asio::awaitable<Result<TickOutcome>> Scheduler::run_iteration(Timestamp now, IterationOptions options) {
  // A failure of the runtime or of a library (memory running out, a descriptor refused) ends
  // the iteration like any other failure: counted, recorded and returned.
  std::exception_ptr failure;
  try {
    co_return co_await iterate(now, options);
  } catch (...) {
    // The exception is only captured in the handler; it is turned into an error and recorded after
    // the handler ends.
    failure = std::current_exception();
  }
  co_return fail(now, Error("collection iteration failed: " + exception_text(failure)));
}

asio::awaitable<Result<TickOutcome>> Scheduler::iterate(Timestamp now, IterationOptions options) {
  const Run run = start_run(now, options);

  // A dry run never touches the outbox, so it skips both the store-file check and the quota gate.
  if (!options.dry_run) {
    // The database was removed and cannot be put back yet: a report stored now would be held
    // only by the store's open connection. For want of room that is a low-disk skip, named for
    // the database's file system; otherwise the tick fails with the reason.
    if (auto trouble = store_.repo().file_trouble()) {
      // Any trouble other than lack of room fails the tick with the store's reason text.
      if (!trouble->no_room) co_return fail(now, Error(trouble->reason));
      auto low = co_await store_low_space();
      co_return co_await skip_low_space(run, low);
    }
    auto exhausted = co_await quota_exhausted(run);
    if (!exhausted) co_return fail(now, std::move(exhausted).error());
    // The quota skip has already been stored, counted and recorded by quota_exhausted.
    if (*exhausted) co_return TickOutcome::of(Kind::SkippedQuota);
  }

  auto prepared = co_await prepare(run);
  if (!prepared) co_return fail(now, std::move(prepared).error());
  const WorkDirs& dirs = prepared->dirs;
  // A low-space finding can come with only some directories made; skip_low_space does not use
  // them.
  if (prepared->low) co_return co_await skip_low_space(run, *prepared->low);

  std::vector<std::string> plugins = discover();
  // A run with no plugins stores no run and leaves the period end unmoved.
  if (plugins.empty()) co_return no_plugins(run);
  std::vector<RunReport> reports = co_await run_plugins(run, dirs, std::move(plugins));
  // A deferred report leaves the work directories and the period end as they are; the next
  // iteration starts again from the same period start.
  if (defer_report(run, reports)) co_return TickOutcome::of(Kind::Deferred);

  Built built = co_await build(run, dirs, reports);
  // The next collection expects room for what the plugins wrote before it runs them again; its
  // report is judged, as this one, by what it will write.
  if (!options.dry_run) last_footprint_ = built.footprint;
  // Must come before the check of out: a build stopped by the space judgment leaves out empty.
  if (built.low) co_return co_await skip_low_space(run, *built.low);
  if (!built.out->has_value()) co_return fail(now, built.out->error().into_error());
  phase("build_end", run.id);
  const BuildOutput& out = built.out->value();

  if (options.dry_run) co_return finish_dry_run(run, dirs, out);
  // What the collection keeps must leave the reserve: otherwise the archive goes, and so does
  // what the plugins wrote, which the next collection would only clear.
  std::optional<LowSpace> kept_low = co_await space_after_build(dirs, out);
  if (kept_low) co_return co_await skip_low_space(run, *kept_low);
  // Counts every report, including the FailedRun reports made up for plugins that never reported.
  const auto script_count = static_cast<uint32_t>(reports.size());
  auto enqueued = co_await enqueue(run, out, script_count);
  if (!enqueued) co_return fail(now, std::move(enqueued).error());
  co_return std::move(enqueued).value();
}

// The period start is the last reported end. When none is known it is now minus the startup
// period, if one is configured, else now minus the report period. For example, now 10000 with a
// startup period of 600 gives 9400.
Scheduler::Run Scheduler::start_run(Timestamp now, IterationOptions options) const {
  Run run;
  run.now = now;
  run.uuid = Uuid::new_v7();
  run.id = run.uuid.to_string();
  run.options = options;
  const config::SchedulerConfig& sched = cfg_->scheduler;
  if (last_period_end_) run.period_start = *last_period_end_;
  else if (sched.report_period_startup) run.period_start = minus_secs(now, sched.report_period_startup->secs);
  else run.period_start = minus_secs(now, sched.report_period.secs);
  return run;
}

// created_at and completed_at come from the clock at call time, not from run.now. Both period
// bounds are stored as Unix seconds, with 0 for a time before the epoch.
outbox::NewRun Scheduler::new_run(const Run& r, outbox::RunStatus status, uint32_t script_count) const {
  outbox::NewRun run;
  run.id = r.uuid;
  run.host_uuid = host_.host_uuid;
  run.cluster_role = outbox::ClusterRole::Master;
  run.period_start = unix_secs(r.period_start);
  run.period_end = unix_secs(r.now);
  run.status = status;
  run.script_count = script_count;
  run.created_at = clock_->unix_secs();
  run.completed_at = run.created_at;
  return run;
}

// Returns an error when usage cannot be read, false while within the quota, and true once the
// skipped run is stored. A usage equal to the quota still collects.
asio::awaitable<Result<bool>> Scheduler::quota_exhausted(const Run& r) {
  auto usage_call = store_.call(&outbox::OutboxRepo::usage);
  auto usage = co_await std::move(usage_call);
  if (!usage) co_return usage.error().into_error();
  const uint64_t quota = cfg_->outbox.disk_quota_bytes;
  if (usage->pending_bytes + usage->dead_letter_bytes <= quota) co_return false;

  FW_WARN(kQuotaTarget, "skipping collection — outbox quota exhausted", {"pending_bytes", usage->pending_bytes},
          {"dead_letter_bytes", usage->dead_letter_bytes}, {"quota_bytes", quota});
  // If storing the skipped run fails, the caller records the tick as Error and not as
  // SkippedQuota.
  auto skipped = co_await skip(r, "outbox quota exhausted", TickResult::SkippedQuota);
  if (!skipped) co_return std::move(skipped).error();
  co_return true;
}

// Quota and low-disk skips are both stored with status SkippedByQuota, with no script count, and
// both are counted as RejectedByQuota; only the tick result tells them apart.
asio::awaitable<Status> Scheduler::skip(const Run& r, std::string error, TickResult result) {
  outbox::NewRun run = new_run(r, outbox::RunStatus::SkippedByQuota, 0);
  run.error = std::move(error);
  auto insert = store_.call(&outbox::OutboxRepo::insert_run, std::move(run));
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return inserted.error().into_error();
  metrics_->inc_enqueue(metrics::EnqueueOutcome::RejectedByQuota);
  metrics_->inc_runs(label(outbox::RunStatus::SkippedByQuota));
  record(r.now, std::nullopt, result);
  co_return Status{};
}

asio::awaitable<LowSpace> Scheduler::store_low_space() {
  // When the database directory cannot be probed, the skip names the directory itself and
  // free_bytes keeps its default.
  auto job = [probe = paths_.space, db = db_dir(*cfg_)] {
    LowSpace low;
    if (auto space = probe(db)) {
      low.mount_point = space->mount_point;
      low.free_bytes = space->free_bytes;
    } else {
      low.mount_point = db;
    }
    return low;
  };
  co_return co_await run_blocking(BlockingPool::Files, std::move(job));
}

asio::awaitable<Result<TickOutcome>> Scheduler::skip_low_space(const Run& r, const LowSpace& low) {
  FW_WARN(kQuotaTarget, "skipping collection — low disk space", {"path", low.mount_point},
          {"free_bytes", low.free_bytes}, {"reserve_bytes", low.reserve_bytes}, {"expected_bytes", low.expected_bytes});
  std::string error = low_space_text(low);
  // A dry run stores no run record, but its tick is still recorded as SkippedLowDisk.
  if (r.options.dry_run) {
    record(r.now, std::nullopt, TickResult::SkippedLowDisk);
  } else {
    auto skipped = co_await skip(r, error, TickResult::SkippedLowDisk);
    if (!skipped) {
      // The store found no room for the run either: the iteration fails with its error, but the
      // tick stays named for the low disk that stopped it.
      record(r.now, std::nullopt, TickResult::SkippedLowDisk);
      co_return std::move(skipped).error();
    }
  }
  TickOutcome o = TickOutcome::of(Kind::SkippedLowDisk);
  o.low_space = std::move(error);
  co_return o;
}

asio::awaitable<Result<Scheduler::Prepared>> Scheduler::prepare(const Run& run) {
  // Everything is captured by value because the job runs on a file worker, apart from the
  // coroutine's frame.
  auto job = [cfg = cfg_, paths = paths_, dry_run = run.options.dry_run, run_id = run.id,
              footprint = last_footprint_]() -> Result<Prepared> {
    Prepared p;
    WorkDirs& dirs = p.dirs;
    dirs.guarded_devices = guarded_devices(*cfg, paths.space);
    // A directory or file the collection cannot make for want of room (blocks or inodes) skips
    // it as a file system short of the reserve would; the call has removed what it made.
    auto no_room = [&](const MakeError& e) -> std::optional<LowSpace> {
      // Only disk-full errors become low-space findings; any other error fails the iteration.
      if (!is_disk_full(e.os_error())) return std::nullopt;
      return no_room_at(paths.space, e.path(), dirs.guarded_devices, kStoreReserveBytes);
    };
    if (dry_run) {
      auto dry_dir = create_dry_run_dir(dry_run_base(), run_id);
      if (!dry_dir) {
        // On this path nothing was made, since the private directory itself could not be created.
        if ((p.low = no_room(dry_dir.error()))) return p;
        return dry_dir.error().into_error();
      }
      dirs.preliminary = fs::join(*dry_dir, "work/preliminary");
      dirs.final_dir = fs::join(*dry_dir, "work/final");
      dirs.spool = fs::join(*dry_dir, "spool");
      dirs.dry_run_dir = std::move(*dry_dir);
      // A dry run checks no footprint, and its work directories live inside the private directory.
      if (auto made = make_work_dirs(dirs.preliminary, dirs.final_dir); !made) {
        if (!(p.low = no_room(made.error()))) return made.error().into_error();
        // The whole private directory is removed, but p still returns with the low-space finding
        // so the tick is skipped and not failed.
        remove_dir_tree(*dirs.dry_run_dir);
      }
      return p;
    }
    dirs.preliminary = cfg->builder.preliminary_dir;
    dirs.final_dir = cfg->builder.final_dir;
    dirs.spool = cfg->outbox.spool_dir;
    ProtectedDirs guarded;
    guarded.spool_dir = dirs.spool;
    guarded.db_dir = db_dir(*cfg);
    guarded.scripts_dir = cfg->plugins.scripts_dir;
    guarded.exports_dir = paths.exports_dir;
    // The configured directories are checked against the protected ones before anything is locked
    // or cleared there.
    FW_TRY(check_work_dirs(dirs.preliminary, dirs.final_dir, guarded));
    // The lock is taken before the directories are cleared, and it is held in dirs for as long as
    // the iteration keeps them.
    auto lock = CollectLock::acquire(collect_lock_path(dirs.preliminary));
    if (!lock) {
      if ((p.low = no_room(lock.error()))) return p;
      return lock.error().into_error();
    }
    dirs.lock.emplace(std::move(lock).value());
    // Files left by an earlier collection are removed before new directories are made.
    FW_TRY(clear_work_dirs(dirs.preliminary, dirs.final_dir));
    if (auto made = make_work_dirs(dirs.preliminary, dirs.final_dir); !made) {
      if ((p.low = no_room(made.error()))) return p;
      return made.error().into_error();
    }
    // The work directories are expected to need what the plugins wrote last time plus the reserve.
    // The spool and the database need only the reserve, since the build checks their own writes
    // later.
    p.low = find_low_space(needs_of(paths.space, {{dirs.preliminary, footprint.preliminary},
                                                  {dirs.final_dir, footprint.final_dir},
                                                  {dirs.spool, 0},
                                                  {db_dir(*cfg), 0}}),
                           kStoreReserveBytes);
    return p;
  };
  co_return co_await run_blocking(BlockingPool::Files, std::move(job));
}

asio::awaitable<std::optional<LowSpace>> Scheduler::space_after_build(const WorkDirs& dirs, const BuildOutput& out) {
  auto job = [probe = paths_.space, db = db_dir(*cfg_), preliminary = dirs.preliminary, final_dir = dirs.final_dir,
              spool = dirs.spool, archive = out.tarball_path] {
    // Only the spool and the database are checked, because they keep the archive and the run
    // record after this point.
    std::optional<LowSpace> low = find_low_space(needs_of(probe, {{spool, 0}, {db, 0}}), kStoreReserveBytes);
    if (low) {
      ::unlink(archive.c_str());
      (void)reset_work_dirs(preliminary, final_dir);
    }
    return low;
  };
  co_return co_await run_blocking(BlockingPool::Files, std::move(job));
}

std::vector<std::string> Scheduler::discover() const {
  // Blacklisted scripts are left out at discovery.
  auto found = discover_plugins(cfg_->plugins.scripts_dir, cfg_->plugins.blacklist);
  if (found) return std::move(*found);
  // A directory that cannot be read is logged and treated as empty, so the iteration ends as
  // NoPlugins and not as Error.
  FW_WARN(kRunTarget, "failed to enumerate scripts_dir; treating as empty", {"error", found.error().message()});
  return {};
}

TickOutcome Scheduler::no_plugins(const Run& run) {
  FW_WARN(kRunTarget, "no plugins to run", {"run_id", run.id});
  record(run.now, std::nullopt, TickResult::NoPlugins);
  return TickOutcome::of(Kind::NoPlugins);
}

asio::awaitable<std::vector<RunReport>> Scheduler::run_plugins(const Run& run, const WorkDirs& dirs,
                                                               std::vector<std::string> plugins) {
  phase("collect_start", run.id);
  // The runner takes its arguments by value: each is a named copy here (see common/blocking.hpp).
  std::vector<std::string> to_run = plugins;
  std::string preliminary = dirs.preliminary;
  std::string final_dir = dirs.final_dir;
  RunnerSettings settings = runner_;
  settings.space = paths_.space;
  settings.guarded_devices = dirs.guarded_devices;
  std::string run_id = run.id;
  std::vector<RunReport> reports =
      co_await run_all_plugins(std::move(to_run), std::move(preliminary), std::move(final_dir), std::move(settings),
                               unix_secs(run.now), cfg_->scheduler.max_parallel_scripts, std::move(run_id));
  for (const auto& path : plugins) {
    std::string name = plugin_name(path);
    // Paths that yield no plugin name are neither checked nor given a made-up report.
    if (name.empty()) continue;
    bool reported = false;
    for (const auto& r : reports) reported = reported || r.name == name;
    // The name match is a linear scan over all reports for each plugin.
    if (!reported) {
      FW_WARN("ferrowick.plugin", "plugin produced no RunReport; synthesizing FailedRun", {"plugin", name});
      // A made-up report has no output and zero duration, and is counted in the metrics like a
      // real one.
      reports.push_back(RunReport{name, std::nullopt, Duration{}, PluginStatus::FailedRun});
    }
  }
  for (const auto& r : reports) metrics_->record_plugin_run(r.name, label(r.status), r.duration.as_secs_f64());
  phase("collect_end", run.id);
  co_return reports;
}

// Example with a cap of 2: failing ticks defer twice (deferrals_ 1, then 2), and the third builds
// anyway. A cap of 0 never defers. Only a successful enqueue resets the count, so a dry run or a
// skip keeps it.
bool Scheduler::defer_report(const Run& run, const std::vector<RunReport>& reports) {
  std::vector<std::string> failed;
  for (const auto& r : reports) {
    if (r.status != PluginStatus::Ok) failed.push_back(r.name);
  }
  const uint32_t cap = cfg_->scheduler.failed_plugins_defer_ticks;
  // Forced runs and runs without failures return before the count is raised.
  if (run.options.forced || failed.empty() || deferrals_ >= cap) return false;
  ++deferrals_;
  FW_WARN(kRunTarget, "plugins failed; deferring the report to the next tick", {"run_id", run.id},
          {"failed_plugins", failed_list_text(failed)}, {"deferral", deferrals_}, {"cap", cap});
  record(run.now, std::nullopt, TickResult::Deferred);
  return true;
}

asio::awaitable<Scheduler::Built> Scheduler::build(const Run& run, const WorkDirs& dirs,
                                                   const std::vector<RunReport>& reports) {
  phase("build_start", run.id);
  BuildRequest req;
  req.period_start = run.period_start;
  req.period_end = run.now;
  req.preliminary_dir = dirs.preliminary;
  req.final_dir = dirs.final_dir;
  req.spool_dir = dirs.spool;
  req.spool_tmp_dir = fs::join(dirs.spool, ".tmp");
  req.schema_version = cfg_->builder.schema_version;
  req.reports = reports;
  req.host = host_;
  req.run_id = run.uuid;
  auto job = [req = std::move(req), probe = paths_.space, devices = dirs.guarded_devices,
              dry_run_dir = dirs.dry_run_dir, judged = !run.options.dry_run, db = db_dir(*cfg_)] {
    Built built;
    // The footprint is measured before the merge writes anything, so it counts only what the
    // plugins wrote.
    if (judged) built.footprint = Footprint{tree_bytes(req.preliminary_dir), tree_bytes(req.final_dir)};
    auto doc = merge_report(req);
    if (!doc) {
      // A merge failure comes back in out with low unset, and iterate turns it into a failed tick.
      built.out = std::move(doc).error();
      return built;
    }
    if (judged) {
      // Files the plugins left beside their outputs take no more room than they already do:
      // only the document and the archive are new. Each is expected with the slack the budget
      // asks for on top of a file's last write.
      const ReportSize size = measure_report(req, *doc);
      const uint64_t slack = SpaceBudget::kSlackBytes;
      // Example: a 10 MB document needs 10 MB plus kSlackBytes over the reserve on the final
      // directory's file system; the archive's estimate is judged the same way on the spool's.
      built.low = find_low_space(needs_of(probe, {{req.final_dir, saturating_add(size.document_bytes, slack)},
                                                  {req.spool_dir, saturating_add(size.archive_bytes, slack)},
                                                  {db, 0}}),
                                 kStoreReserveBytes);
      if (built.low) {
        (void)reset_work_dirs(req.preliminary_dir, req.final_dir);
        // out stays empty here; iterate checks low first.
        return built;
      }
    }
    // The budget also watches every write made during the build, and stopped() names the file
    // system whose reserve halted it.
    SpaceBudget budget(probe, kStoreReserveBytes, devices);
    built.out = write_report(req, *doc, &budget);
    built.low = budget.stopped();
    // A halted dry run loses its whole private directory, while a normal run only clears its work
    // directories.
    if (built.low && dry_run_dir) remove_dir_tree(*dry_run_dir);
    else if (built.low) (void)reset_work_dirs(req.preliminary_dir, req.final_dir);
    return built;
  };
  co_return co_await run_blocking(BlockingPool::Files, std::move(job));
}

void Scheduler::report_built(const Run& run, const BuildOutput& out) {
  const uint64_t period = cfg_->scheduler.report_period.secs;
  // The period end moves only here, so skips, deferrals and failures leave the next period
  // starting at the old end.
  last_period_end_ = run.now;
  // clamp_secs is used here only to narrow the byte count to a signed value.
  metrics_->set_last_build_bytes(clamp_secs(out.size_bytes));
  record(run.now, next_run_at(run.now, period), TickResult::Fired);
}

TickOutcome Scheduler::finish_dry_run(const Run& run, const WorkDirs& dirs, const BuildOutput& out) {
  report_built(run, out);
  // A kept directory has its path logged so that the operator can find the archive.
  if (run.options.keep_tarball) {
    FW_INFO("ferrowick.run.built.dry_run", "dry-run tarball preserved (use --keep-tarball)", {"run_id", run.id},
            {"size_bytes", out.size_bytes}, {"path", out.tarball_path});
  } else {
    remove_dir_tree(*dirs.dry_run_dir);
    FW_INFO("ferrowick.run.built.dry_run", "dry-run tarball discarded", {"run_id", run.id},
            {"size_bytes", out.size_bytes});
  }
  return TickOutcome{Kind::Built, out, {}};
}

asio::awaitable<Result<TickOutcome>> Scheduler::enqueue(const Run& r, const BuildOutput& out, uint32_t script_count) {
  // The run and its message are written in one call, so a failure stores neither and nothing is
  // counted.
  outbox::NewRun run = new_run(r, outbox::RunStatus::Enqueued, script_count);
  run.tarball_path = out.tarball_path;
  run.tarball_sha256 = out.sha256;
  run.tarball_size_bytes = clamp_secs(out.size_bytes);
  outbox::NewMessage msg;
  msg.run_id = r.uuid;
  msg.payload_path = out.tarball_path;
  msg.payload_sha256 = out.sha256;
  msg.payload_size = out.size_bytes;
  // The run's id is the idempotency key, which ties the message to this one run.
  msg.idempotency_key = r.id;
  // Each store call is made before it is awaited (see common/blocking.hpp).
  auto call = store_.call(&outbox::OutboxRepo::insert_run_and_message, std::move(run), std::move(msg));
  auto enqueued = co_await std::move(call);
  if (!enqueued) co_return enqueued.error().into_error();

  metrics_->inc_enqueue(metrics::EnqueueOutcome::Ok);
  metrics_->inc_runs(label(outbox::RunStatus::Enqueued));
  // The deferral count and the period end are moved only after the store accepted the run; a
  // failed store leaves them as they were, so the next tick collects the same period again.
  deferrals_ = 0;
  report_built(r, out);
  TickOutcome o{Kind::Built, out, {}};
  co_return o;
}

}  // namespace fw::collect
