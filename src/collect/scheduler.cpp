#include "collect/scheduler.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "collect/build.hpp"
#include "collect/discovery.hpp"
#include "collect/runner.hpp"
#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/saturate.hpp"
#include "common/text.hpp"
#include "outbox/sqlite_repo.hpp"

namespace fw::collect {

namespace asio = boost::asio;
using Kind = TickOutcome::Kind;

namespace {

constexpr const char* kRunTarget = "ferrowick.run";

// Whole Unix seconds as stored: 0 for a time before the epoch.
int64_t unix_secs(Timestamp t) { return t.secs < 0 ? 0 : t.secs; }

int64_t clamp_secs(uint64_t secs) {
  return secs > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(secs);
}

Timestamp minus_secs(Timestamp t, uint64_t secs) {
  const int64_t s = clamp_secs(secs);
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
  }
  return metrics::TickResult::Error;
}

metrics::PluginStatus label(PluginStatus s) {
  switch (s) {
    case PluginStatus::Ok: return metrics::PluginStatus::Ok;
    case PluginStatus::FailedRun: return metrics::PluginStatus::FailedRun;
    case PluginStatus::Timeout: return metrics::PluginStatus::Timeout;
    case PluginStatus::Killed: return metrics::PluginStatus::Killed;
  }
  return metrics::PluginStatus::FailedRun;
}

metrics::RunStatus label(outbox::RunStatus s) {
  switch (s) {
    case outbox::RunStatus::Enqueued: return metrics::RunStatus::Enqueued;
    case outbox::RunStatus::Failed: return metrics::RunStatus::Failed;
    case outbox::RunStatus::EnqueueingReady: return metrics::RunStatus::EnqueueingReady;
    case outbox::RunStatus::SkippedByQuota: return metrics::RunStatus::SkippedByQuota;
  }
  return metrics::RunStatus::Failed;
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
  }
  return "error";
}

std::string failed_list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

