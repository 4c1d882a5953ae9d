// A small RAII layer over the SQLite C API: connections with a statement cache, statements
// with positional binding and typed column access, and errors as values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace fw::outbox {

// An error of the database layer: SQLite's own message (with its extended result code), or a
// message of this layer (pool time-out, migration refusal, row decoding), which has code 0.
struct DbError {
  std::string message;
  int code = 0;

  // The connection's message for the failure of its most recent call.
  static DbError from_db(sqlite3* db, int rc);
  // The generic text of a result code.
  static DbError from_code(int rc);
  bool operator==(const DbError&) const = default;
};

template <class T>
using DbResult = Result<T, DbError>;

// SQLite's fundamental value types, as sqlite3_column_type reports them.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };
const char* column_type_name(ColumnType t);

class Connection;

// A prepared statement borrowed from its connection's cache. Bindings are positional (1-based).
// The statement is reset and its bindings cleared when the handle goes away, so a borrowed
// statement never keeps a read transaction open.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : st_(o.st_), conn_(o.conn_), bind_error_(std::move(o.bind_error_)) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, std::optional<int64_t> v);
  Stmt& bind(int idx, const std::optional<std::string>& v);
  Stmt& bind_blob(int idx, const void* data, size_t len);
  Stmt& bind_null(int idx);

  // Advances the statement: true when a row is available, false when it has finished.
  DbResult<bool> step();
  // Runs the statement to its end, discarding any rows.
  DbResult<void> run();

  int column_count() const;
  std::string_view column_name(int i) const;
  // The index of the result column with this name, or -1.
  int column_index(std::string_view name) const;
  ColumnType column_type(int i) const;
  int64_t column_int64(int i) const;
  std::string_view column_text(int i) const;
  std::string column_blob(int i) const;

 private:
  friend class Connection;
  Stmt(sqlite3_stmt* st, Connection* conn) : st_(st), conn_(conn) {}
  void note_bind(int rc);

  sqlite3_stmt* st_;
  Connection* conn_;
  std::optional<DbError> bind_error_;
};

struct ConnectionSettings {
  std::string path;
  int busy_timeout_ms = 5000;
  bool create = true;
  bool foreign_keys = true;
  bool wal = true;
  // Opened for reading only: nothing is written to the file, and a write-ahead log found beside
  // it is read but neither folded in nor removed on close. With `shm_read_only`, the log's
  // index ("-shm" file, which must then exist) is only read too, and rebuilt in memory.
  bool read_only = false;
  bool shm_read_only = false;
};

// One open database connection. Not thread-safe: the pool hands it to one user at a time.
class Connection {
 public:
  // Opens the database and applies the settings. Because SQLite opens any file lazily, a
  // statement is run at once so that a file that is not a database fails here.
  static DbResult<std::unique_ptr<Connection>> open(const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A prepared statement for `sql`, from the cache when it was prepared before.
  DbResult<Stmt> prepare(std::string_view sql);
  // Runs one or more statements without parameters (transaction control, schema changes).
  DbResult<void> exec(const std::string& sql);
  // Finalizes the cached statements; none may be in use. After a schema change that adds a
  // table, a statement prepared before it would be aborted and prepared again on its next run,
  // and SQLite logs that abort as an error.
  void forget_statements();
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // Whether the path it was opened with no longer names its database file: the file was
  // removed, or another file has taken its name. Such a connection is the only way left to
  // what the file holds; the file goes when it closes.
  DbResult<bool> file_moved() const;
  // The database file's full name as SQLite resolved it at the opening; its write-ahead log and
  // the log's index are this name followed by "-wal" and "-shm".
  std::string filename() const;
  // Copies every frame of the write-ahead log into the database file, syncs it and empties the
  // log. False when another connection's reader kept it from finishing within the busy time-out.
  DbResult<bool> checkpoint_truncate();
  // When this connection closes, SQLite leaves the log and its index where they are instead of
  // removing them by name, as it does when it closes the last connection on a database; with
  // `no_checkpoint` it neither writes the log into the database file first.
  DbResult<void> leave_files_at_close(bool no_checkpoint);
  // Once the log holds kAutoCheckpointPages pages after a commit, the connection writes it into
  // the database file, as SQLite's own automatic checkpoint does. With `committed` set, it calls
  // that after every commit that wrote to the log, with the pages the log holds, instead: it
  // decides whether to write the log in (checkpoint_passive).
  void set_committed(std::function<void(int pages)> committed) { committed_ = std::move(committed); }
  // Writes what it can of the log into the database file without waiting for readers; a
  // checkpoint that cannot finish now is left for the next one, and its failure is not the
  // caller's.
  void checkpoint_passive();
  // The first failure of a call on this connection that said the database file is damaged or
  // is not a database (SQLITE_CORRUPT, SQLITE_NOTADB), as it was reported; it stays.
  const std::optional<DbError>& damage() const { return damage_; }
  sqlite3* handle() const { return db_; }

 private:
  friend class Stmt;
  explicit Connection(sqlite3* db) : db_(db) {}
  // The error of a failed call with result `rc`, noted when it tells of damage.
  DbError failed(int rc);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
  std::function<void(int)> committed_;
  std::optional<DbError> damage_;
};

// How many pages the log holds before a commit writes it into the database file: 100, not
// SQLite's 1000, so that the log never keeps megabytes of a small disk that the collection's
// reserve is judged by.
inline constexpr int kAutoCheckpointPages = 100;
// What the log is cut back to when a write starts it over: above what it holds at one
// automatic checkpoint of 4 KiB pages (412 032 bytes), so that a log that keeps to its
// checkpoints is not cut at every start over.
inline constexpr int64_t kLogSizeLimit = 524'288;

// The pauses between tries at something another connection holds, those of SQLite's own busy
// handler, for at most `timeout_ms` from its making.
class BusyWait {
 public:
  explicit BusyWait(int timeout_ms)
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  // Pauses before the next try; false, at once, when the time is up.
  bool pause();

 private:
  std::chrono::steady_clock::time_point deadline_;
  size_t pauses_ = 0;
};

// SQLite's shared lock on a database file, the lock a reading connection holds, taken without a
// connection. While it is held no connection, of this process or of another, gets the exclusive
// lock that the last one to close needs to fold the write-ahead log into the file and remove
// the log and its index: both stay as they are. SQLite's own bookkeeping in this process knows
// the lock, so closing a connection on the file does not drop it, and releasing it drops no
// connection's lock.
class SharedFileLock {
 public:
  // Waits up to `timeout_ms` for the lock, which a connection taking or holding the exclusive
  // lock keeps from being had.
  static DbResult<std::unique_ptr<SharedFileLock>> acquire(const std::string& path, int timeout_ms);
  // Releases the lock.
  ~SharedFileLock();
  SharedFileLock(const SharedFileLock&) = delete;
  SharedFileLock& operator=(const SharedFileLock&) = delete;

 private:
  SharedFileLock(const char* name, sqlite3_file* file) : name_(name), file_(file) {}
  const char* name_;    // the file name as SQLite's file layer takes it
  sqlite3_file* file_;  // opened, or with no methods when the open failed
};

}  // namespace fw::outbox
