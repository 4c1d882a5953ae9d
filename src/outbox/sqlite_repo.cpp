#include "outbox/sqlite_repo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "common/fs.hpp"
#include "common/json_write.hpp"
#include "common/saturate.hpp"
#include "common/text.hpp"
#include "outbox/export_copy.hpp"
#include "outbox/migrations.hpp"

// Propagates the error of a database-layer or store result as an OutboxStoreError.
#define OB_TRY(expr)                                                      \
  do {                                                                    \
    auto ob_try_r_ = (expr);                                              \
    if (!ob_try_r_) return OutboxStoreError(std::move(ob_try_r_).error()); \
  } while (0)
#define OB_TRY_ASSIGN(decl, expr) OB_TRY_ASSIGN_IMPL_(FW_CONCAT_(ob_try_t_, __COUNTER__), decl, expr)
#define OB_TRY_ASSIGN_IMPL_(tmp, decl, expr)                    \
  auto tmp = (expr);                                            \
  if (!tmp) return OutboxStoreError(std::move(tmp).error());    \
  decl = std::move(tmp).value()

namespace fw::outbox {

namespace {

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

constexpr const char* kMessageColumns =
    "id, run_id, partition, payload_path, payload_sha256, payload_size, idempotency_key, metadata, status, "
    "attempts, next_attempt_at, lease_expires_at, lease_owner, last_error, created_at, acked_at, "
    "dead_lettered_at, dead_letter_reason, retain_until";

constexpr const char* kInsertRun =
    "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, script_count, "
    "tarball_path, tarball_sha256, tarball_size_bytes, created_at, completed_at, error) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kInsertMessage =
    "INSERT INTO outbox_messages (id, run_id, partition, payload_path, payload_sha256, payload_size, "
    "idempotency_key, metadata, status, attempts, next_attempt_at, created_at) "
    "VALUES (?, ?, 0, ?, ?, ?, ?, '{}', 'Pending', 0, ?, ?)";

// The counts and bytes per status and the oldest waiting report, each from a partial index that
// holds what it needs (no read of the table): one row each for Pending (0), InFlight (1) and
// DeadLetter (2).
constexpr const char* kUsage =
    "SELECT 0, COUNT(*), COALESCE(SUM(payload_size), 0), MIN(created_at) FROM outbox_messages "
    "INDEXED BY idx_outbox_pending_age WHERE status = 'Pending' "
    "UNION ALL SELECT 1, COUNT(*), COALESCE(SUM(payload_size), 0), NULL FROM outbox_messages "
    "INDEXED BY idx_outbox_claim_inflight WHERE status = 'InFlight' "
    "UNION ALL SELECT 2, COUNT(*), COALESCE(SUM(payload_size), 0), NULL FROM outbox_messages "
    "INDEXED BY idx_outbox_dead_size WHERE status = 'DeadLetter'";

// The due message with the smallest next_attempt_at: the first due Pending message is one seek
// into idx_outbox_claim, the InFlight messages whose lease ran out are few (one sender per
// daemon) and come from idx_outbox_claim_inflight, and the earlier of the two candidates wins,
// the Pending one on a tie. No sort over the backlog.
const std::string kClaim = std::string(
    "UPDATE outbox_messages SET status = 'InFlight', attempts = attempts + 1, lease_owner = ?1, "
    "lease_expires_at = ?2, last_error = NULL WHERE id = ( SELECT id FROM ( "
    "SELECT id, next_attempt_at, 0 AS expired FROM ( SELECT id, next_attempt_at FROM outbox_messages "
    "WHERE status = 'Pending' AND next_attempt_at <= ?3 ORDER BY next_attempt_at ASC LIMIT 1 ) "
    "UNION ALL SELECT id, next_attempt_at, 1 AS expired FROM ( SELECT id, next_attempt_at FROM outbox_messages "
    "WHERE status = 'InFlight' AND lease_expires_at <= ?3 ORDER BY next_attempt_at ASC LIMIT 1 ) ) "
    "ORDER BY next_attempt_at ASC, expired ASC LIMIT 1 ) RETURNING ") + kMessageColumns;

constexpr const char* kLeaseOwner = "SELECT lease_owner FROM outbox_messages WHERE id = ?";

constexpr const char* kAck =
    "UPDATE outbox_messages SET status = 'Acked', acked_at = ?, lease_owner = NULL, lease_expires_at = NULL "
    "WHERE id = ? AND lease_owner = ?";
constexpr const char* kRunOfMessage = "SELECT run_id FROM outbox_messages WHERE id = ?";
constexpr const char* kRunSent = "UPDATE ferrowick_runs SET sent_at = ?, qoz_rid = ? WHERE id = ?";

constexpr const char* kRetry =
    "UPDATE outbox_messages SET status = 'Pending', next_attempt_at = ?, last_error = ?, lease_owner = NULL, "
    "lease_expires_at = NULL WHERE id = ? AND lease_owner = ?";

constexpr const char* kDeadLetter =
    "UPDATE outbox_messages SET status = 'DeadLetter', dead_lettered_at = ?, dead_letter_reason = ?, "
    "retain_until = ?, last_error = ?, lease_owner = NULL, lease_expires_at = NULL WHERE id = ? AND lease_owner = ?";

constexpr const char* kDlCursor =
    "SELECT dead_lettered_at FROM outbox_messages WHERE id = ?1 AND status = 'DeadLetter'";

// Newest first by (dead_lettered_at, id), so a page continues exactly after its cursor row even
// when several dead letters share that second. A page walks idx_outbox_dead_list down from the
// upper end of its range and judges the reason on the index entries, so that it reads the rows it
// shows and no other dead letter (each holds its last error, often kilobytes long). The index is
// named: without statistics SQLite would take one on the status alone, then read and sort every
// dead letter.
const std::string kDlListFirst = std::string("SELECT ") + kMessageColumns +
    " FROM outbox_messages INDEXED BY idx_outbox_dead_list WHERE status = 'DeadLetter' AND dead_lettered_at >= ?1 "
    "AND dead_lettered_at <= ?2 AND (dead_letter_reason LIKE ?3 OR dead_letter_reason IS NULL) "
    "ORDER BY dead_lettered_at DESC, id DESC LIMIT ?4";
// A later page: the rows before the cursor row (?5, ?6) in that order. The row value compares as
// dead_lettered_at < ?5 OR (dead_lettered_at = ?5 AND id < ?6) and is the upper end of the index
// range, so that the page starts at its cursor however many dead letters share its second
// (written as that OR, SQLite would end the range at the cursor's second, and every page would
// pass over the entries of that second that the pages before it showed). It serves only a cursor
// within the upper time bound, which the cursor then implies: the bound stays a filter (+) and is
// not offered as the range's end.
const std::string kDlListAfter = std::string("SELECT ") + kMessageColumns +
    " FROM outbox_messages INDEXED BY idx_outbox_dead_list WHERE status = 'DeadLetter' AND dead_lettered_at >= ?1 "
    "AND +dead_lettered_at <= ?2 AND (dead_lettered_at, id) < (?5, ?6) "
    "AND (dead_letter_reason LIKE ?3 OR dead_letter_reason IS NULL) "
    "ORDER BY dead_lettered_at DESC, id DESC LIMIT ?4";

const std::string kDlInspect = std::string("SELECT ") + kMessageColumns +
    " FROM outbox_messages WHERE id = ? AND status = 'DeadLetter'";

constexpr const char* kDlReplay =
    "UPDATE outbox_messages SET status = 'Pending', attempts = 0, next_attempt_at = ?, last_error = NULL, "
    "dead_lettered_at = NULL, dead_letter_reason = NULL, retain_until = NULL, lease_owner = NULL, "
    "lease_expires_at = NULL WHERE id = ? AND status = 'DeadLetter'";

// Deleting dead letters returns the archive paths of exactly the rows deleted, so that a row
// replayed in the meantime keeps its archive.
constexpr const char* kDlDiscard =
    "DELETE FROM outbox_messages WHERE id = ? AND status = 'DeadLetter' RETURNING payload_path";
constexpr const char* kDlPayload =
    "SELECT payload_path, payload_size FROM outbox_messages WHERE id = ? AND status = 'DeadLetter'";

// Each retention batch deletes and learns the archive paths in one statement rather than a
// SELECT followed by a DELETE: a message that becomes Acked (or reaches its retain_until) between
// two statements would otherwise lose its row while its archive stays until the orphan sweep,
// and the count returned is exactly the rows whose archives are removed. The statement that
// deletes a row tests the step's condition on it, so the condition holds for each.
//
// Every batch reaches its candidates through an index range and looks at a bounded number of
// them, whatever qualifies; the index is named in the statement, since without statistics
// SQLite would pick an index on status alone and read (and sort) every dead letter. Every
// entry of the Acked index, and of the retention index up to now, qualifies: those batches
// take the first ones.
constexpr const char* kBatchAcked =
    "DELETE FROM outbox_messages WHERE rowid IN (SELECT rowid FROM outbox_messages INDEXED BY idx_outbox_acked "
    "WHERE status = 'Acked' LIMIT ?1) RETURNING rowid, payload_path";
constexpr const char* kBatchExpiredDead =
    "DELETE FROM outbox_messages WHERE rowid IN (SELECT rowid FROM outbox_messages INDEXED BY idx_outbox_retention "
    "WHERE status = 'DeadLetter' AND retain_until IS NOT NULL AND retain_until <= ?2 ORDER BY retain_until LIMIT ?1) "
    "RETURNING rowid, payload_path";

// The runs and the half-retained dead letters may have candidates that do not qualify (an old
// run that a message still names), as many as the outbox holds: these steps walk their index in
// (key, rowid) order from a cursor, a window of at most `limit` entries per batch (the rest of
// the cursor's key first, then the keys after it, up to the step's bound), and delete the rows
// of the window that qualify. A candidate that does not qualify is passed once per pass.
struct IndexWalk {
  const char* same_key;   // ?1 cursor key, ?2 cursor rowid, ?3 limit, ?4 bound
  const char* next_keys;  // ?1 cursor key, ?3 limit, ?4 bound
  const char* remove;     // ?1 the window's rowids as a JSON array, ?2 the step's time
};

// Runs created before the cut-off, oldest first, deleted when no message names them.
constexpr IndexWalk kWalkRuns = {
    "SELECT created_at, rowid FROM ferrowick_runs INDEXED BY idx_ferrowick_runs_created "
    "WHERE created_at = ?1 AND rowid > ?2 AND created_at < ?4 ORDER BY rowid LIMIT ?3",
    "SELECT created_at, rowid FROM ferrowick_runs INDEXED BY idx_ferrowick_runs_created "
    "WHERE created_at > ?1 AND created_at < ?4 ORDER BY created_at, rowid LIMIT ?3",
    "DELETE FROM ferrowick_runs NOT INDEXED WHERE rowid IN (SELECT value FROM json_each(?1)) AND created_at < ?2 "
    "AND NOT EXISTS (SELECT 1 FROM outbox_messages m INDEXED BY idx_outbox_run_id WHERE m.run_id = ferrowick_runs.id) "
    "RETURNING rowid, NULL",
};

// Dead letters past half their retention. The store gives every dead letter a retain_until of
// its dead_lettered_at plus the retention, so those past half of it have a retain_until of at
// most now plus half the retention: the walk reads the retention index up to there, and the
// statement that deletes a row tests the half-retention rule itself.
constexpr IndexWalk kWalkQuotaDeadLetters = {
    "SELECT retain_until, rowid FROM outbox_messages INDEXED BY idx_outbox_retention "
    "WHERE status = 'DeadLetter' AND retain_until = ?1 AND rowid > ?2 AND retain_until <= ?4 ORDER BY rowid LIMIT ?3",
    "SELECT retain_until, rowid FROM outbox_messages INDEXED BY idx_outbox_retention "
    "WHERE status = 'DeadLetter' AND retain_until > ?1 AND retain_until <= ?4 ORDER BY retain_until, rowid LIMIT ?3",
    "DELETE FROM outbox_messages NOT INDEXED WHERE rowid IN (SELECT value FROM json_each(?1)) "
    "AND status = 'DeadLetter' AND retain_until IS NOT NULL AND ((retain_until + dead_lettered_at) / 2) <= ?2 "
    "RETURNING rowid, payload_path",
};

constexpr const char* kQuotaTotal =
    "SELECT (SELECT COALESCE(SUM(payload_size), 0) FROM outbox_messages INDEXED BY idx_outbox_pending_age "
    "WHERE status = 'Pending') + (SELECT COALESCE(SUM(payload_size), 0) FROM outbox_messages "
    "INDEXED BY idx_outbox_dead_size WHERE status = 'DeadLetter')";
// The quota's eviction batch, in one transaction: the Pending bytes are read from the row the
// database keeps for them (a sum over the waiting reports would read every one of them in every
// batch), then the oldest Pending messages are walked in idx_outbox_pending_age with the running
// sum, at most `limit` of them, and each is evicted while the bytes still waiting exceed the
// quota. What changed between two batches (a claim, a replay, a new report) is in the row the
// next batch reads: a message claimed before the batch no longer counts, so no younger one is
// evicted in its place.
constexpr const char* kQuotaPendingBytes = "SELECT bytes FROM outbox_pending_bytes WHERE id = 0";
// The kept Pending bytes counted anew (the quota's first step), once per pass that evicts, before
// its batches: the triggers keep them for every writer, but a statement that replaces a row (an
// operator's REPLACE) removes the old one without its trigger, and nothing else would ever set
// the count right again.
constexpr const char* kQuotaRecountPendingBytes =
    "INSERT OR REPLACE INTO outbox_pending_bytes (id, bytes) SELECT 0, COALESCE(SUM(payload_size), 0) "
    "FROM outbox_messages INDEXED BY idx_outbox_pending_age WHERE status = 'Pending'";
constexpr const char* kQuotaOldestPending =
    "SELECT rowid, payload_size FROM outbox_messages INDEXED BY idx_outbox_pending_age WHERE status = 'Pending' "
    "ORDER BY created_at ASC LIMIT ?1";
constexpr const char* kQuotaEvict =
    "UPDATE outbox_messages SET status = 'DeadLetter', dead_lettered_at = ?1, dead_letter_reason = ?2, "
    "retain_until = ?3, last_error = ?2 WHERE rowid = ?4 AND status = 'Pending'";

constexpr const char* kRecoverySelect =
    "SELECT id, host_uuid, cluster_role, period_start, period_end, status, script_count, tarball_path, "
    "tarball_sha256, tarball_size_bytes, created_at, completed_at, error FROM ferrowick_runs "
    "WHERE status = 'EnqueueingReady'";
constexpr const char* kRunFailed = "UPDATE ferrowick_runs SET status = 'Failed', error = ? WHERE id = ?";
constexpr const char* kRunEnqueued = "UPDATE ferrowick_runs SET status = 'Enqueued' WHERE id = ?";

constexpr const char* kLastPeriodEnd =
    "SELECT MAX(period_end) FROM ferrowick_runs WHERE status IN ('Enqueued', 'EnqueueingReady')";
constexpr const char* kLastSentAt = "SELECT MAX(sent_at) FROM ferrowick_runs WHERE sent_at IS NOT NULL";
// The run ids are bound as one JSON array; each is looked up in idx_outbox_run_id.
constexpr const char* kReferencedAmong =
    "SELECT DISTINCT run_id FROM outbox_messages INDEXED BY idx_outbox_run_id "
    "WHERE run_id IN (SELECT value FROM json_each(?1))";

constexpr const char* kEvictedByQuota = "evicted_by_quota";

// Stored path text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::string& p) { return text::is_valid_utf8(p) ? p : text::utf8_lossy(p); }

void bind_run(Stmt& st, const NewRun& r) {
  st.bind(1, r.id.to_string())
      .bind(2, r.host_uuid.to_string())
      .bind(3, name(r.cluster_role))
      .bind(4, r.period_start)
      .bind(5, r.period_end)
      .bind(6, name(r.status))
      .bind(7, static_cast<int64_t>(r.script_count));
  if (r.tarball_path) st.bind(8, path_text(*r.tarball_path));
  else st.bind_null(8);
  if (r.tarball_sha256) st.bind(9, hex_sha256(*r.tarball_sha256));
  else st.bind_null(9);
  st.bind(10, r.tarball_size_bytes).bind(11, r.created_at).bind(12, r.completed_at).bind(13, r.error);
}


// Runs a statement whose rows carry one text column and collects them.
DbResult<std::vector<std::string>> collect_texts(Stmt& st) {
  std::vector<std::string> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.emplace_back(st.column_text(0));
  }
}

// The error for an ack, retry or dead-letter update that matched no row: NotFound when the
// message does not exist, otherwise LeaseStolen with the current owner.
OutboxStoreError lease_check(Connection& c, const Uuid& id, std::string_view owner) {
  auto st = c.prepare(kLeaseOwner);
  if (!st) return std::move(st).error();
  st->bind(1, id.to_string());
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return OutboxStoreError::NotFound{id};
  std::optional<std::string> actual;
  if (st->column_type(0) != ColumnType::Null) actual = std::string(st->column_text(0));
  return OutboxStoreError::LeaseStolen{id, std::string(owner), std::move(actual)};
}

DbResult<std::optional<int64_t>> single_optional_int(Pool& pool, const char* sql) {
  auto lease = pool.acquire();
  if (!lease) return std::move(lease).error();
  auto st = lease->conn().prepare(sql);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row || st->column_type(0) == ColumnType::Null) return std::optional<int64_t>{};
  if (st->column_type(0) != ColumnType::Integer)
    return DbError{"mismatched types in column 0: stored " + std::string(column_type_name(st->column_type(0))) +
                       ", expected INTEGER",
                   0};
  return std::optional<int64_t>(st->column_int64(0));
}

