// The database pool: exactly one connection, handed to one caller at a time. Callers wait in
// arrival order for a bounded time; an idle connection is closed after a while, a connection
// is retired after its maximum lifetime, and an idle connection is checked before it is handed
// out. Closing an idle or expired connection happens in reap(), which the pool's owner calls
// whenever the time it named has come (the store's blocking lane does, when it is idle), and
// in any case before the connection is handed out again.
//
// A connection whose file was removed or replaced under it (Connection::file_moved) is the only
// way left to what the file held: the pool never closes one, whatever its age or health, and
// opens a connection again only on a file that exists. The watch over the database's files
// (db_file.hpp) puts such a file back and moves the pool over to it (renew), or stops the pool
// for good (refuse); it learns of every connection the pool opens and closes through the hooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>

#include "outbox/sqlite.hpp"

namespace fw::outbox {

inline constexpr std::string_view kPoolTimeoutText = "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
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

  // Closes the connection when it is idle and its idle time or its lifetime has run out.
  // Returns when it should be called again: nullopt while there is no connection or it is
  // in use (it is handed back before anything else happens on the store).
  std::optional<std::chrono::steady_clock::time_point> reap();

  // What the watch over the database's files is told: `opened` when a connection has just been
  // made the pool's, before anyone uses it; `closing` just before a connection is closed. Both
  // are called by whoever holds the connection then (also from the destructor). Set once,
  // before the pool is shared.
  struct Hooks {
    std::function<void(Connection&)> opened;
    std::function<void(Connection&)> closing;
  };
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // For the holder of `lease`: closes its connection and opens a fresh one on the path (never
  // creating the file), which becomes the pool's; the lease is given back either way. When the
  // fresh one cannot be opened, the pool is left without a connection and the next caller tries
  // again.
  DbResult<void> renew(Lease lease);

  // From now on every acquire fails with `why`; the connection stays open, unused, until the
  // pool goes away.
  void refuse(DbError why);

  // Observation for tests and diagnostics.
  bool is_open() const;         // a connection currently exists
  uint64_t opened_count() const;  // connections opened so far
  size_t waiting() const;       // callers waiting for the connection
  const ConnectionSettings& settings() const { return settings_; }

 private:
  using Clock = std::chrono::steady_clock;
  friend class Lease;
  Pool(ConnectionSettings s, PoolOptions o);
  void release(Connection* c);
  DbResult<Lease> acquire(std::chrono::milliseconds timeout, bool even_refused);
  // The connection to hand out, checked and renewed as needed. Called with busy_ set.
  DbResult<Connection*> ready_connection(bool even_refused);
  // For ready_connection: a fresh connection in place of `current`, which is closed only once the
  // fresh one is open on the same file; when that cannot be had, `current` stays.
  DbResult<Connection*> replace(Connection* current);
  // Makes `c`, just opened, the pool's connection (and tells the hook). Called by the holder.
  Connection* adopt(std::unique_ptr<Connection> c);
  // Closes `c` (telling the hook first). Called by the holder, without mu_.
  void close(std::unique_ptr<Connection> c);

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
  Clock::time_point opened_at_{};
  Clock::time_point idle_since_{};
  uint64_t opened_count_ = 0;
  std::optional<DbError> refusal_;  // set by refuse()
  Hooks hooks_;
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
