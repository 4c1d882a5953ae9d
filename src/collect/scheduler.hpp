// The scheduler: the report-period gate and one collection iteration from the run identifier
// to the enqueued report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collect/build.hpp"
#include "collect/disk_space.hpp"
#include "collect/plugin.hpp"
#include "collect/tarball.hpp"
#include "collect/workdirs.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/status_board.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/host.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::collect {

// The result of one tick, as the scheduler status and the tick metric record it. A collection
// skipped for want of disk space is SkippedLowDisk, one skipped for the outbox quota SkippedQuota.
enum class TickResult : uint8_t { Fired, SkippedPeriod, SkippedQuota, NoPlugins, Error, Deferred, SkippedLowDisk };

// "fired", "skipped_period", "skipped_quota", "no_plugins", "error", "deferred",
// "skipped_low_disk".
std::string_view to_text(TickResult r);

// The successful result of an iteration.
struct TickOutcome {
  enum class Kind { Built, SkippedPeriod, SkippedQuota, NoPlugins, Deferred, SkippedLowDisk };
  Kind kind = Kind::NoPlugins;
  std::optional<BuildOutput> built;  // with Built
  std::string low_space;             // with SkippedLowDisk: why, as the run record gives it

  static TickOutcome of(Kind k) { return TickOutcome{k, std::nullopt, {}}; }
};

// How an iteration runs. A dry run collects into a private temporary directory and leaves the
// outbox alone; keep_tarball keeps that directory (the archive's path is logged and returned,
// and the command line names it to the operator); a forced iteration never defers its report.
struct IterationOptions {
  bool dry_run = false;
  bool keep_tarball = false;
  bool forced = false;
};

// What deployments never change but tests do: fixed paths, and how free space is read.
struct SchedulerPaths {
  LegacyDirs legacy;
  std::string exports_dir = kExportsDir;
  SpaceProbe space = fs::space_of;
};

class Scheduler {
 public:
  // Fails for any balancer mode but `default`.
  static Result<Scheduler, config::BalancerModeNotImplemented> create(
      std::shared_ptr<const config::Config> cfg, config::HostIdentity host, outbox::AsyncOutbox store,
      std::shared_ptr<metrics::MetricsSink> metrics, std::shared_ptr<StatusBoard> board,
      SchedulerPaths paths = {}, const Clock& clock = system_clock());

  // Restores the end of the last reported period (Unix seconds) at start-up; fails for a value
  // that no date-time of the years -9999 to 9999 represents.
  Status recover_last_success(std::optional<int64_t> last_period_end_unix);

  // The daemon's tick: the report-period gate, then an iteration with every option off.
  boost::asio::awaitable<Result<TickOutcome>> tick(Timestamp now);

  // The one-shot run: a forced iteration (whatever options.forced says) without the gate.
  boost::asio::awaitable<Result<TickOutcome>> run_iteration_now(Timestamp now, IterationOptions options);

  // One collection iteration; `now` is the end of the period it reports.
  boost::asio::awaitable<Result<TickOutcome>> run_iteration(Timestamp now, IterationOptions options);

  std::optional<Timestamp> last_period_end() const { return last_period_end_; }
  uint32_t deferral_count() const { return deferrals_; }
  const RunnerSettings& runner_settings() const { return runner_; }

 private:
  explicit Scheduler(outbox::AsyncOutbox store) : store_(std::move(store)) {}

  // What every step of one iteration works with.
  struct Run {
    Timestamp now;  // the end of the reported period
    Timestamp period_start;
    Uuid uuid;       // a fresh version 7 identifier
    std::string id;  // uuid in its hyphenated lower-case form
    IterationOptions options;
  };

  // The directories of one iteration: the configured ones, or those inside the private
  // directory of a dry run. The lock of the configured work directories is held while this lives.
  struct WorkDirs {
    std::string preliminary;
    std::string final_dir;
    std::string spool;
    std::optional<std::string> dry_run_dir;  // with a dry run
    std::optional<CollectLock> lock;         // without one
    // The file systems of the configured directories and of the database, whose reserve the
    // collection's own writes keep.
    std::vector<uint64_t> guarded_devices;
  };

  // The directories, and the file system found without room to make them (or the lock), or,
  // for a normal run, one that lacks room for the store's reserve plus what the plugins of the
  // last collection wrote there.
  struct Prepared {
    WorkDirs dirs;
    std::optional<LowSpace> low;
  };

  // A build: what the plugins wrote (for a normal run), the file system whose reserve stopped
  // the report, if one did, and the build's result, absent when it was stopped before writing.
  struct Built {
    Footprint footprint;
    std::optional<LowSpace> low;
    std::optional<Result<BuildOutput, BuildError>> out;
  };

  // The body of run_iteration, which turns an exception escaping it into a failed iteration:
  // the steps below in their order. Every step that ends the iteration has counted and recorded
  // its tick result; a failed step returns its error, which `fail` counts and records.
  boost::asio::awaitable<Result<TickOutcome>> iterate(Timestamp now, IterationOptions options);