DbResult<int64_t> single_int(Pool& pool, const char* sql) {
  auto r = single_optional_int(pool, sql);
  if (!r) return std::move(r).error();
  return r->value_or(0);
}

}  // namespace

// ---- opening ----

std::string outbox_db_path(std::string_view spool_dir) {
  auto parent = fs::parent(spool_dir);
  if (!parent) return config::kDefaultDbPath;
  return fs::join(*parent, "state.db");
}

namespace {

// What lies at the database's names must be files for SQLite to open (a FIFO would hold the
// opening up for good, a directory or a link would be read as something else): checked before
// anything opens or settles them.
Result<void, std::string> names_are_files(const std::string& db_path) {
  for (const char* suffix : {"", kLogSuffix, kIndexSuffix, kJournalSuffix}) {
    const std::string name = db_path + suffix;
    struct stat st {};
    // The database's own path may be a link to it, as it always could (followed before this).
    const int looked = *suffix ? ::lstat(name.c_str(), &st) : ::stat(name.c_str(), &st);
    if (looked != 0) continue;
    if (S_ISREG(st.st_mode)) continue;
    const char* kind = S_ISDIR(st.st_mode) ? "a directory" : S_ISLNK(st.st_mode) ? "a symbolic link"
                       : S_ISFIFO(st.st_mode) ? "a FIFO" : "not a regular file";
    return name + " is " + kind + ", not a file SQLite can open; remove it or move it away and start again";
  }
  return {};
}

}  // namespace

