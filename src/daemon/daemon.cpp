#include "daemon/daemon.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collect/scheduler.hpp"
#include "common/clock.hpp"
#include "common/health.hpp"
#include "common/log.hpp"
#include "common/shutdown.hpp"
#include "common/status_board.hpp"
#include "common/time.hpp"
#include "config/load.hpp"
#include "control/server.hpp"
#include "control/service_impl.hpp"
#include "daemon/notify.hpp"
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

namespace fw::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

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

// The executor beneath the strand that the body runs on. Each task gets a strand of its own on
// the runtime itself: a strand made on the body's strand would run every task, and every
// connection of the listeners, one at a time on that one strand.
asio::any_io_executor beneath_strand(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace

asio::awaitable<Status> run_daemon(config::Config cfg_value, config::HostIdentity host) {
  auto cfg = std::make_shared<const config::Config>(std::move(cfg_value));
  auto open = outbox::AsyncOutbox::open(cfg);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::move(opened).error();
  // The body runs on a strand: its races (tick against shutdown) complete in one place.
  auto body = daemon_main(cfg, std::move(opened).value(), std::move(host));
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto spawned = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

asio::awaitable<Status> daemon_main(std::shared_ptr<const config::Config> cfg, outbox::AsyncOutbox store,
                                    config::HostIdentity host) {
  const asio::any_io_executor ex = beneath_strand(co_await asio::this_coro::executor);
  const Clock& clock = system_clock();

  // 1-3. The shutdown watch, the signal handlers and the signal waiter.
  auto [watch_tx, watch] = ShutdownWatch::channel();
  auto signals = SignalStream::open(ex);
  if (!signals) co_return std::move(signals).error();
  asio::co_spawn(asio::make_strand(ex), wait_for_shutdown_signal(std::move(*signals), std::move(watch_tx)),
                 asio::detached);

  // 4. Keep-alives, from before the recovery on.
  std::shared_ptr<KeepAliveControl> keepalive;
  if (const auto period = read_keepalive_period()) {
    keepalive = std::make_shared<KeepAliveControl>();
    asio::co_spawn(asio::make_strand(ex), watchdog_task(clock, *period, keepalive), asio::detached);
  }

  // 5. What an earlier run left half-enqueued.
  auto recovered = co_await store.startup_recovery();
  if (!recovered) co_return Error::context("outbox startup_recovery", recovered.error().into_error());

  // 6. The shared token and health.
  ShutdownToken shutdown;
  HealthState health;

  // 7. Metrics, and their listener.
  std::shared_ptr<metrics::MetricsSink> sink;
  std::optional<TaskHandle> metrics_listener;
  if (cfg->metrics.enabled) {
    auto registry = std::make_shared<metrics::Metrics>(host.host_uuid);
    sink = registry;
    metrics_listener = TaskHandle::spawn(ex, metrics_task_entry(cfg->metrics.listen_addr, registry, health, shutdown));
    FW_INFO("ferrowick.exporter", "metrics exporter spawned", {"bind", cfg->metrics.listen_addr.to_string()});
  } else {
    sink = std::make_shared<metrics::NoopMetrics>();
    FW_INFO("ferrowick.exporter", "metrics disabled — no listener");
  }

  // 8-9. The status board (the scheduler's status, the last send time) and the scheduler.
  auto board = std::make_shared<StatusBoard>();
  auto created = collect::Scheduler::create(cfg, host, store, sink, board);
  if (!created) co_return created.error().into_error();
  collect::Scheduler scheduler = std::move(created).value();

  // 10. The end of the last reported period.
  auto last_end = co_await store.last_period_end();
  if (!last_end) co_return Error::context("scheduler recover_last_success", last_end.error().into_error());
  if (Status s = scheduler.recover_last_success(*last_end); !s)
    co_return Error::context("scheduler recover_last_success", s.error());

  // 11. The last successful send, for its gauge and the board; an error leaves both at 0.
  if (auto sent = co_await store.last_sent_at(); sent && *sent) {
    sink->set_last_successful_send_seconds(**sent);
    board->last_send.set(**sent);
  }

  // 12. The vacuum.
  VacuumSettings vacuum_settings = VacuumSettings::from_config(cfg->outbox);
  vacuum_settings.clock = &clock;
  TaskHandle vacuum =
      TaskHandle::spawn(ex, vacuum_task_entry(std::move(vacuum_settings), store, sink, shutdown));

  // 13. The sender: a transport that cannot be built ends the start-up; the lease owner is
  //     drawn only when a sender runs.
  std::optional<TaskHandle> sender;
  if (cfg->sender.kind == config::SenderKind::Disabled) {
    FW_INFO("ferrowick.sender", "sender disabled — queue will accumulate");
  } else {
    std::shared_ptr<deliver::Sender> transport;
    if (cfg->sender.kind == config::SenderKind::Http) {
      auto built = deliver::HttpSender::create(cfg->sender, host.host_uuid, host.primary_brand, sink);
      if (!built) co_return std::move(built).error();
      transport = std::move(built).value();
    } else {
      transport = std::make_shared<deliver::LoopbackSender>();
    }
    deliver::SenderLoopHooks hooks;
    hooks.on_sent = [board](int64_t at) { board->last_send.set(at); };
    deliver::SenderLoopSettings settings = deliver::make_loop_settings(*cfg, Uuid::new_v4().to_string());
    auto loop = deliver::sender_loop(std::move(settings), store, std::move(transport), sink, shutdown,
                                     std::move(hooks));
    sender = TaskHandle::spawn(ex, logged_task(std::move(loop), "ferrowick.sender", "sender loop failed"));
  }

  // 14. The operator's service and its control socket; a listener that fails is logged and the
  //     daemon runs on without it.
  auto service = std::make_shared<control::OperatorServiceImpl>(outbox::kExportsDir, store, health, board,
                                                                host.host_uuid, now_unix_secs());
  auto serve = control::operator_serve(cfg->operator_.socket_path, std::move(service), shutdown);
  TaskHandle operator_listener =
      TaskHandle::spawn(ex, logged_task(std::move(serve), "ferrowick.operator", "operator listener failed"));

  // 15-17. Ready.
  if (Status s = notify_service_manager(kNotifyReady); !s) co_return Error::context("sd_notify READY=1", s.error());
  FW_INFO(kDaemonTarget, "ready");
  health.store(Health::Ok);

  // 18. The tick loop, until a shutdown signal.
  const auto period = std::chrono::seconds(static_cast<int64_t>(
      std::min<uint64_t>(config::tick_interval_secs(), static_cast<uint64_t>(INT64_MAX / 1'000'000'000))));
  co_await tick_loop(clock, period, watch.woken(), [&]() -> asio::awaitable<void> {
    auto outcome = co_await scheduler.tick(clock.wall());
    if (!outcome) FW_ERROR(kDaemonTarget, "tick failed", {"error", outcome.error().message()});
  });

  // Shutdown, in order.
  health.store(Health::ShuttingDown);
  shutdown.cancel();
  FW_INFO(kDaemonTarget, "stopping");
  // The keep-alives stop first, so that none follows the stopping notification.
  if (keepalive) keepalive->stop();
  (void)notify_service_manager(kNotifyStopping);
  co_await vacuum.join();
  if (sender) co_await sender->join();
  if (metrics_listener) (void)co_await metrics_listener->join_for(kListenerStopBound);
  (void)co_await operator_listener.join_for(kListenerStopBound);
  co_return Status{};
}

Status run_daemon_blocking(config::Config cfg, config::HostIdentity host) {
  auto daemon = run_daemon(std::move(cfg), std::move(host));
  return run_on_runtime(std::move(daemon), "run");
}

}  // namespace fw::daemon
