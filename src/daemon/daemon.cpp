#include "daemon/daemon.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "collect/scheduler.hpp"
#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/health.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "common/status_board.hpp"
#include "config/load.hpp"
#include "control/server.hpp"
#include "control/service_impl.hpp"
#include "daemon/notify.hpp"
#include "daemon/outbox_file.hpp"
#include "daemon/runtime.hpp"
#include "daemon/signals.hpp"
#include "daemon/task.hpp"
#include "daemon/tick_loop.hpp"
#include "daemon/vacuum.hpp"
#include "deliver/http_sender.hpp"
#include "deliver/loopback_sender.hpp"
#include "deliver/sender_loop.hpp"
#include "metrics/exporter.hpp"
#include "metrics/metrics.hpp"
#include "metrics/sink.hpp"
#include "outbox/sqlite_repo.hpp"

namespace fw::daemon {

namespace asio = boost::asio;

namespace {

constexpr const char* kDaemonTarget = "ferrowick.daemon";

// The metrics listener's task: the listener logs its own start, failure and end.
asio::awaitable<void> metrics_task_entry(SocketAddr listen, std::shared_ptr<metrics::Metrics> registry,
                                         HealthState health, ShutdownToken shutdown) {
  try {
    auto listener = metrics::exporter_task(listen, std::move(registry), std::move(health), std::move(shutdown));
    (void)co_await std::move(listener);
  } catch (...) {
    FW_ERROR("ferrowick.exporter", "exporter failed", {"error", exception_text(std::current_exception())});
  }
}

}  // namespace

asio::awaitable<Status> run_daemon(config::Config cfg_value, config::HostIdentity host) {
  auto cfg = std::make_shared<const config::Config>(std::move(cfg_value));
  // The service owns the outbox's files: a second one on the same files is refused.
  auto open = outbox::AsyncOutbox::open(cfg, system_clock(), outbox::FileOwnership::Required);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::move(opened).error();
  auto body = daemon_main(cfg, std::move(opened).value(), std::move(host));
  co_return co_await std::move(body);
}

namespace {

// The long-lived tasks, each started at its step of the start-up and stopped in one order.
struct DaemonTasks {
  std::optional<TaskHandle> signal_waiter;
  std::optional<TaskHandle> watchdog;
  std::shared_ptr<KeepAliveControl> keepalive;
  std::optional<TaskHandle> metrics_listener;
  std::optional<TaskHandle> outbox_file;
  std::optional<TaskHandle> vacuum;
  std::optional<TaskHandle> sender;
  std::optional<TaskHandle> operator_listener;

  // After `shutdown` was cancelled: the loops end at their next step and the listeners wind
  // down, each given a while before it is cut off (but a repair of the outbox's files, which is
  // waited for). Nothing is left running afterwards.
  asio::awaitable<void> join_all(const outbox::AsyncOutbox& store, const Clock& clock) {
    if (keepalive) keepalive->stop();
    if (watchdog) co_await watchdog->join();
    if (outbox_file) (void)co_await join_outbox_file(*outbox_file, store, kLoopStopBound, clock);
    if (vacuum) (void)co_await vacuum->join_for(kLoopStopBound);
    if (sender) (void)co_await sender->join_for(kLoopStopBound);
    if (metrics_listener) (void)co_await metrics_listener->join_for(kListenerStopBound);
    if (operator_listener) (void)co_await operator_listener->join_for(kListenerStopBound);
    // Without a signal, the waiter waits on: it is stopped.
    if (signal_waiter) co_await signal_waiter->stop();
  }
};

}  // namespace

asio::awaitable<Status> daemon_main(std::shared_ptr<const config::Config> cfg, outbox::AsyncOutbox store,
                                    config::HostIdentity host) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const Clock& clock = system_clock();
  DaemonTasks tasks;
  ShutdownToken shutdown;
  // A start-up step that fails ends the daemon with its error, after the tasks started so far.
  // (Each error is built before the statement that awaits: see common/blocking.hpp.)
  auto abort_start = [&](Error e) -> asio::awaitable<Status> {
    shutdown.cancel();
    co_await tasks.join_all(store, clock);
    co_return e;
  };