Result<DbFileWatch::Options, std::string> take_files(const std::string& db_path, FileOwnership ownership) {
  // The lock first: a second service touches nothing, and only the owner settles what an
  // earlier process left beside the path.
  DbFileWatch::Options files;
  files.owner = false;
  // Without its directory there is nothing to own: the opening says why it cannot open.
  if (::access(dir_of(db_path).c_str(), F_OK) != 0 && errno == ENOENT) return files;
  if (auto files_only = names_are_files(db_path); !files_only) return std::move(files_only).error();
  auto taken = StoreLock::try_take(db_path);
  if (!taken) return std::move(taken).error();
  if (*taken) {
    files.lock = std::move(**taken);
  } else if (ownership == FileOwnership::Required) {
    return "in use by another process: " + StoreLock::held_elsewhere(db_path);
  }
  if (files.lock) {
    auto settled = settle_copies(db_path);
    if (!settled) return std::move(settled).error().message;
    files.settled = std::move(*settled);
  }
  return files;
}

StoreResult<std::shared_ptr<SqliteOutboxRepo>> SqliteOutboxRepo::open(const std::string& db_path,
                                                                      SqliteRepoOptions options) {
  const std::string path = followed_links(db_path);
  auto files = take_files(path, options.ownership);
  if (!files) return OutboxStoreError(DbError{files.error(), 0});
  return open(path, std::move(options), std::move(*files));
}

