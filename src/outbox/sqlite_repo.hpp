// The SQLite implementation of the outbox repository, and the opening of the outbox database.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "outbox/db_file.hpp"
#include "outbox/pool.hpp"
#include "outbox/repo.hpp"

namespace fw::outbox {

struct SqliteRepoOptions {
  // Read wherever an operation takes "now" (whole seconds of its wall time), and for the pool's
  // waits and ages.
  const Clock* clock = &system_clock();
  PoolOptions pool;
  int busy_timeout_ms = 5000;
  FileOwnership ownership = FileOwnership::IfFree;
};

class SqliteOutboxRepo final : public OutboxRepo {
 public:
  // Opens the database at `db_path` (creating the file, not its directory), applies the
  // connection settings (foreign keys, 5 s busy time-out, WAL), connects at once and runs the
  // embedded migrations. The files' lock is taken first (or the opening refused, as
  // `options.ownership` says); an owner then deals with the copies and hidden names an earlier
  // process left beside the path (settle_copies): one may take the path, or the opening is
  // refused. A database that SQLite's quick check finds damaged is refused, as it is.
  static StoreResult<std::shared_ptr<SqliteOutboxRepo>> open(const std::string& db_path,
                                                             SqliteRepoOptions options = {});
  // The same with the files already taken (take_files).
  static StoreResult<std::shared_ptr<SqliteOutboxRepo>> open(const std::string& db_path, SqliteRepoOptions options,
                                                             DbFileWatch::Options files);

  // `watch`: the lock of the files and what the opening did with what it found beside them.
  SqliteOutboxRepo(std::unique_ptr<Pool> pool, const Clock& clock, DbFileWatch::Options watch = {});
  // The pool closes first: its hooks report to the watch over the file.
  ~SqliteOutboxRepo() override { pool_.reset(); }

  StoreResult<Uuid> insert_run_and_message(const NewRun& run, const NewMessage& msg) override;
  StoreResult<void> insert_run(const NewRun& run) override;
  StoreResult<OutboxUsage> usage() override;
  StoreResult<std::optional<OutboxRow>> claim(std::string_view owner, Duration lease) override;
  StoreResult<void> ack(const Uuid& id, std::string_view owner, std::optional<uint64_t> qoz_rid) override;
  StoreResult<void> retry(const Uuid& id, std::string_view owner, std::string_view last_error,
                          int64_t next_attempt_at) override;
  StoreResult<void> dead_letter(const Uuid& id, std::string_view owner, std::string_view reason) override;
  StoreResult<std::vector<DeadLetterRow>> dl_list(const DlListFilter& filter) override;
  StoreResult<std::optional<DeadLetterRow>> dl_inspect(const Uuid& id) override;
  StoreResult<void> dl_replay(const Uuid& id) override;
  StoreResult<void> dl_discard(const Uuid& id) override;
  StoreResult<std::string> dl_delete(const Uuid& id) override;
  StoreResult<ExportSource> dl_export_source(const Uuid& id) override;
  StoreResult<void> dl_export(const Uuid& id, const std::string& exports_dir, const std::string& dst) override;
  StoreResult<void> startup_recovery() override;
  StoreResult<std::optional<int64_t>> last_period_end() override;
  StoreResult<std::optional<int64_t>> last_sent_at() override;
  StoreResult<RetentionBatch> retention_batch(const RetentionBatchArgs& args) override;
  StoreResult<bool> over_quota(uint64_t quota_bytes) override;
  StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>& run_ids) override;
  StoreResult<FileCheck> check_file() override;
  bool file_quiet() const override { return file_->quiet(); }
  bool file_mending() const override { return file_->mending(); }
  std::optional<FileTrouble> file_trouble() const override { return file_->trouble(); }
  bool created_database() const override { return created_; }
  // Whether this store owns the database's files.
  bool owns_files() const { return file_->owner(); }

  // The pool, for queries of the store's own users (the vacuum) and for tests.
  Pool& pool() { return *pool_; }

 private:
  int64_t now() const { return clock_->unix_secs(); }
  StoreResult<RetentionBatch> recount_batch();
  StoreResult<RetentionBatch> retention_batch_of(const RetentionBatchArgs& args);
  // The archives whose rows a commit just deleted, for the caller to remove: none while the
  // database's files may not hold that commit (a log without its name, say, whose commits a
  // crash would lose), as the rows would come back without them. The orphan sweep removes
  // them once they are no one's.
  std::vector<std::string> releasable(std::vector<std::string> archives) const;
  StoreResult<RetentionBatch> evict_batch(uint64_t quota, int64_t now, int64_t limit);

  std::unique_ptr<DbFileWatch> file_;  // set up once the pool is; outlives it (its hooks)
  std::unique_ptr<Pool> pool_;
  const Clock* clock_;
  bool created_ = false;
};

// The first step of an opening: the lock of the database's files, as `ownership` says, and for
// their owner what it settled beside the path (settle_copies). The error is for the operator,
// said as it is.
Result<DbFileWatch::Options, std::string> take_files(const std::string& db_path, FileOwnership ownership);

// "state.db" in the parent directory of the spool directory (trailing slashes ignored);
// "/var/lib/ferrowick/state.db" when the spool path has no parent ("" or "/"); relative for a
// relative spool path ("spool" gives "state.db").
std::string outbox_db_path(std::string_view spool_dir);

// Opens the outbox of this configuration, reading `clock`; a failure is wrapped in
// "opening outbox db at {path}".
Result<std::shared_ptr<SqliteOutboxRepo>> open_outbox(const config::Config& cfg, const Clock& clock = system_clock(),
                                                      FileOwnership ownership = FileOwnership::IfFree);

}  // namespace fw::outbox