  // Draws the run identifier and fixes the reported period.
  Run start_run(Timestamp now, IterationOptions options) const;
  // The quota gate of a run that writes to the outbox: true when the outbox holds more than its
  // quota, after the skipped run has been stored, counted and recorded.
  boost::asio::awaitable<Result<bool>> quota_exhausted(const Run& run);
  // Stores, counts (as `result`) and records a run skipped for the quota or for want of disk space.
  boost::asio::awaitable<Status> skip(const Run& run, std::string error, TickResult result);
  // Skips a collection for want of disk space: logs the warning and, unless it is a dry run,
  // stores the skipped run.
  boost::asio::awaitable<Result<TickOutcome>> skip_low_space(const Run& run, const LowSpace& low);
  // The database's file system as a low-disk skip names it.
  boost::asio::awaitable<LowSpace> store_low_space();
  // On the file workers: prepares the directories (the private directory of a dry run; else
  // the configured work directories, checked, locked and cleared), then, for a normal run,
  // checks that each file system keeps the reserve plus what the plugins last wrote there. A
  // directory or file that cannot be made for want of room (ENOSPC, EDQUOT) is a low-space
  // finding naming its path, with what was made removed (the dry-run directory with it); any
  // other failure is the iteration's error.
  boost::asio::awaitable<Result<Prepared>> prepare(const Run& run);
  // On the file workers, after the build: what the report takes, and the database's or the
  // spool's file system when that leaves it less than the reserve; the archive and the work
  // directories' contents are removed then.
  boost::asio::awaitable<std::optional<LowSpace>> space_after_build(const WorkDirs& dirs, const BuildOutput& out);
  // The plugins of the scripts directory; none (logged) when it cannot be read.
  std::vector<std::string> discover() const;
  // Ends an iteration that found no plugin.
  TickOutcome no_plugins(const Run& run);
  // Runs the plugins and returns one report per plugin, a FailedRun one for a plugin that
  // never reported; counts each in the metrics.
  boost::asio::awaitable<std::vector<RunReport>> run_plugins(const Run& run, const WorkDirs& dirs,
                                                             std::vector<std::string> plugins);
  // True when the report waits for a later tick because plugins failed (never for a forced
  // run, nor once the deferral limit is reached); counts and records the deferral.
  bool defer_report(const Run& run, const std::vector<RunReport>& reports);
  // Builds the report document and its archive in the iteration's spool directory, on the file
  // workers, never writing a file system of the collection below the reserve; what a build
  // stopped for that has written is removed (the dry-run directory with it). A normal run
  // first notes what the plugins wrote, and judges the report by what it will write: the
  // document, merged and measured, in the final directory, and the archive, at its estimated
  // size, in the spool. Without room for that and the reserve, nothing is written and the work
  // directories are cleared.
  boost::asio::awaitable<Built> build(const Run& run, const WorkDirs& dirs, const std::vector<RunReport>& reports);
  // The end of a built dry run: keeps or removes its private directory.
  TickOutcome finish_dry_run(const Run& run, const WorkDirs& dirs, const BuildOutput& out);
  // Stores the run and its message in one transaction and counts the report.
  boost::asio::awaitable<Result<TickOutcome>> enqueue(const Run& run, const BuildOutput& out, uint32_t script_count);
  // What every built report moves: the period end, the last build size and the status.
  void report_built(const Run& run, const BuildOutput& out);
  // The run record of this iteration, created and completed now.
  outbox::NewRun new_run(const Run& run, outbox::RunStatus status, uint32_t script_count) const;

  Error fail(Timestamp now, Error e);
  // Counts the tick in the metrics and records it in the status board.
  void record(Timestamp now, std::optional<int64_t> next_run_at, TickResult outcome);

  RunnerSettings runner_;
  std::optional<Timestamp> last_period_end_;
  config::HostIdentity host_;
  std::shared_ptr<const config::Config> cfg_;
  outbox::AsyncOutbox store_;
  std::shared_ptr<metrics::MetricsSink> metrics_;
  std::shared_ptr<StatusBoard> board_;
  SchedulerPaths paths_;
  const Clock* clock_ = &system_clock();
  uint32_t deferrals_ = 0;
  // What the plugins wrote in the last collection that ran them in the configured directories.
  Footprint last_footprint_;
};

// The report-period gate: nullopt when a tick at `now` may collect (no earlier period is known,
// or at least `period_secs` have passed since its end); otherwise the whole seconds elapsed
// since that end, truncated toward zero (negative when the clock went back), for the skip event.
std::optional<int64_t> report_period_gate(Timestamp now, std::optional<Timestamp> last_end, uint64_t period_secs);

// "[\"a\", \"b\"]": the failed plugins as the deferral warning writes them, each name
// debug-quoted (a quotation mark in a name is written \").
std::string failed_list_text(const std::vector<std::string>& names);

}  // namespace fw::collect