StoreResult<std::shared_ptr<SqliteOutboxRepo>> SqliteOutboxRepo::open(const std::string& db_path,
                                                                      SqliteRepoOptions options,
                                                                      DbFileWatch::Options files) {
  ConnectionSettings settings;
  settings.path = db_path;
  settings.busy_timeout_ms = options.busy_timeout_ms;
  // A store that does not own the files never creates the database: a missing one is the
  // owner's to put back.
  if (!files.lock && !files.owner) {
    settings.create = false;
    if (::access(db_path.c_str(), F_OK) != 0 && errno == ENOENT && ::access(dir_of(db_path).c_str(), F_OK) == 0)
      return OutboxStoreError(DbError{"no database at the path while another process owns its files: " +
                                          StoreLock::held_elsewhere(db_path),
                                      0});
  }
  // Switching to the WAL journal and creating the bookkeeping both write to the file: whatever
  // must be refused is refused first.
  OB_TRY(check_existing_database(settings, embedded_migrations()));
  // Created: nothing at the path, or an empty file with nothing in a log beside it.
  struct stat st {};
  auto log = companion_holds(db_path + kLogSuffix, kLogSuffix);
  const bool created = ::stat(db_path.c_str(), &st) != 0 || (st.st_size == 0 && log && *log != Holds::Other);
  PoolOptions pool_options = options.pool;
  pool_options.clock = options.clock;
  OB_TRY_ASSIGN(auto pool, Pool::open(settings, pool_options));
  OB_TRY(run_migrations(*pool, embedded_migrations()));
  auto repo = std::make_shared<SqliteOutboxRepo>(std::move(pool), *options.clock, std::move(files));
  repo->created_ = created;
  return repo;
}

