#include "outbox/async_outbox.hpp"

#include <any>
#include <exception>
#include <type_traits>
#include <utility>

#include "common/blocking.hpp"
#include "outbox/sqlite_repo.hpp"

namespace fw::outbox {

namespace asio = boost::asio;

namespace {

// Runs `job` on the store's pool. `job` must capture only trivially destructible values
// (pointers into the calling coroutine's frame): g++ 12 may destroy the temporaries of a
// co_await expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_store(F job) {
  static_assert(std::is_trivially_destructible_v<F>, "capture pointers into the caller's frame only");
  std::exception_ptr failure;
  try {
    co_return co_await run_blocking(BlockingPool::Store, job);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return OutboxStoreError(DbError{"unexpected failure: " + exception_text(failure), 0});
}

}  // namespace

asio::awaitable<Result<AsyncOutbox>> AsyncOutbox::open(std::shared_ptr<const config::Config> cfg) {
  const config::Config* c = cfg.get();
  std::exception_ptr failure;
  try {
    auto opened = co_await run_blocking(BlockingPool::Store, [c] { return open_outbox(*c); });
    if (!opened) co_return std::move(opened).error();
    co_return AsyncOutbox(std::move(opened).value());
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Error::context("opening outbox db at " + outbox_db_path(cfg->outbox.spool_dir),
                           Error("unexpected failure: " + exception_text(failure)));
}

// Each operation is a coroutine of its own that takes the repository handle as a parameter:
// parameters are copied into the frame when the call is made, so the repository outlives the
// operation whatever happens to the AsyncOutbox it was called on.
namespace {

asio::awaitable<StoreResult<Uuid>> insert_run_and_message_on(std::shared_ptr<OutboxRepo> keep, NewRun run,
                                                             NewMessage msg) {
  OutboxRepo* r = keep.get();
  const NewRun* rp = &run;
  const NewMessage* mp = &msg;
  co_return co_await on_store([r, rp, mp] { return r->insert_run_and_message(*rp, *mp); });
}

asio::awaitable<StoreResult<void>> insert_run_on(std::shared_ptr<OutboxRepo> keep, NewRun run) {
  OutboxRepo* r = keep.get();
  const NewRun* rp = &run;
  co_return co_await on_store([r, rp] { return r->insert_run(*rp); });
}

asio::awaitable<StoreResult<OutboxUsage>> usage_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r] { return r->usage(); });
}

asio::awaitable<StoreResult<std::optional<OutboxRow>>> claim_on(std::shared_ptr<OutboxRepo> keep, std::string owner,
                                                                Duration lease) {
  OutboxRepo* r = keep.get();
  const std::string* o = &owner;
  co_return co_await on_store([r, o, lease] { return r->claim(*o, lease); });
}

asio::awaitable<StoreResult<void>> ack_on(std::shared_ptr<OutboxRepo> keep, Uuid id, std::string owner,
                                          std::optional<uint64_t> qoz_rid) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  const std::string* o = &owner;
  co_return co_await on_store([r, i, o, qoz_rid] { return r->ack(*i, *o, qoz_rid); });
}

asio::awaitable<StoreResult<void>> retry_on(std::shared_ptr<OutboxRepo> keep, Uuid id, std::string owner,
                                            std::string last_error, int64_t next_attempt_at) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  const std::string* o = &owner;
  const std::string* e = &last_error;
  co_return co_await on_store([r, i, o, e, next_attempt_at] { return r->retry(*i, *o, *e, next_attempt_at); });
}

asio::awaitable<StoreResult<void>> dead_letter_on(std::shared_ptr<OutboxRepo> keep, Uuid id, std::string owner,
                                                  std::string reason) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  const std::string* o = &owner;
  const std::string* why = &reason;
  co_return co_await on_store([r, i, o, why] { return r->dead_letter(*i, *o, *why); });
}

asio::awaitable<StoreResult<std::vector<DeadLetterRow>>> dl_list_on(std::shared_ptr<OutboxRepo> keep,
                                                                    DlListFilter filter) {
  OutboxRepo* r = keep.get();
  const DlListFilter* f = &filter;
  co_return co_await on_store([r, f] { return r->dl_list(*f); });
}

asio::awaitable<StoreResult<std::optional<DeadLetterRow>>> dl_inspect_on(std::shared_ptr<OutboxRepo> keep, Uuid id) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  co_return co_await on_store([r, i] { return r->dl_inspect(*i); });
}

asio::awaitable<StoreResult<void>> dl_replay_on(std::shared_ptr<OutboxRepo> keep, Uuid id) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  co_return co_await on_store([r, i] { return r->dl_replay(*i); });
}

asio::awaitable<StoreResult<void>> dl_discard_on(std::shared_ptr<OutboxRepo> keep, Uuid id) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  co_return co_await on_store([r, i] { return r->dl_discard(*i); });
}

asio::awaitable<StoreResult<void>> dl_export_on(std::shared_ptr<OutboxRepo> keep, Uuid id, std::string exports_dir,
                                                std::string dst) {
  OutboxRepo* r = keep.get();
  const Uuid* i = &id;
  const std::string* dir = &exports_dir;
  const std::string* d = &dst;
  co_return co_await on_store([r, i, dir, d] { return r->dl_export(*i, *dir, *d); });
}

asio::awaitable<StoreResult<uint64_t>> vacuum_acked_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r] { return r->vacuum_acked(); });
}