Result<Scheduler, config::BalancerModeNotImplemented> Scheduler::create(
    std::shared_ptr<const config::Config> cfg, config::HostIdentity host, outbox::AsyncOutbox store,
    std::shared_ptr<metrics::MetricsSink> metrics, std::shared_ptr<StatusBoard> board, SchedulerPaths paths,
    const Clock& clock) {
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

Status Scheduler::recover_last_success(std::optional<int64_t> unix) {
  if (!unix) return {};
  Timestamp t{*unix, 0};
  if (!to_civil(t)) return Error("last period end " + std::to_string(*unix) + " is out of the representable range");
  last_period_end_ = t;
  FW_INFO("ferrowick.scheduler", "recovered last_success_at from ferrowick_runs", {"last_success_at_unix", *unix});
  return {};
}

void Scheduler::record(Timestamp now, std::optional<int64_t> next_run_at, TickResult outcome) {
  metrics_->inc_scheduler_tick(label(outcome));
  board_->scheduler.record(unix_secs(now), next_run_at, to_text(outcome), "master");
}

Error Scheduler::fail(Timestamp now, Error e) {
  record(now, std::nullopt, TickResult::Error);
  return e;
}

std::optional<int64_t> report_period_gate(Timestamp now, std::optional<Timestamp> last_end, uint64_t period_secs) {
  if (!last_end) return std::nullopt;
  // In 128 bits, any two stored times and any period compare exactly.
  const __int128 elapsed_ns = (static_cast<__int128>(now.secs) - last_end->secs) * 1'000'000'000 +
                              (static_cast<int64_t>(now.nanos) - static_cast<int64_t>(last_end->nanos));
  if (elapsed_ns >= static_cast<__int128>(period_secs) * 1'000'000'000) return std::nullopt;
  const __int128 elapsed_s = elapsed_ns / 1'000'000'000;  // truncated toward zero
  if (elapsed_s > INT64_MAX) return INT64_MAX;
  if (elapsed_s < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(elapsed_s);
}

asio::awaitable<Result<TickOutcome>> Scheduler::tick(Timestamp now) {
  const uint64_t period = cfg_->scheduler.report_period.secs;
  if (const std::optional<int64_t> elapsed_s = report_period_gate(now, last_period_end_, period)) {
    FW_DEBUG(kRunTarget, "skipping tick: report_period not yet elapsed", {"elapsed_s", *elapsed_s},
             {"period_s", period});
    record(now, saturating_add(unix_secs(now), clamp_secs(period)), TickResult::SkippedPeriod);
    co_return TickOutcome::of(Kind::SkippedPeriod);
  }
  const IterationOptions options;
  co_return co_await run_iteration(now, options);
}

asio::awaitable<Result<TickOutcome>> Scheduler::run_iteration_now(Timestamp now, IterationOptions options) {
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
    failure = std::current_exception();
  }
  co_return fail(now, Error("collection iteration failed: " + exception_text(failure)));
}

asio::awaitable<Result<TickOutcome>> Scheduler::iterate(Timestamp now, IterationOptions options) {
  const bool dry_run = options.dry_run;
  const config::Config& cfg = *cfg_;
  const Uuid run_uuid = Uuid::new_v7();
  const std::string run_id = run_uuid.to_string();

  // The reported period.
  Timestamp period_start;
  if (last_period_end_) period_start = *last_period_end_;
  else if (cfg.scheduler.report_period_startup) period_start = minus_secs(now, cfg.scheduler.report_period_startup->secs);
  else period_start = minus_secs(now, cfg.scheduler.report_period.secs);
  const Timestamp period_end = now;

  // The run record of this iteration, created and completed now.
  auto new_run = [&](outbox::RunStatus status, uint32_t script_count) {
    outbox::NewRun run;
    run.id = run_uuid;
    run.host_uuid = host_.host_uuid;
    run.cluster_role = outbox::ClusterRole::Master;
    run.period_start = unix_secs(period_start);
    run.period_end = unix_secs(period_end);
    run.status = status;
    run.script_count = script_count;
    run.created_at = clock_->unix_secs();
    run.completed_at = run.created_at;
    return run;
  };

  // Quota gate.
  if (!dry_run) {
    auto usage_call = store_.call(&outbox::OutboxRepo::usage);
    auto usage = co_await std::move(usage_call);
    if (!usage) co_return fail(now, usage.error().into_error());
    const uint64_t used = usage->pending_bytes + usage->dead_letter_bytes;
    if (used > cfg.outbox.disk_quota_bytes) {
      FW_WARN("ferrowick.outbox.quota", "skipping collection — outbox quota exhausted",
              {"pending_bytes", usage->pending_bytes}, {"dead_letter_bytes", usage->dead_letter_bytes},
              {"quota_bytes", cfg.outbox.disk_quota_bytes});
      outbox::NewRun run = new_run(outbox::RunStatus::SkippedByQuota, 0);
      run.error = "outbox quota exhausted";
      // Each store call is made before it is awaited: g++ 12 mishandles temporaries with
      // destructors in a co_await expression (see common/blocking.hpp).
      auto insert = store_.call(&outbox::OutboxRepo::insert_run, std::move(run));
      auto inserted = co_await std::move(insert);
      if (!inserted) co_return fail(now, inserted.error().into_error());
      metrics_->inc_enqueue(metrics::EnqueueOutcome::RejectedByQuota);
      metrics_->inc_runs(label(outbox::RunStatus::SkippedByQuota));
      record(now, std::nullopt, TickResult::SkippedQuota);
      co_return TickOutcome::of(Kind::SkippedQuota);
    }
  }

  // Work directories.
  std::string preliminary_dir, final_dir, spool_dir, spool_tmp_dir;
  std::optional<std::string> dry_dir;
  std::optional<CollectLock> lock;
  if (dry_run) {
    auto made = create_dry_run_dir(dry_run_base(), run_id);
    if (!made) co_return fail(now, made.error());
    dry_dir = *made;
    preliminary_dir = fs::join(*dry_dir, "work/preliminary");
    final_dir = fs::join(*dry_dir, "work/final");
    spool_dir = fs::join(*dry_dir, "spool");
    spool_tmp_dir = fs::join(spool_dir, ".tmp");
    if (auto s = create_dir_all(preliminary_dir); !s) co_return fail(now, s.error());
    if (auto s = create_dir_all(final_dir); !s) co_return fail(now, s.error());
  } else {
    preliminary_dir = cfg.builder.preliminary_dir;
    final_dir = cfg.builder.final_dir;
    spool_dir = cfg.outbox.spool_dir;
    spool_tmp_dir = fs::join(spool_dir, ".tmp");
    ProtectedDirs guarded;
    guarded.spool_dir = spool_dir;
    guarded.db_dir = fs::parent(outbox::outbox_db_path(spool_dir)).value_or("");
    guarded.scripts_dir = cfg.plugins.scripts_dir;
    guarded.exports_dir = paths_.exports_dir;
    if (auto s = check_work_dirs(preliminary_dir, final_dir, guarded); !s) co_return fail(now, s.error());
    auto taken = CollectLock::acquire(collect_lock_path(preliminary_dir));
    if (!taken) co_return fail(now, taken.error());
    lock.emplace(std::move(*taken));
    if (auto s = reset_work_dirs(preliminary_dir, final_dir); !s) co_return fail(now, s.error());
  }

  // Discovery.
  std::vector<std::string> plugins;
  if (auto found = discover_plugins(cfg.plugins.scripts_dir, cfg.plugins.blacklist)) {
    plugins = std::move(*found);
  } else {
    FW_WARN(kRunTarget, "failed to enumerate scripts_dir; treating as empty", {"error", found.error().message()});
  }
  if (plugins.empty()) {
    FW_WARN(kRunTarget, "no plugins to run", {"run_id", run_id});
    record(now, std::nullopt, TickResult::NoPlugins);
    co_return TickOutcome::of(Kind::NoPlugins);
  }

  // The plugins.
  phase("collect_start", run_id);
  std::vector<RunReport> reports = co_await run_all_plugins(plugins, preliminary_dir, final_dir, runner_,
                                                            unix_secs(now), cfg.scheduler.max_parallel_scripts, run_id);
  for (const auto& path : plugins) {
    std::string name = plugin_name(path);
    if (name.empty()) continue;
    bool reported = false;
    for (const auto& r : reports) reported = reported || r.name == name;
    if (!reported) {
      FW_WARN("ferrowick.plugin", "plugin produced no RunReport; synthesizing FailedRun", {"plugin", name});
      reports.push_back(RunReport{name, std::nullopt, Duration{}, PluginStatus::FailedRun});
    }
  }
  for (const auto& r : reports) metrics_->record_plugin_run(r.name, label(r.status), r.duration.as_secs_f64());
  phase("collect_end", run_id);

  // Deferral of a report with failed plugins.
  std::vector<std::string> failed;
  for (const auto& r : reports) {
    if (r.status != PluginStatus::Ok) failed.push_back(r.name);
  }
  const uint32_t cap = cfg.scheduler.failed_plugins_defer_ticks;
  if (!options.forced && !failed.empty() && deferrals_ < cap) {
    ++deferrals_;
    FW_WARN(kRunTarget, "plugins failed; deferring the report to the next tick", {"run_id", run_id},
            {"failed_plugins", failed_list_text(failed)}, {"deferral", deferrals_}, {"cap", cap});
    record(now, std::nullopt, TickResult::Deferred);
    co_return TickOutcome::of(Kind::Deferred);
  }

  // The report.
  phase("build_start", run_id);
  BuildRequest req;
  req.period_start = period_start;
  req.period_end = period_end;
  req.preliminary_dir = preliminary_dir;
  req.final_dir = final_dir;
  req.spool_dir = spool_dir;
  req.spool_tmp_dir = spool_tmp_dir;
  req.schema_version = cfg.builder.schema_version;
  req.reports = reports;
  req.host = host_;
  req.run_id = run_uuid;
  auto build = [req = std::move(req)] { return build_report(req); };
  auto built = co_await run_blocking(BlockingPool::Files, std::move(build));
  if (!built) co_return fail(now, built.error().into_error());
  const BuildOutput out = *built;
  phase("build_end", run_id);

  const int64_t next_run_at = saturating_add(unix_secs(now), clamp_secs(cfg.scheduler.report_period.secs));
  const int64_t size = clamp_secs(out.size_bytes);
  if (dry_run) {
    last_period_end_ = period_end;
    metrics_->set_last_build_bytes(size);
    record(now, next_run_at, TickResult::Fired);
    if (options.keep_tarball) {
      FW_INFO("ferrowick.run.built.dry_run", "dry-run tarball preserved (use --keep-tarball)", {"run_id", run_id},
              {"size_bytes", out.size_bytes}, {"path", out.tarball_path});
      std::string line = "dry-run tarball: " + out.tarball_path + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    } else {
      remove_dir_tree(*dry_dir);
      FW_INFO("ferrowick.run.built.dry_run", "dry-run tarball discarded", {"run_id", run_id},
              {"size_bytes", out.size_bytes});
    }
    TickOutcome o{Kind::Built, out};
    co_return o;
  }

  outbox::NewRun run = new_run(outbox::RunStatus::Enqueued, static_cast<uint32_t>(reports.size()));
  run.tarball_path = out.tarball_path;
  run.tarball_sha256 = out.sha256;
  run.tarball_size_bytes = size;
  outbox::NewMessage msg;
  msg.run_id = run_uuid;
  msg.payload_path = out.tarball_path;
  msg.payload_sha256 = out.sha256;
  msg.payload_size = out.size_bytes;
  msg.idempotency_key = run_id;
  auto enqueue = store_.call(&outbox::OutboxRepo::insert_run_and_message, std::move(run), std::move(msg));
  auto enqueued = co_await std::move(enqueue);
  if (!enqueued) co_return fail(now, enqueued.error().into_error());

  metrics_->inc_enqueue(metrics::EnqueueOutcome::Ok);
  metrics_->inc_runs(label(outbox::RunStatus::Enqueued));
  deferrals_ = 0;
  last_period_end_ = period_end;
  metrics_->set_last_build_bytes(size);
  record(now, next_run_at, TickResult::Fired);
  TickOutcome o{Kind::Built, out};
  co_return o;
}

}  // namespace fw::collect
