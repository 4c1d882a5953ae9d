// The outbox as the runtime's tasks see it: every repository operation as a coroutine that runs
// the synchronous call on the store's blocking pool (common/blocking.hpp), so that waiting for
// the single database connection never stalls a runtime thread. This is the only place that
// hops to that pool for the store; code outside the runtime (tests, tools) may use the
// synchronous repository directly through repo().
//
// An AsyncOutbox is a cheap handle: copies share one repository. An operation keeps the
// repository alive until it completes, also when the handle it was called on goes away. An
// exception escaping the repository becomes a Database error whose text starts with
// "unexpected failure: ".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"
#include "outbox/error.hpp"
#include "outbox/records.hpp"
#include "outbox/repo.hpp"

namespace fw::outbox {

class AsyncOutbox {
 public:
  explicit AsyncOutbox(std::shared_ptr<OutboxRepo> repo) : repo_(std::move(repo)) {}

  // Opens the outbox of this configuration on the store's pool (see open_outbox).
  static boost::asio::awaitable<Result<AsyncOutbox>> open(std::shared_ptr<const config::Config> cfg);

  OutboxRepo& repo() const { return *repo_; }
  const std::shared_ptr<OutboxRepo>& shared_repo() const { return repo_; }

  boost::asio::awaitable<StoreResult<Uuid>> insert_run_and_message(NewRun run, NewMessage msg) const;
  boost::asio::awaitable<StoreResult<void>> insert_run(NewRun run) const;
  boost::asio::awaitable<StoreResult<OutboxUsage>> usage() const;

  boost::asio::awaitable<StoreResult<std::optional<OutboxRow>>> claim(std::string owner, Duration lease) const;
  boost::asio::awaitable<StoreResult<void>> ack(Uuid id, std::string owner, std::optional<uint64_t> qoz_rid) const;
  boost::asio::awaitable<StoreResult<void>> retry(Uuid id, std::string owner, std::string last_error,
                                                  int64_t next_attempt_at) const;
  boost::asio::awaitable<StoreResult<void>> dead_letter(Uuid id, std::string owner, std::string reason) const;

  boost::asio::awaitable<StoreResult<std::vector<DeadLetterRow>>> dl_list(DlListFilter filter) const;
  boost::asio::awaitable<StoreResult<std::optional<DeadLetterRow>>> dl_inspect(Uuid id) const;
  boost::asio::awaitable<StoreResult<void>> dl_replay(Uuid id) const;
  boost::asio::awaitable<StoreResult<void>> dl_discard(Uuid id) const;
  boost::asio::awaitable<StoreResult<void>> dl_export(Uuid id, std::string exports_dir, std::string dst) const;

  boost::asio::awaitable<StoreResult<uint64_t>> vacuum_acked() const;
  boost::asio::awaitable<StoreResult<uint64_t>> vacuum_dead(int64_t now) const;
  boost::asio::awaitable<StoreResult<uint64_t>> vacuum_runs(int64_t cutoff) const;
  boost::asio::awaitable<StoreResult<uint64_t>> enforce_quota(uint64_t quota_bytes) const;
  boost::asio::awaitable<StoreResult<void>> startup_recovery() const;
  boost::asio::awaitable<StoreResult<std::optional<int64_t>>> last_period_end() const;
  boost::asio::awaitable<StoreResult<std::optional<int64_t>>> last_sent_at() const;
  // The run ids that outbox messages of any status name, read on the store's own connection;
  // a Database error when the repository is not the SQLite store.
  boost::asio::awaitable<StoreResult<std::vector<std::string>>> referenced_run_ids() const;

 private:
  std::shared_ptr<OutboxRepo> repo_;
};

}  // namespace fw::outbox