SqliteOutboxRepo::SqliteOutboxRepo(std::unique_ptr<Pool> pool, const Clock& clock, DbFileWatch::Options watch)
    : pool_(std::move(pool)), clock_(&clock) {
  file_ = std::make_unique<DbFileWatch>(*pool_, std::move(watch));
}

Result<std::shared_ptr<SqliteOutboxRepo>> open_outbox(const config::Config& cfg, const Clock& clock,
                                                      FileOwnership ownership) {
  const std::string path = outbox_db_path(cfg.outbox.spool_dir);
  // The files are looked after where a link at the path leads.
  const std::string file = followed_links(path);
  // A refusal for the lock or the copies beside the path is the operator's to resolve: said
  // once, as it is.
  auto files = take_files(file, ownership);
  if (!files) return Error::context("opening outbox db at " + path, Error(files.error()));
  SqliteRepoOptions options;
  options.clock = &clock;
  options.ownership = ownership;
  auto repo = SqliteOutboxRepo::open(file, std::move(options), std::move(*files));
  if (!repo) return Error::context("opening outbox db at " + path, repo.error().into_error());
  return std::move(*repo);
}

// ---- enqueue ----

StoreResult<Uuid> SqliteOutboxRepo::insert_run_and_message(const NewRun& run, const NewMessage& msg) {
  OB_TRY_ASSIGN(auto tx, Tx::begin(*pool_));
  {
    OB_TRY_ASSIGN(auto st, tx->prepare(kInsertRun));
    bind_run(st, run);
    OB_TRY(st.run());
  }
  const Uuid id = Uuid::new_v7();
  const int64_t t = run.completed_at.value_or(run.created_at);
  {
    OB_TRY_ASSIGN(auto st, tx->prepare(kInsertMessage));
    st.bind(1, id.to_string())
        .bind(2, msg.run_id.to_string())
        .bind(3, path_text(msg.payload_path))
        .bind(4, hex_sha256(msg.payload_sha256))
        .bind(5, static_cast<int64_t>(msg.payload_size))
        .bind(6, msg.idempotency_key)
        .bind(7, t)
        .bind(8, t);
    OB_TRY(st.run());
  }
  OB_TRY(tx.commit());
  return id;
}

StoreResult<void> SqliteOutboxRepo::insert_run(const NewRun& run) {
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  OB_TRY_ASSIGN(auto st, lease->prepare(kInsertRun));
  bind_run(st, run);
  OB_TRY(st.run());
  return {};
}

StoreResult<OutboxUsage> SqliteOutboxRepo::usage() {
  OutboxUsage u;
  std::optional<int64_t> oldest;
  {
    OB_TRY_ASSIGN(auto lease, pool_->acquire());
    OB_TRY_ASSIGN(auto st, lease->prepare(kUsage));
    uint64_t* fields[] = {&u.pending_count,     &u.pending_bytes,    &u.in_flight_count,
                          &u.in_flight_bytes,   &u.dead_letter_count, &u.dead_letter_bytes};
    for (int rows = 0; rows < 3; ++rows) {
      OB_TRY_ASSIGN(bool row, st.step());
      if (!row) return OutboxStoreError(DbError{"usage query returned no row", 0});
      const int64_t status = st.column_int64(0);
      if (status < 0 || status > 2) return OutboxStoreError(DbError{"usage query returned no row", 0});
      for (int i = 0; i < 2; ++i) {
        if (st.column_type(i + 1) != ColumnType::Integer)
          return OutboxStoreError(DbError{"mismatched types in usage column " + std::to_string(2 * status + i), 0});
        *fields[2 * status + i] = static_cast<uint64_t>(st.column_int64(i + 1));
      }
      if (status == 0 && st.column_type(3) == ColumnType::Integer) oldest = st.column_int64(3);
    }
  }
  const int64_t now = this->now();
  if (oldest && now > *oldest) u.oldest_pending_age_seconds = static_cast<uint64_t>(now - *oldest);
  return u;
}

// ---- delivery ----

StoreResult<std::optional<OutboxRow>> SqliteOutboxRepo::claim(std::string_view owner, Duration lease) {
  const int64_t now = this->now();
  const int64_t expires = saturating_add(now, lease.secs);
  OB_TRY_ASSIGN(auto tx, Tx::begin(*pool_, "BEGIN IMMEDIATE"));
  std::optional<MessageRow> claimed;
  {
    // On any failure the transaction is rolled back when `tx` goes away.
    OB_TRY_ASSIGN(auto st, tx->prepare(kClaim));
    st.bind(1, owner).bind(2, expires).bind(3, now);
    OB_TRY_ASSIGN(bool row, st.step());
    if (row) {
      OB_TRY_ASSIGN(auto m, read_message_row(st));
      claimed = std::move(m);
      OB_TRY(st.run());
    }
  }
  OB_TRY(tx.commit());
  if (!claimed) return std::optional<OutboxRow>();
  OB_TRY_ASSIGN(auto out, to_outbox_row(*claimed));
  return std::optional<OutboxRow>(std::move(out));
}

StoreResult<void> SqliteOutboxRepo::ack(const Uuid& id, std::string_view owner, std::optional<uint64_t> qoz_rid) {
  const int64_t now = this->now();
  const std::string id_text = id.to_string();
  OB_TRY_ASSIGN(auto tx, Tx::begin(*pool_));
  {
    OB_TRY_ASSIGN(auto st, tx->prepare(kAck));
    st.bind(1, now).bind(2, id_text).bind(3, owner);
    OB_TRY(st.run());
  }
  if (tx->changes() == 0) {
    OutboxStoreError e = lease_check(tx.conn(), id, owner);
    OB_TRY(tx.rollback());
    return e;
  }
  std::optional<std::string> run_id;
  {
    OB_TRY_ASSIGN(auto st, tx->prepare(kRunOfMessage));
    st.bind(1, id_text);
    OB_TRY_ASSIGN(bool row, st.step());
    if (row) run_id = std::string(st.column_text(0));
  }
  if (run_id) {
    OB_TRY_ASSIGN(auto st, tx->prepare(kRunSent));
    st.bind(1, now);
    if (qoz_rid) st.bind(2, static_cast<int64_t>(*qoz_rid));
    else st.bind_null(2);
    st.bind(3, *run_id);
    OB_TRY(st.run());
  }
  OB_TRY(tx.commit());
  return {};
}

