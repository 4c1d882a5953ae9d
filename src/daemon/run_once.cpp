#include "daemon/run_once.hpp"

#include <memory>

#include "collect/scheduler.hpp"
#include "common/log.hpp"
#include "common/status_board.hpp"
#include "common/time.hpp"
#include "daemon/runtime.hpp"
#include "metrics/sink.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

asio::awaitable<Status> run_once(config::Config cfg_value, config::HostIdentity host, bool dry_run,
                                 bool keep_tarball, KeptTarball kept) {
  auto cfg = std::make_shared<const config::Config>(std::move(cfg_value));

  auto open = outbox::AsyncOutbox::open(cfg);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::move(opened).error();
  outbox::AsyncOutbox store = std::move(opened).value();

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

Status run_once_blocking(config::Config cfg, config::HostIdentity host, bool dry_run, bool keep_tarball,
                         KeptTarball kept) {
  return run_on_runtime(run_once(std::move(cfg), std::move(host), dry_run, keep_tarball, std::move(kept)),
                        "run --once");
}

}  // namespace fw::daemon