  // 1-3. The shutdown watch, the signal handlers and the signal waiter.
  auto [watch_tx, watch] = ShutdownWatch::channel();
  // A task that cannot go on (the outbox database's path taken by another file) wakes the tick
  // loop as a signal would; the daemon then stops as usual and ends with that task's error.
  const FatalStop fatal(watch.woken());
  auto signals = SignalStream::open(ex);
  if (!signals) co_return std::move(signals).error();
  tasks.signal_waiter = TaskHandle::spawn(ex, wait_for_shutdown_signal(std::move(*signals), std::move(watch_tx)));

  // 4. Keep-alives, from before the recovery on.
  if (const auto period = read_keepalive_period()) {
    tasks.keepalive = std::make_shared<KeepAliveControl>();
    tasks.watchdog = TaskHandle::spawn(ex, watchdog_task(clock, *period, tasks.keepalive));
  }

  // The watch over the outbox database's files, from before anything is stored on.
  const std::string db_path = outbox::outbox_db_path(cfg->outbox.spool_dir);
  auto watch_files = outbox_file_task(store, db_path, fatal, shutdown, clock);
  tasks.outbox_file =
      TaskHandle::spawn(ex, logged_task(std::move(watch_files), kOutboxFileTarget, "outbox file watch failed"));

  // 5. What an earlier run left half-enqueued.
  auto recovered = co_await store.call(&outbox::OutboxRepo::startup_recovery);
  if (!recovered) {
    Error e = Error::context("outbox startup_recovery", recovered.error().into_error());
    co_return co_await abort_start(std::move(e));
  }

  // 6. The shared token (made above) and health.
  HealthState health;

  // 7. Metrics, and their listener.
  std::shared_ptr<metrics::MetricsSink> sink;
  if (cfg->metrics.enabled) {
    auto registry = std::make_shared<metrics::Metrics>(host.host_uuid);
    sink = registry;
    tasks.metrics_listener =
        TaskHandle::spawn(ex, metrics_task_entry(cfg->metrics.listen_addr, registry, health, shutdown));
    FW_INFO("ferrowick.exporter", "metrics exporter spawned", {"bind", cfg->metrics.listen_addr.to_string()});
  } else {
    sink = std::make_shared<metrics::NoopMetrics>();
    FW_INFO("ferrowick.exporter", "metrics disabled — no listener");
  }

  // 8-9. The status board (the scheduler's status, the last send time) and the scheduler.
  auto board = std::make_shared<StatusBoard>();
  auto created = collect::Scheduler::create(cfg, host, store, sink, board, {}, clock);
  if (!created) {
    Error e = created.error().into_error();
    co_return co_await abort_start(std::move(e));
  }
  collect::Scheduler scheduler = std::move(created).value();

  // 10. The end of the last reported period.
  auto last_end = co_await store.call(&outbox::OutboxRepo::last_period_end);
  if (!last_end) {
    Error e = Error::context("scheduler recover_last_success", last_end.error().into_error());
    co_return co_await abort_start(std::move(e));
  }
  if (Status recovered_end = scheduler.recover_last_success(*last_end); !recovered_end) {
    Error e = Error::context("scheduler recover_last_success", recovered_end.error());
    co_return co_await abort_start(std::move(e));
  }

  // 11. The last successful send, for its gauge and the board; an error leaves both at 0.
  if (auto sent = co_await store.call(&outbox::OutboxRepo::last_sent_at); sent && *sent) {
    sink->set_last_successful_send_seconds(**sent);
    board->last_send.set(**sent);
  }

  // 12. The vacuum. A database created beside archives (a start after its files were removed)
  //     names none of them: they are kept for the sweep's grace period, counted from now.
  VacuumSettings vacuum_settings = VacuumSettings::from_config(cfg->outbox);
  vacuum_settings.clock = &clock;
  if (store.repo().created_database()) {
    const std::vector<std::string> spool = {vacuum_settings.spool_dir, vacuum_settings.spool_tmp_dir};
    auto count = [spool] { return count_archives(spool); };
    const uint64_t archives = co_await run_blocking(BlockingPool::Files, std::move(count));
    if (archives > 0) {
      vacuum_settings.spared_since = clock.unix_secs();
      FW_WARN(kOutboxFileTarget, "outbox database created beside a spool that holds archives; they are kept for the "
              "grace period before the sweep removes them",
              {"path", db_path}, {"spool", vacuum_settings.spool_dir}, {"archives", archives},
              {"grace_s", vacuum_settings.orphan_grace_secs});
    }
  }
  tasks.vacuum = TaskHandle::spawn(ex, vacuum_task_entry(std::move(vacuum_settings), store, sink, shutdown));