asio::awaitable<StoreResult<uint64_t>> vacuum_dead_on(std::shared_ptr<OutboxRepo> keep, int64_t now) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r, now] { return r->vacuum_dead(now); });
}

asio::awaitable<StoreResult<uint64_t>> vacuum_runs_on(std::shared_ptr<OutboxRepo> keep, int64_t cutoff) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r, cutoff] { return r->vacuum_runs(cutoff); });
}

asio::awaitable<StoreResult<uint64_t>> enforce_quota_on(std::shared_ptr<OutboxRepo> keep, uint64_t quota_bytes) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r, quota_bytes] { return r->enforce_quota(quota_bytes); });
}

asio::awaitable<StoreResult<void>> startup_recovery_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r] { return r->startup_recovery(); });
}

asio::awaitable<StoreResult<std::optional<int64_t>>> last_period_end_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r] { return r->last_period_end(); });
}

asio::awaitable<StoreResult<std::optional<int64_t>>> last_sent_at_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r] { return r->last_sent_at(); });
}

asio::awaitable<StoreResult<std::vector<std::string>>> referenced_run_ids_on(std::shared_ptr<OutboxRepo> keep) {
  OutboxRepo* r = keep.get();
  co_return co_await on_store([r]() -> StoreResult<std::vector<std::string>> {
    std::any impl = r->as_any();
    SqliteOutboxRepo* const* sqlite = std::any_cast<SqliteOutboxRepo*>(&impl);
    if (sqlite == nullptr || *sqlite == nullptr)
      return OutboxStoreError(DbError{"the repository offers no SQLite connection pool", 0});
    return (*sqlite)->referenced_run_ids();
  });
}

}  // namespace

asio::awaitable<StoreResult<Uuid>> AsyncOutbox::insert_run_and_message(NewRun run, NewMessage msg) const {
  return insert_run_and_message_on(repo_, std::move(run), std::move(msg));
}

asio::awaitable<StoreResult<void>> AsyncOutbox::insert_run(NewRun run) const {
  return insert_run_on(repo_, std::move(run));
}

asio::awaitable<StoreResult<OutboxUsage>> AsyncOutbox::usage() const { return usage_on(repo_); }

asio::awaitable<StoreResult<std::optional<OutboxRow>>> AsyncOutbox::claim(std::string owner, Duration lease) const {
  return claim_on(repo_, std::move(owner), lease);
}

asio::awaitable<StoreResult<void>> AsyncOutbox::ack(Uuid id, std::string owner, std::optional<uint64_t> qoz_rid) const {
  return ack_on(repo_, std::move(id), std::move(owner), qoz_rid);
}

asio::awaitable<StoreResult<void>> AsyncOutbox::retry(Uuid id, std::string owner, std::string last_error,
                                                      int64_t next_attempt_at) const {
  return retry_on(repo_, std::move(id), std::move(owner), std::move(last_error), next_attempt_at);
}

asio::awaitable<StoreResult<void>> AsyncOutbox::dead_letter(Uuid id, std::string owner, std::string reason) const {
  return dead_letter_on(repo_, std::move(id), std::move(owner), std::move(reason));
}

asio::awaitable<StoreResult<std::vector<DeadLetterRow>>> AsyncOutbox::dl_list(DlListFilter filter) const {
  return dl_list_on(repo_, std::move(filter));
}

asio::awaitable<StoreResult<std::optional<DeadLetterRow>>> AsyncOutbox::dl_inspect(Uuid id) const {
  return dl_inspect_on(repo_, std::move(id));
}

asio::awaitable<StoreResult<void>> AsyncOutbox::dl_replay(Uuid id) const { return dl_replay_on(repo_, std::move(id)); }

asio::awaitable<StoreResult<void>> AsyncOutbox::dl_discard(Uuid id) const {
  return dl_discard_on(repo_, std::move(id));
}

asio::awaitable<StoreResult<void>> AsyncOutbox::dl_export(Uuid id, std::string exports_dir, std::string dst) const {
  return dl_export_on(repo_, std::move(id), std::move(exports_dir), std::move(dst));
}

asio::awaitable<StoreResult<uint64_t>> AsyncOutbox::vacuum_acked() const { return vacuum_acked_on(repo_); }

asio::awaitable<StoreResult<uint64_t>> AsyncOutbox::vacuum_dead(int64_t now) const {
  return vacuum_dead_on(repo_, now);
}

asio::awaitable<StoreResult<uint64_t>> AsyncOutbox::vacuum_runs(int64_t cutoff) const {
  return vacuum_runs_on(repo_, cutoff);
}

asio::awaitable<StoreResult<uint64_t>> AsyncOutbox::enforce_quota(uint64_t quota_bytes) const {
  return enforce_quota_on(repo_, quota_bytes);
}

asio::awaitable<StoreResult<void>> AsyncOutbox::startup_recovery() const { return startup_recovery_on(repo_); }

asio::awaitable<StoreResult<std::optional<int64_t>>> AsyncOutbox::last_period_end() const {
  return last_period_end_on(repo_);
}

asio::awaitable<StoreResult<std::optional<int64_t>>> AsyncOutbox::last_sent_at() const {
  return last_sent_at_on(repo_);
}

asio::awaitable<StoreResult<std::vector<std::string>>> AsyncOutbox::referenced_run_ids() const {
  return referenced_run_ids_on(repo_);
}

}  // namespace fw::outbox
