/*
 * Implements the SQLite wrapper. Connection opens and configures the handle, caches prepared
 * statements by their SQL text and records the first error that tells of damage. Stmt borrows a
 * cached statement, keeps the first binding error until step, and resets itself when destroyed.
 * BusyWait paces retries on SQLite's busy schedule, and SharedFileLock takes a shared lock through
 * the default VFS without any connection; every failure comes back as a DbError value.
 */
#include "outbox/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

namespace fw::outbox {

namespace {

// Every page cache SQLite creates (also the temporary b-tree behind the claim's ORDER BY) starts
// by default with a bulk allocation of about 90 KiB that is freed again when the statement ends;
// in a multi-threaded process the resulting heap trims cost a TLB shoot-down each. Pages are
// allocated one by one instead. This is process-wide and must precede SQLite's initialisation;
// when SQLite was initialised earlier the call is refused and nothing changes.
void configure_sqlite_once() {
  static std::once_flag once;
  // call_once lets only the first opener or lock acquirer make the call; its result is discarded,
  // so a refusal is silent.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });
}

}  // namespace

DbError DbError::from_db(sqlite3* db, int rc) {
  // A failed open may leave no handle, and a missing message falls back to the generic text of the
  // code.
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  if (!msg) return from_code(rc);
  return DbError{msg, rc};
}

DbError DbError::from_code(int rc) {
  const char* msg = sqlite3_errstr(rc);
  return DbError{msg ? msg : "unknown SQLite error", rc};
}

const char* column_type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Float: return "REAL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Null: return "NULL";
  }
  return "?";
}

// ---- Stmt ----

Stmt::~Stmt() {
  // A moved-from handle has a null statement and does nothing; the statement itself stays cached,
  // only reset.
  if (st_) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

void Stmt::note_bind(int rc) {
  // Only the first failure is kept, so a chain of binds can go on and step reports the earliest
  // cause.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = DbError::from_code(rc);
}

Stmt& Stmt::bind(int idx, int64_t v) {
  note_bind(sqlite3_bind_int64(st_, idx, v));
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  note_bind(sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int idx, std::optional<int64_t> v) {
  return v ? bind(idx, *v) : bind_null(idx);
}

Stmt& Stmt::bind(int idx, const std::optional<std::string>& v) {
  return v ? bind(idx, std::string_view(*v)) : bind_null(idx);
}

Stmt& Stmt::bind_blob(int idx, const void* data, size_t len) {
  note_bind(sqlite3_bind_blob64(st_, idx, data, len, SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind_null(int idx) {
  note_bind(sqlite3_bind_null(st_, idx));
  return *this;
}

DbResult<bool> Stmt::step() {
  // A recorded binding error fails the step before SQLite runs anything, so a statement with a bad
  // parameter never executes.
  if (bind_error_) return *bind_error_;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // failed also records corruption on the connection.
  DbError e = conn_->failed(rc);
  // Reset now so that a failed statement holds no lock while the caller handles the error.
  sqlite3_reset(st_);
  return e;
}

DbResult<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) return {};
  }
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }

std::string_view Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? std::string_view(n) : std::string_view();
}

// A linear search that returns the first match; for columns "id", "run_id", column_index("run_id")
// gives 1.
int Stmt::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i)
    if (column_name(i) == name) return i;
  return -1;
}

// The cast relies on ColumnType mirroring SQLite's type codes 1 to 5.
ColumnType Stmt::column_type(int i) const { return static_cast<ColumnType>(sqlite3_column_type(st_, i)); }

int64_t Stmt::column_int64(int i) const { return sqlite3_column_int64(st_, i); }