StoreResult<void> SqliteOutboxRepo::retry(const Uuid& id, std::string_view owner, std::string_view last_error,
                                          int64_t next_attempt_at) {
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  {
    OB_TRY_ASSIGN(auto st, lease->prepare(kRetry));
    st.bind(1, next_attempt_at).bind(2, last_error).bind(3, id.to_string()).bind(4, owner);
    OB_TRY(st.run());
  }
  if (lease->changes() == 0) return lease_check(lease.conn(), id, owner);
  return {};
}

StoreResult<void> SqliteOutboxRepo::dead_letter(const Uuid& id, std::string_view owner, std::string_view reason) {
  const int64_t now = this->now();
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  {
    OB_TRY_ASSIGN(auto st, lease->prepare(kDeadLetter));
    st.bind(1, now)
        .bind(2, reason)
        .bind(3, saturating_add(now, kDeadLetterRetentionSecs))
        .bind(4, reason)
        .bind(5, id.to_string())
        .bind(6, owner);
    OB_TRY(st.run());
  }
  if (lease->changes() == 0) return lease_check(lease.conn(), id, owner);
  return {};
}

// ---- dead letters ----

StoreResult<std::vector<DeadLetterRow>> SqliteOutboxRepo::dl_list(const DlListFilter& f) {
  const int64_t limit = f.limit == 0 ? 100 : static_cast<int64_t>(f.limit);
  const int64_t lower = f.min_dead_lettered_at.value_or(0);
  const int64_t upper = f.max_dead_lettered_at.value_or(kI64Max);
  const std::string pattern = f.reason_contains ? "%" + *f.reason_contains + "%" : "%";

  std::optional<int64_t> cursor;
  if (f.after_id) {
    OB_TRY_ASSIGN(auto lease, pool_->acquire());
    OB_TRY_ASSIGN(auto st, lease->prepare(kDlCursor));
    st.bind(1, f.after_id->to_string());
    OB_TRY_ASSIGN(bool row, st.step());
    // A cursor row later than the upper bound excludes nothing the bound keeps: the first page's
    // statement serves.
    if (row && st.column_type(0) == ColumnType::Integer && st.column_int64(0) <= upper) cursor = st.column_int64(0);
  }

  std::vector<MessageRow> rows;
  {
    OB_TRY_ASSIGN(auto lease, pool_->acquire());
    OB_TRY_ASSIGN(auto st, lease->prepare(cursor ? kDlListAfter : kDlListFirst));
    st.bind(1, lower).bind(2, upper).bind(3, pattern).bind(4, limit);
    if (cursor) st.bind(5, *cursor).bind(6, f.after_id->to_string());
    for (;;) {
      OB_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      OB_TRY_ASSIGN(auto m, read_message_row(st));
      rows.push_back(std::move(m));
    }
  }
  std::vector<DeadLetterRow> out;
  out.reserve(rows.size());
  for (const auto& m : rows) {
    OB_TRY_ASSIGN(auto d, to_dead_letter_row(m));
    out.push_back(std::move(d));
  }
  return out;
}

StoreResult<std::optional<DeadLetterRow>> SqliteOutboxRepo::dl_inspect(const Uuid& id) {
  std::optional<MessageRow> found;
  {
    OB_TRY_ASSIGN(auto lease, pool_->acquire());
    OB_TRY_ASSIGN(auto st, lease->prepare(kDlInspect));
    st.bind(1, id.to_string());
    OB_TRY_ASSIGN(bool row, st.step());
    if (row) {
      OB_TRY_ASSIGN(auto m, read_message_row(st));
      found = std::move(m);
    }
  }
  if (!found) return std::optional<DeadLetterRow>();
  OB_TRY_ASSIGN(auto d, to_dead_letter_row(*found));
  return std::optional<DeadLetterRow>(std::move(d));
}

StoreResult<void> SqliteOutboxRepo::dl_replay(const Uuid& id) {
  const int64_t now = this->now();
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  {
    OB_TRY_ASSIGN(auto st, lease->prepare(kDlReplay));
    st.bind(1, now).bind(2, id.to_string());
    OB_TRY(st.run());
  }
  if (lease->changes() == 0) return OutboxStoreError(OutboxStoreError::NotFound{id});
  return {};
}

StoreResult<std::string> SqliteOutboxRepo::dl_delete(const Uuid& id) {
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  OB_TRY_ASSIGN(auto st, lease->prepare(kDlDiscard));
  st.bind(1, id.to_string());
  OB_TRY_ASSIGN(auto paths, collect_texts(st));
  if (paths.empty()) return OutboxStoreError(OutboxStoreError::NotFound{id});
  paths.resize(1);
  paths = releasable(std::move(paths));
  return paths.empty() ? std::string() : std::move(paths.front());
}

StoreResult<void> SqliteOutboxRepo::dl_discard(const Uuid& id) {
  OB_TRY_ASSIGN(std::string path, dl_delete(id));
  if (!path.empty()) remove_archives({path});
  return {};
}

