// The database pool: exactly one connection, handed to one caller at a time. Callers wait in
// arrival order for a bounded time; an idle connection is closed after a while, a connection
// is retired after its maximum lifetime, and an idle connection is checked before it is handed
// out. Closing an idle or expired connection happens in reap(), which the pool's owner calls
// whenever the time it named has come (the store's blocking lane does, when it is idle), and
// in any case before the connection is handed out again. Every wait and age is read from the
// pool's clock.
//
// Whether a connection may be closed, replaced or opened on the path is not the pool's to say:
// its keeper decides (the watch over the database's files, db_file.hpp), which also learns of
// every connection the pool opens and closes, and of every connection that saw its database
// damaged. Without a keeper, a connection whose file was removed or replaced under it
// (Connection::file_moved) is never closed, being the only way left to what the file held. The
// keeper puts such a file back and moves the pool over to it (renew), or stops the pool for
// good (refuse).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>

#include "common/clock.hpp"
#include "outbox/sqlite.hpp"

namespace fw::outbox {

inline constexpr std::string_view kPoolTimeoutText = "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // Read for the waits, the idle time and the lifetime; must outlive the pool.
  const Clock* clock = &system_clock();
};

// The one that decides about the pool's connections and the files they have open. Its calls
// come from whoever holds the connection at that moment (also the pool's destructor), never
// from two threads at once for one connection.
class PoolKeeper {
 public:
  virtual ~PoolKeeper() = default;
  // `c` has just been made the pool's connection, before anyone uses it.
  virtual void opened(Connection& c) = 0;
  // `c` is about to be closed (it is, whatever the answer was to may_close).
  virtual void closing(Connection& c) = 0;
  // Whether the pool may close or replace `c` now: when it may not, the pool keeps it.
  virtual bool may_close(Connection& c) = 0;
  // Whether the pool may open a connection on the path, having none.
  virtual bool may_open() = 0;
  // A call on `c` failed with `error`, which says the database file is damaged or not a
  // database (SQLITE_CORRUPT, SQLITE_NOTADB); told when the connection is given back.
  virtual void damaged(Connection& c, const DbError& error) = 0;
  // `c` committed a transaction to its log, which now holds `pages` pages (see
  // Connection::set_committed): once they are kAutoCheckpointPages or more, the keeper writes the
  // log into the database file (Connection::checkpoint_passive) when it may, and is told again
  // after the next commit otherwise.
  virtual void committed(Connection& c, int pages) = 0;
};

class Pool;

// The connection, held by one caller. Giving it back happens on destruction; a transaction
// that its holder left open is rolled back first.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(o.conn_) { o.pool_ = nullptr; o.conn_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Connection& conn() const { return *conn_; }
  Connection* operator->() const { return conn_; }

 private:
  friend class Pool;
  Lease(Pool* p, Connection* c) : pool_(p), conn_(c) {}
  Pool* pool_;
  Connection* conn_;
};

class Pool {
 public:
  // Builds the pool and opens its connection at once, so that an unusable database is reported
  // here rather than at the first use.
  static DbResult<std::unique_ptr<Pool>> open(ConnectionSettings settings, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits (first come, first served) up to the acquire time-out for the connection, opening a
  // fresh one when there is none.
  DbResult<Lease> acquire() { return acquire(options_.acquire_timeout); }
  // The same with a wait of at most `timeout`, for a caller that must not wait as long.
  DbResult<Lease> acquire(std::chrono::milliseconds timeout) { return acquire(timeout, false); }
  // As acquire(), also once the pool refuses (refuse): for the watch over the database's files,
  // which still has to copy out what the connection holds.
  DbResult<Lease> acquire_even_refused() { return acquire(options_.acquire_timeout, true); }

  // Closes the connection when it is idle and its idle time or its lifetime has run out, and
  // the keeper lets it. Returns how long after now it should be called again: nullopt while
  // there is no connection or it is in use (it is handed back before anything else happens on
  // the store).
  std::optional<std::chrono::nanoseconds> reap();

  // Hands the decisions about its connections to `keeper` (see PoolKeeper), which is told of
  // the connection the pool has now at once. Set once, before the pool is shared; the keeper
  // must outlive the pool.
  void set_keeper(PoolKeeper* keeper);

  // For the holder of `lease`: closes its connection and opens a fresh one on the path (never
  // creating the file), which becomes the pool's; the lease is given back either way. When the
  // fresh one cannot be opened, the pool is left without a connection and the next caller tries
  // again.
  DbResult<void> renew(Lease lease);

  // From now on every acquire fails with `why` (the first reason given stays); the connection
  // stays open, unused, until the pool goes away, and no other is opened.
  void refuse(DbError why);
  bool refused() const;

  // Observation for tests and diagnostics.
  bool is_open() const;         // a connection currently exists
  uint64_t opened_count() const;  // connections opened so far
  size_t waiting() const;       // callers waiting for the connection
  const ConnectionSettings& settings() const { return settings_; }

 private:
  friend class Lease;
  Pool(ConnectionSettings s, PoolOptions o);
  void release(Connection* c);
  DbResult<Lease> acquire(std::chrono::milliseconds timeout, bool even_refused);
  // The connection to hand out, checked and renewed as needed. Called with busy_ set.
  DbResult<Connection*> ready_connection(bool even_refused);
  // For ready_connection: a fresh connection in place of `current`, which is closed only once the
  // fresh one is open on the same file; when that cannot be had, `current` stays.
  DbResult<Connection*> replace(Connection* current);
  // Whether `c` may be closed or replaced now: the keeper's say, or without one, whether its
  // file still has its name.
  bool may_close(Connection& c);
  // Opens a connection on the path (never creating the file), with the keeper's guard on its
  // checkpoints.
  DbResult<std::unique_ptr<Connection>> open_again();
  // Makes `c`, just opened, the pool's connection (and tells the keeper). Called by the holder.
  Connection* adopt(std::unique_ptr<Connection> c);
  // Closes `c` (telling the keeper first). Called by the holder, without mu_.
  void close(std::unique_ptr<Connection> c);
  SteadyTime now() const { return options_.clock->steady(); }

  const ConnectionSettings settings_;
  // For the connections opened after the first: the file is never created again, so that a
  // database removed under the pool is never replaced by an empty one.
  const ConnectionSettings reopen_settings_;
  const PoolOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // waiters
  std::deque<uint64_t> queue_;         // tickets of the waiting callers, in arrival order
  uint64_t next_ticket_ = 0;
  bool busy_ = false;
  std::unique_ptr<Connection> conn_;
  SteadyTime opened_at_{};
  SteadyTime idle_since_{};
  uint64_t opened_count_ = 0;
  std::optional<DbError> refusal_;  // set by refuse()
  PoolKeeper* keeper_ = nullptr;
};

// A transaction on the pool's connection: holds the connection from its begin to its commit or
// rollback, and rolls back when dropped unfinished (for instance when its caller gives up).
class Tx {
 public:
  // `begin` is "BEGIN" or "BEGIN IMMEDIATE".
  static DbResult<Tx> begin(Pool& pool, const char* begin = "BEGIN");
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) { o.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Connection& conn() const { return lease_.conn(); }
  Connection* operator->() const { return &lease_.conn(); }
  DbResult<void> commit();
  DbResult<void> rollback();

 private:
  explicit Tx(Lease l) : lease_(std::move(l)) {}
  Lease lease_;
  bool done_ = false;
};

}  // namespace fw::outbox
