#include "daemon/run_once.hpp"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "collect/scheduler.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/status_board.hpp"
#include "common/time.hpp"
#include "daemon/daemon.hpp"
#include "daemon/outbox_file.hpp"
#include "daemon/runtime.hpp"
#include "daemon/task.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"
#include "outbox/sqlite_repo.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<Status> iterate_once(std::shared_ptr<const config::Config> cfg, outbox::AsyncOutbox store,
                                     config::HostIdentity host, bool dry_run, bool keep_tarball, KeptTarball kept) {
  auto recovered = co_await store.call(&outbox::OutboxRepo::startup_recovery);
  if (!recovered) co_return Error::context("outbox startup_recovery", recovered.error().into_error());

  auto metrics = std::make_shared<metrics::NoopMetrics>();
  auto board = std::make_shared<StatusBoard>();
  auto created = collect::Scheduler::create(cfg, std::move(host), store, metrics, board);
  if (!created) co_return created.error().into_error();
  collect::Scheduler scheduler = std::move(created).value();

  const Timestamp now = fw::now();
  collect::IterationOptions options;
  options.dry_run = dry_run;
  options.keep_tarball = keep_tarball;
  auto outcome = co_await scheduler.run_iteration_now(now, options);
  if (!outcome) co_return std::move(outcome).error();

  using Kind = collect::TickOutcome::Kind;
  switch (outcome->kind) {
    case Kind::Built:
      if (dry_run && keep_tarball && kept) kept(outcome->built->tarball_path);
      FW_INFO("ferrowick.daemon", "run --once: built tarball", {"path", outcome->built->tarball_path},
              {"size_bytes", outcome->built->size_bytes});
      co_return Status{};
    case Kind::NoPlugins:
      FW_WARN("ferrowick.daemon", "run --once: no plugins discovered");
      co_return Status{};
    // The iteration has recorded the skipped run and logged the quota or disk-space warning;
    // the operator asked for a report and did not get one.
    case Kind::SkippedQuota:
      co_return Error(kQuotaExhaustedText);
    case Kind::SkippedLowDisk:
      co_return Error("no report was made: " + outcome->low_space);
    case Kind::Deferred:
    case Kind::SkippedPeriod:
      break;  // a forced iteration without the gate never ends this way
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_once(config::Config cfg_value, config::HostIdentity host, bool dry_run,
                                 bool keep_tarball, KeptTarball kept) {
  auto cfg = std::make_shared<const config::Config>(std::move(cfg_value));

  auto open = outbox::AsyncOutbox::open(cfg);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::move(opened).error();
  outbox::AsyncOutbox store = std::move(opened).value();

  // The outbox database's files are looked after before the iteration (which reports a copy the
  // opening took) and once more before the store closes, as the daemon does.
  const std::string db_path = outbox::outbox_db_path(cfg->outbox.spool_dir);
  const FatalStop fatal;
  (void)co_await keep_outbox_file(store, db_path, fatal);
  Status result = Status{};
  if (auto failure = fatal.error()) {
    result = std::move(*failure);
  } else {
    auto iteration = iterate_once(cfg, store, std::move(host), dry_run, keep_tarball, std::move(kept));
    result = co_await std::move(iteration);
  }
  // The last look is tried again while it fails, as at the daemon's stop: a run that stored a
  // report into a database it could not put back must not end with success.
  bool looked = true;
  if (!fatal.error()) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const TaskHandle last_look = TaskHandle::spawn(ex, last_outbox_look(store, db_path, fatal, system_clock()));
    looked = co_await join_outbox_file(last_look, store, kLoopStopBound, system_clock());
  }
  if (auto failure = fatal.error(); failure && result) result = std::move(*failure);
  if (!looked && result)
    result = Error::context("outbox database at " + db_path,
                            Error("its files could not be looked after once more before the run ended; see the log"));
  co_return result;
}

Status run_once_blocking(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball,
                         KeptTarball kept) {
  return run_on_runtime(run_once(std::move(cfg), std::move(host), dry_run, keep_tarball, std::move(kept)),
                        "run --once");
}

}  // namespace fw::daemon