StoreResult<ExportSource> SqliteOutboxRepo::dl_export_source(const Uuid& id) {
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  OB_TRY_ASSIGN(auto st, lease->prepare(kDlPayload));
  st.bind(1, id.to_string());
  OB_TRY_ASSIGN(bool row, st.step());
  if (!row) return OutboxStoreError(OutboxStoreError::NotFound{id});
  return ExportSource{std::string(st.column_text(0)), static_cast<uint64_t>(st.column_int64(1))};
}

StoreResult<void> SqliteOutboxRepo::dl_export(const Uuid& id, const std::string& exports_dir,
                                              const std::string& dst) {
  OB_TRY_ASSIGN(ExportSource source, dl_export_source(id));
  auto copied = export_copy(source.path, source.size, exports_dir, dst);
  if (!copied) return OutboxStoreError(std::move(copied).error());
  return {};
}

// ---- retention, quota, recovery ----

StoreResult<bool> SqliteOutboxRepo::over_quota(uint64_t quota) {
  OB_TRY_ASSIGN(int64_t total, single_int(*pool_, kQuotaTotal));
  return static_cast<uint64_t>(total) > quota;
}

namespace {

// Reads the rows a deleting statement returns (rowid, archive path or NULL) into `batch`.
DbResult<void> collect_deleted(Stmt& st, RetentionBatch& batch) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    ++batch.count;
    if (st.column_type(1) != ColumnType::Null) batch.archives.emplace_back(st.column_text(1));
  }
}

// A batch of a step whose statement takes the first `limit` rows of its index range (?1 limit,
// ?2 time when the statement has it).
StoreResult<RetentionBatch> delete_batch(Pool& pool, const char* sql, bool timed, int64_t time, int64_t limit) {
  RetentionBatch batch;
  OB_TRY_ASSIGN(auto lease, pool.acquire());
  OB_TRY_ASSIGN(auto st, lease->prepare(sql));
  st.bind(1, limit);
  if (timed) st.bind(2, time);
  OB_TRY(collect_deleted(st, batch));
  batch.done = batch.count < static_cast<uint64_t>(limit);
  return batch;
}

// A window of a walk: at most `limit` index entries after `after` up to `bound`, and the rows
// among them that qualify at `time` deleted. The walk is done when the window comes out short.
StoreResult<RetentionBatch> walk_batch(Pool& pool, const IndexWalk& walk, const RetentionCursor& after,
                                       int64_t bound, int64_t time, int64_t limit) {
  RetentionBatch batch;
  batch.next = after;
  std::string window = "[";
  int64_t seen = 0;
  OB_TRY_ASSIGN(auto lease, pool.acquire());
  for (const char* sql : {walk.same_key, walk.next_keys}) {
    if (seen == limit) break;
    OB_TRY_ASSIGN(auto st, lease->prepare(sql));
    st.bind(1, after.key).bind(3, limit - seen).bind(4, bound);
    if (sql == walk.same_key) st.bind(2, after.rowid);
    for (;;) {
      OB_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      batch.next = {st.column_int64(0), st.column_int64(1)};
      if (seen++ > 0) window += ',';
      window += std::to_string(batch.next.rowid);
    }
  }
  window += ']';
  if (seen > 0) {
    OB_TRY_ASSIGN(auto st, lease->prepare(walk.remove));
    st.bind(1, window).bind(2, time);
    OB_TRY(collect_deleted(st, batch));
  }
  batch.done = seen < limit;
  return batch;
}

}  // namespace

StoreResult<RetentionBatch> SqliteOutboxRepo::retention_batch(const RetentionBatchArgs& args) {
  auto batch = retention_batch_of(args);
  if (batch) batch->archives = releasable(std::move(batch->archives));
  return batch;
}

std::vector<std::string> SqliteOutboxRepo::releasable(std::vector<std::string> archives) const {
  if (!archives.empty() && !file_->quiet()) archives.clear();
  return archives;
}

StoreResult<RetentionBatch> SqliteOutboxRepo::retention_batch_of(const RetentionBatchArgs& args) {
  const int64_t limit = std::max<int64_t>(args.limit, 1);
  switch (args.step) {
    case RetentionStep::Acked: return delete_batch(*pool_, kBatchAcked, false, args.time, limit);
    case RetentionStep::ExpiredDead: return delete_batch(*pool_, kBatchExpiredDead, true, args.time, limit);
    case RetentionStep::Runs: return walk_batch(*pool_, kWalkRuns, args.after, args.time, args.time, limit);
    case RetentionStep::QuotaRecount: return recount_batch();
    case RetentionStep::QuotaDeadLetters:
      return walk_batch(*pool_, kWalkQuotaDeadLetters, args.after,
                        saturating_add(args.time, kDeadLetterRetentionSecs / 2), args.time, limit);
    case RetentionStep::QuotaEvict: return evict_batch(args.quota, args.time, limit);
  }
  return OutboxStoreError(DbError{"unknown retention step", 0});
}

StoreResult<RetentionBatch> SqliteOutboxRepo::recount_batch() {
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  OB_TRY(lease->exec(kQuotaRecountPendingBytes));
  RetentionBatch batch;
  batch.done = true;
  return batch;
}