  // 13. The sender: a transport that cannot be built ends the start-up; the lease owner is
  //     drawn only when a sender runs.
  if (cfg->sender.kind == config::SenderKind::Disabled) {
    FW_INFO("ferrowick.sender", "sender disabled — queue will accumulate");
  } else {
    std::shared_ptr<deliver::Sender> transport;
    if (cfg->sender.kind == config::SenderKind::Http) {
      auto built = deliver::HttpSender::create(cfg->sender, host.host_uuid, host.primary_brand, sink);
      if (!built) {
        Error e = std::move(built).error();
        co_return co_await abort_start(std::move(e));
      }
      transport = std::move(built).value();
    } else {
      transport = std::make_shared<deliver::LoopbackSender>();
    }
    deliver::SenderLoopHooks hooks;
    hooks.on_sent = [board](int64_t at) { board->last_send.set(at); };
    hooks.clock = &clock;
    deliver::SenderLoopSettings settings = deliver::make_loop_settings(*cfg, Uuid::new_v4().to_string());
    auto loop = deliver::sender_loop(std::move(settings), store, std::move(transport), sink, shutdown,
                                     std::move(hooks));
    tasks.sender = TaskHandle::spawn(ex, logged_task(std::move(loop), "ferrowick.sender", "sender loop failed"));
  }

  // 14. The operator's service and its control socket; a listener that fails is logged and the
  //     daemon runs on without it.
  auto service = std::make_shared<control::OperatorServiceImpl>(
      outbox::kExportsDir, store, health, board, host.host_uuid, clock.unix_secs(), std::string(kVersion), clock);
  auto serve = control::operator_serve(cfg->operator_.socket_path, std::move(service), shutdown);
  tasks.operator_listener =
      TaskHandle::spawn(ex, logged_task(std::move(serve), "ferrowick.operator", "operator listener failed"));

  // 15-17. Ready.
  if (Status notified = notify_service_manager(kNotifyReady); !notified) {
    Error e = Error::context("sd_notify READY=1", notified.error());
    co_return co_await abort_start(std::move(e));
  }
  FW_INFO(kDaemonTarget, "ready");
  health.store(Health::Ok);

  // 18. The tick loop, until a shutdown signal.
  const auto period = std::chrono::seconds(static_cast<int64_t>(
      std::min<uint64_t>(config::tick_interval_secs(), static_cast<uint64_t>(INT64_MAX / 1'000'000'000))));
  std::function<asio::awaitable<void>()> collect = [&]() -> asio::awaitable<void> {
    auto outcome = co_await scheduler.tick(clock.wall());
    if (!outcome) FW_ERROR(kDaemonTarget, "tick failed", {"error", outcome.error().message()});
  };
  co_await tick_loop(clock, period, watch.woken(), std::move(collect));

  // Shutdown, in order. The keep-alives stop first, so that none follows the stopping
  // notification.
  health.store(Health::ShuttingDown);
  shutdown.cancel();
  FW_INFO(kDaemonTarget, "stopping");
  if (tasks.keepalive) tasks.keepalive->stop();
  (void)notify_service_manager(kNotifyStopping);
  co_await tasks.join_all(store, clock);
  // Once more, now that nothing writes to the store and before its connection closes: what was
  // stored since the watch last looked must not go with it.
  bool looked = true;
  if (!fatal.error()) {
    const TaskHandle last_look = TaskHandle::spawn(ex, last_outbox_look(store, db_path, fatal, clock));
    looked = co_await join_outbox_file(last_look, store, kLoopStopBound, clock);
  }
  if (auto failure = fatal.error()) co_return std::move(*failure);
  if (!looked)
    co_return Error::context("outbox database at " + db_path,
                             Error("its files could not be looked after once more before the service stopped; see "
                                   "the log"));
  co_return Status{};
}

Status run_daemon_blocking(config::Config cfg, config::HostIdentity host) {
  auto daemon = run_daemon(std::move(cfg), std::move(host));
  return run_on_runtime(std::move(daemon), "run");
}

}  // namespace fw::daemon
