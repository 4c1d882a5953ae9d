/*
 * Opens the outbox database on the store's blocking lane, wraps it in an AsyncOutbox, and gives
 * that lane the connection pool's clean-up as its idle task. Archive removal goes to the file
 * workers instead. The idle task holds the repository only weakly, so it stops once every handle
 * is gone.
 */
#include "outbox/async_outbox.hpp"

#include "outbox/sqlite_repo.hpp"

namespace fw::outbox {

namespace asio = boost::asio;

asio::awaitable<Result<AsyncOutbox>> AsyncOutbox::open(std::shared_ptr<const config::Config> cfg,
                                                       const Clock& clock, FileOwnership ownership) {
  // Captured as a pointer, so the job copies no Clock; the caller's clock must outlive the
  // blocking call.
  const Clock* k = &clock;
  std::exception_ptr failure;
  try {
    auto job = [cfg, k, ownership] { return open_outbox(*cfg, *k, ownership); };
    auto opened = co_await run_blocking(BlockingPool::Store, std::move(job));
    if (!opened) co_return std::move(opened).error();
    std::shared_ptr<SqliteOutboxRepo> sqlite = std::move(opened).value();
    // (No temporary with a destructor in a statement that awaits: see common/blocking.hpp.)
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Gives the next run time as reap's delay added to now without overflow, or none once the
    // repository is gone or reap gives no delay.
    BlockingService::IdleTask reap = [weak = std::weak_ptr<SqliteOutboxRepo>(sqlite)]()
        -> std::optional<std::chrono::steady_clock::time_point> {
      const auto repo = weak.lock();
      if (!repo) return std::nullopt;
      const auto after = repo->pool().reap();
      if (!after) return std::nullopt;
      return saturating_add(std::chrono::steady_clock::now(), *after);
    };
    BlockingService::of(ex).set_idle_task(BlockingPool::Store, std::move(reap));
    // Built outside the co_return: g++ 12 may destroy a converted temporary there twice.
    std::shared_ptr<OutboxRepo> repo = std::move(sqlite);
    AsyncOutbox out(std::move(repo));
    co_return out;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached only when an exception escaped above; an error from open_outbox returns earlier,
  // without this context.
  co_return Error::context("opening outbox db at " + outbox_db_path(cfg->outbox.spool_dir),
                           Error("unexpected failure: " + exception_text(failure)));
}

asio::awaitable<void> remove_archives_on_files(std::vector<std::string>& paths) {
  if (paths.empty()) co_return;
  auto remove = [paths = std::move(paths)] {
    remove_archives(paths);
    return true;
  };
  (void)co_await run_blocking(BlockingPool::Files, std::move(remove));
}

}  // namespace fw::outbox