StoreResult<RetentionBatch> SqliteOutboxRepo::evict_batch(uint64_t quota, int64_t now, int64_t limit) {
  // A sum of sizes is never negative, so a quota beyond the signed range is never exceeded.
  const int64_t q = quota > static_cast<uint64_t>(kI64Max) ? kI64Max : static_cast<int64_t>(quota);
  RetentionBatch batch;
  OB_TRY_ASSIGN(auto tx, Tx::begin(*pool_, "BEGIN IMMEDIATE"));
  int64_t waiting = 0;
  {
    OB_TRY_ASSIGN(auto st, tx->prepare(kQuotaPendingBytes));
    OB_TRY_ASSIGN(bool row, st.step());
    // Without its row nothing would ever look over the quota: say so rather than evict nothing.
    if (!row) return OutboxStoreError(DbError{"the row of the waiting bytes in outbox_pending_bytes is missing", 0});
    waiting = st.column_int64(0);
  }
  std::vector<int64_t> evict;
  bool more = false;  // the walk stopped at its limit with the bytes still over the quota
  if (waiting > q) {
    OB_TRY_ASSIGN(auto st, tx->prepare(kQuotaOldestPending));
    st.bind(1, limit);
    int64_t seen = 0;
    for (;;) {
      OB_TRY_ASSIGN(bool row, st.step());
      if (!row || waiting <= q) break;
      ++seen;
      evict.push_back(st.column_int64(0));
      waiting -= st.column_int64(1);
    }
    more = waiting > q && seen == limit;
  }
  for (int64_t rowid : evict) {
    {
      OB_TRY_ASSIGN(auto st, tx->prepare(kQuotaEvict));
      st.bind(1, now).bind(2, kEvictedByQuota).bind(3, saturating_add(now, kDeadLetterRetentionSecs)).bind(4, rowid);
      OB_TRY(st.run());
      batch.count += static_cast<uint64_t>(tx->changes());
    }
  }
  OB_TRY(tx.commit());
  batch.done = !more;
  return batch;
}

StoreResult<void> SqliteOutboxRepo::startup_recovery() {
  std::vector<RunRow> runs;
  {
    OB_TRY_ASSIGN(auto lease, pool_->acquire());
    OB_TRY_ASSIGN(auto st, lease->prepare(kRecoverySelect));
    for (;;) {
      OB_TRY_ASSIGN(bool row, st.step());
      if (!row) break;
      OB_TRY_ASSIGN(auto r, read_run_row(st));
      runs.push_back(std::move(r));
    }
  }

  for (const auto& run : runs) {
    // A run that cannot become a deliverable message is marked Failed with the reason. Besides a
    // missing path or archive, that is a run without a digest, or with a digest that is not 64
    // hexadecimal characters (a message made from it could never be claimed: its digest cannot
    // be read back, and it would be re-claimed and fail on every pass until its lease ran out),
    // and a run without a size (its message would claim an empty archive). A valid digest is
    // stored in the canonical lower-case form, whatever case the run row held.
    const char* failure = nullptr;
    std::optional<Sha256Digest> digest;
    struct stat st {};
    if (!run.tarball_path) {
      failure = "EnqueueingReady with no tarball_path";
    } else if (::stat(run.tarball_path->c_str(), &st) != 0) {
      failure = "tarball missing at recovery";
    } else if (!run.tarball_sha256) {
      failure = "EnqueueingReady with no tarball_sha256";
    } else if (auto d = parse_sha256_hex(*run.tarball_sha256); !d) {
      failure = "EnqueueingReady with invalid tarball_sha256";
    } else if (!run.tarball_size_bytes) {
      failure = "EnqueueingReady with no tarball_size_bytes";
    } else {
      digest = *d;
    }

    if (failure) {
      OB_TRY_ASSIGN(auto lease, pool_->acquire());
      OB_TRY_ASSIGN(auto upd, lease->prepare(kRunFailed));
      upd.bind(1, failure).bind(2, run.id);
      OB_TRY(upd.run());
      continue;
    }

    OB_TRY_ASSIGN(auto tx, Tx::begin(*pool_));
    const Uuid id = Uuid::new_v7();
    const int64_t now = this->now();
    {
      OB_TRY_ASSIGN(auto ins, tx->prepare(kInsertMessage));
      ins.bind(1, id.to_string())
          .bind(2, run.id)
          .bind(3, *run.tarball_path)
          .bind(4, hex_sha256(*digest))
          .bind(5, *run.tarball_size_bytes)
          .bind(6, run.id)
          .bind(7, now)
          .bind(8, now);
      OB_TRY(ins.run());
    }
    {
      OB_TRY_ASSIGN(auto upd, tx->prepare(kRunEnqueued));
      upd.bind(1, run.id);
      OB_TRY(upd.run());
    }
    OB_TRY(tx.commit());
  }
  return {};
}

StoreResult<std::optional<int64_t>> SqliteOutboxRepo::last_period_end() {
  OB_TRY_ASSIGN(auto v, single_optional_int(*pool_, kLastPeriodEnd));
  return v;
}

StoreResult<std::optional<int64_t>> SqliteOutboxRepo::last_sent_at() {
  OB_TRY_ASSIGN(auto v, single_optional_int(*pool_, kLastSentAt));
  return v;
}

StoreResult<std::vector<std::string>> SqliteOutboxRepo::referenced_among(const std::vector<std::string>& run_ids) {
  if (run_ids.empty()) return std::vector<std::string>{};
  std::string array = "[";
  for (const auto& id : run_ids) {
    if (array.size() > 1) array += ',';
    json::append_quoted(array, id);
  }
  array += ']';
  OB_TRY_ASSIGN(auto lease, pool_->acquire());
  OB_TRY_ASSIGN(auto st, lease->prepare(kReferencedAmong));
  st.bind(1, array);
  OB_TRY_ASSIGN(auto ids, collect_texts(st));
  return ids;
}

void remove_archives(const std::vector<std::string>& paths) {
  for (const auto& p : paths) (void)::unlink(p.c_str());
}

// ---- the database file ----

StoreResult<FileCheck> SqliteOutboxRepo::check_file() {
  OB_TRY_ASSIGN(auto checked, file_->check());
  return checked;
}

}  // namespace fw::outbox