std::string_view Stmt::column_text(int i) const {
  const unsigned char* p = sqlite3_column_text(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  // The byte count is read after the text, so it measures the UTF-8 form; a NULL column gives an
  // empty view, valid only until the next step or reset.
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::string Stmt::column_blob(int i) const {
  const void* p = sqlite3_column_blob(st_, i);
  int n = sqlite3_column_bytes(st_, i);
  // The bytes are copied, so the string outlives the row; a NULL or zero-length blob gives an
  // empty string.
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// ---- Connection ----

DbResult<std::unique_ptr<Connection>> Connection::open(const ConnectionSettings& s) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  // NOMUTEX: the connection does no locking of its own and relies on having one user at a time.
  int flags = (s.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  // A read-only open never creates the file.
  if (s.create && !s.read_only) flags |= SQLITE_OPEN_CREATE;
  std::string name = s.path;
  if (s.shm_read_only) {
    // Only a URI carries the option; the path's own '%', '?' and '#' are escaped in it.
    flags |= SQLITE_OPEN_URI;
    // For the path "/a?b" the name becomes "file:/a%3fb?readonly_shm=1".
    name = "file:";
    for (char c : s.path) {
      if (c == '%' || c == '?' || c == '#') name += c == '%' ? "%25" : c == '?' ? "%3f" : "%23";
      else name += c;
    }
    name += "?readonly_shm=1";
  }
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before the close; a failed open can still return a handle that must be
    // closed.
    DbError e = DbError::from_db(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  // From here the unique_ptr owns the handle, so every later early return closes it.
  std::unique_ptr<Connection> conn(new Connection(db));
  // Extended codes carry detail such as SQLITE_CORRUPT_INDEX; failed and exec mask them back to
  // the primary code.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, s.busy_timeout_ms);
  if (s.foreign_keys) {
    auto r = conn->exec("PRAGMA foreign_keys = ON");
    if (!r) return std::move(r).error();
  }
  // Reading the journal mode touches the file, so an unreadable or foreign file fails here.
  auto r = conn->exec(s.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA schema_version");
  if (!r) return std::move(r).error();
  if (s.wal) {
    // The log gives its room back: it is written into the database file once it holds
    // kAutoCheckpointPages pages (on_commit), and cut back to kLogSizeLimit when a write starts
    // it over.
    r = conn->exec("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimit));
    if (!r) return std::move(r).error();
    // A WAL hook replaces SQLite's automatic checkpoint, so on_commit takes over that duty, with
    // this connection as its context.
    sqlite3_wal_hook(db, &Connection::on_commit, conn.get());
  }
  return conn;
}

int Connection::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Connection*>(self);
  // With a callback set the decision is wholly its own; otherwise a commit that leaves 120 pages
  // in the log triggers a passive checkpoint and one that leaves 99 does not. SQLITE_OK is
  // returned either way, so the commit is never affected.
  if (c->committed_)
    c->committed_(pages);
  else if (pages >= kAutoCheckpointPages)
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void Connection::checkpoint_passive() {
  (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

DbError Connection::failed(int rc) {
  DbError e = DbError::from_db(db_, rc);
  // rc & 0xFF strips the extended part, so SQLITE_CORRUPT_INDEX counts as SQLITE_CORRUPT; only the
  // first such error is kept.
  const int primary = rc & 0xFF;
  if (!damage_ && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) damage_ = e;
  return e;
}

Connection::~Connection() {
  // Cached statements are finalized before the close, since each belongs to this handle.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

DbResult<Stmt> Connection::prepare(std::string_view sql) {
  // The transparent hash allows lookup by string_view without building a string; two handles
  // borrowed for the same SQL at once share one statement.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(it->second, this);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return failed(rc);
  }
  // SQL made only of whitespace or comments prepares to a null statement without error; it is
  // refused rather than cached.
  if (!st) return DbError{"empty statement", SQLITE_MISUSE};
  // The key is copied into an owned string, since the caller's view may not last.
  cache_.emplace(std::string(sql), st);
  return Stmt(st, this);
}

void Connection::forget_statements() {
  // The cache is cleared as well, so the next prepare of any SQL compiles it anew.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
}

DbResult<void> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the DbError before sqlite3_free releases it; damage is noted here
  // as failed does.
  DbError e{err ? err : sqlite3_errstr(rc), rc};
  sqlite3_free(err);
  const int primary = rc & 0xFF;
  if (!damage_ && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) damage_ = e;
  return e;
}

// ---- BusyWait, SharedFileLock ----

bool BusyWait::pause() {
  // SQLite's pauses in milliseconds, the last one repeated.
  constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) return false;
  // The third pause is 5 ms; from the twelfth on, each is 100 ms.
  const auto pause = std::chrono::milliseconds(kPausesMs[std::min(pauses_++, std::size(kPausesMs) - 1)]);
  // The last pause is clipped to the time left: with 30 ms remaining and 50 ms scheduled, it
  // sleeps 30 ms.
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline_ - now));
  return true;
}

DbResult<std::unique_ptr<SharedFileLock>> SharedFileLock::acquire(const std::string& path, int timeout_ms) {
  configure_sqlite_once();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return DbError::from_code(SQLITE_ERROR);
  // Builds the name in the form the VFS's xOpen requires, with empty journal and log names and no
  // parameters.
  const char* name = sqlite3_create_filename(path.c_str(), "", "", 0, nullptr);
  auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (!name || !file) {
    sqlite3_free_filename(name);
    sqlite3_free(file);
    return DbError::from_code(SQLITE_NOMEM);
  }
  // Zeroed so that pMethods stays null when xOpen fails, which the destructor checks.
  std::memset(file, 0, static_cast<size_t>(vfs->szOsFile));
  // From here the lock object owns the name and the file, so each early return frees them.
  std::unique_ptr<SharedFileLock> lock(new SharedFileLock(name, file));
  int flags = 0;
  int rc = vfs->xOpen(vfs, name, file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
  if (rc != SQLITE_OK) return DbError::from_code(rc);

  BusyWait wait(timeout_ms);
  // Only SQLITE_BUSY is retried; any other failure ends the loop at once.
  do rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
  while (rc == SQLITE_BUSY && wait.pause());
  if (rc != SQLITE_OK) return DbError::from_code(rc);
  return lock;
}

SharedFileLock::~SharedFileLock() {
  // No methods means the open failed: there is nothing to unlock or close, but the memory is still
  // freed.
  if (file_->pMethods) {
    file_->pMethods->xUnlock(file_, SQLITE_LOCK_NONE);
    file_->pMethods->xClose(file_);
  }
  sqlite3_free(file_);
  sqlite3_free_filename(name_);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off only while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

DbResult<bool> Connection::file_moved() const {
  int moved = 0;
  const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) return DbError::from_code(rc);
  return moved != 0;
}

std::string Connection::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  // A temporary or in-memory database has no file name and gives an empty string.
  return name ? std::string(name) : std::string();
}

DbResult<bool> Connection::checkpoint_truncate() {
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc == SQLITE_OK) return true;
  // BUSY is an expected outcome while a reader is active, not a failure, so it is not noted as
  // damage.
  if (rc == SQLITE_BUSY) return false;
  return failed(rc);
}

DbResult<void> Connection::leave_files_at_close(bool no_checkpoint) {
  int persist = 1;
  // The log and its index persist past this connection's close, instead of being removed when the
  // last connection closes.
  if (const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist); rc != SQLITE_OK)
    return DbError::from_code(rc);
  if (no_checkpoint) {
    if (const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK)
      return DbError::from_code(rc);
  }
  return {};
}

}  // namespace fw::outbox
