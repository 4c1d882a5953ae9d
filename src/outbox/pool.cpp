#include "outbox/pool.hpp"

#include "outbox/copy_back.hpp"

namespace fw::outbox {

namespace {

// The check made before an idle connection is handed out: it must answer a trivial query and
// must not be inside a transaction (a leftover one is rolled back).
bool healthy(Connection& c) {
  if (c.in_transaction() && !c.exec("ROLLBACK")) return false;
  auto st = c.prepare("SELECT 1");
  if (!st) return false;
  auto r = st->step();
  return r && *r;
}

// Whether closing the connection loses nothing: its file still has its name. When that cannot
// be told, it is kept.
bool closable(const Connection& c) {
  auto moved = c.file_moved();
  return moved && !*moved;
}

ConnectionSettings without_create(ConnectionSettings s) {
  s.create = false;
  return s;
}

}  // namespace

Pool::Pool(ConnectionSettings s, PoolOptions o)
    : settings_(std::move(s)), reopen_settings_(without_create(settings_)), options_(o) {}

Lease::~Lease() {
  if (pool_) pool_->release(conn_);
}

DbResult<std::unique_ptr<Pool>> Pool::open(ConnectionSettings settings, PoolOptions options) {
  std::unique_ptr<Pool> p(new Pool(std::move(settings), options));
  auto c = Connection::open(p->settings_);
  if (!c) return std::move(c).error();
  p->conn_ = std::move(*c);
  p->opened_at_ = p->idle_since_ = Clock::now();
  p->opened_count_ = 1;
  return p;
}

DbResult<Lease> Pool::acquire(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const auto deadline = Clock::now() + timeout;
  bool ok = cv_.wait_until(lk, deadline, [&] { return !busy_ && queue_.front() == ticket; });
  if (!ok) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == ticket) {
        queue_.erase(it);
        break;
      }
    }
    lk.unlock();
    cv_.notify_all();
    return DbError{std::string(kPoolTimeoutText), 0};
  }
  queue_.pop_front();
  busy_ = true;
  lk.unlock();

  auto c = ready_connection();
  if (!c) {
    lk.lock();
    busy_ = false;
    lk.unlock();
    cv_.notify_all();
    return std::move(c).error();
  }
  return Lease(this, *c);
}

DbResult<Connection*> Pool::ready_connection() {
  std::unique_ptr<Connection> old;
  Connection* current;
  {
    std::lock_guard lk(mu_);
    if (refusal_) return *refusal_;
    current = conn_.get();
  }
  if (current) {
    const auto now = Clock::now();
    bool expired;
    {
      std::lock_guard lk(mu_);
      expired = now - opened_at_ >= options_.max_lifetime || now - idle_since_ >= options_.idle_timeout;
    }
    if ((expired || !healthy(*current)) && closable(*current)) {
      std::lock_guard lk(mu_);
      old = std::move(conn_);
      current = nullptr;
    }
  }
  old.reset();
  if (current) return current;

  auto fresh = Connection::open(reopen_settings_);
  if (!fresh) return std::move(fresh).error();
  std::lock_guard lk(mu_);
  return adopt(std::move(*fresh));
}

Connection* Pool::adopt(std::unique_ptr<Connection> c) {
  conn_ = std::move(c);
  opened_at_ = Clock::now();
  ++opened_count_;
  return conn_.get();
}

void Pool::release(Connection* c) {
  bool drop = false;
  if (c->in_transaction() && !c->exec("ROLLBACK")) drop = closable(*c);
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lk(mu_);
    if (drop) old = std::move(conn_);
    idle_since_ = Clock::now();
    busy_ = false;
  }
  old.reset();
  cv_.notify_all();
}

std::optional<Pool::Clock::time_point> Pool::reap() {
  std::unique_lock lk(mu_);
  if (!conn_ || busy_) return std::nullopt;
  const auto deadline = std::min(idle_since_ + options_.idle_timeout, opened_at_ + options_.max_lifetime);
  if (Clock::now() < deadline) return deadline;
  // Taken as a caller would take it, so that nobody is handed the connection while it closes.
  busy_ = true;
  Connection* current = conn_.get();
  std::unique_ptr<Connection> old;
  lk.unlock();
  // One whose file has moved stays until restore_if_moved has put the file back.
  if (closable(*current)) {
    lk.lock();
    old = std::move(conn_);
    lk.unlock();
  }
  old.reset();
  lk.lock();
  busy_ = false;
  lk.unlock();
  cv_.notify_all();
  return std::nullopt;
}

DbResult<FileCheck> Pool::restore_if_moved() {
  auto acquired = acquire();
  if (!acquired) return std::move(acquired).error();
  Lease lease = std::move(*acquired);
  auto moved = lease->file_moved();
  if (!moved) return std::move(moved).error();
  if (!*moved) return FileCheck{};

  auto copied = copy_back(lease.conn(), settings_.path);
  if (!copied) return std::move(copied).error();
  if (*copied == CopyBack::PathTaken) {
    auto kept = keep_copy(lease.conn(), settings_.path);
    if (!kept) return std::move(kept).error();
    std::lock_guard lk(mu_);
    refusal_ = DbError{"the database at " + settings_.path + " was replaced by another file", 0};
    return FileCheck{FileState::Replaced, std::move(*kept)};
  }

  // The copy holds everything: the connection has been in this call's hands since it was made.
  // The old connection is closed without touching anything at the path (SQLite neither folds
  // the log of a moved database into a file nor removes a log by name), and the pool moves
  // over to the copy. A failure to open it is left to the next caller, who opens it again.
  lease.pool_ = nullptr;
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(conn_);
  }
  old.reset();
  auto fresh = Connection::open(reopen_settings_);
  {
    std::lock_guard lk(mu_);
    if (fresh) adopt(std::move(*fresh));
    idle_since_ = Clock::now();
    busy_ = false;
  }
  cv_.notify_all();
  return FileCheck{FileState::Restored, {}};
}

bool Pool::is_open() const {
  std::lock_guard lk(mu_);
  return conn_ != nullptr;
}

uint64_t Pool::opened_count() const {
  std::lock_guard lk(mu_);
  return opened_count_;
}

size_t Pool::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// ---- Tx ----

DbResult<Tx> Tx::begin(Pool& pool, const char* begin) {
  auto l = pool.acquire();
  if (!l) return std::move(l).error();
  Tx tx(std::move(*l));
  auto r = tx->exec(begin);
  if (!r) {
    tx.done_ = true;
    return std::move(r).error();
  }
  return tx;
}

// SQLite may end a transaction by itself when a statement fails (a full disk, an I/O error, no
// memory): such a transaction is over, and rolling it back again would only fail.
Tx::~Tx() {
  if (!done_ && conn().in_transaction()) (void)conn().exec("ROLLBACK");
}

DbResult<void> Tx::commit() {
  auto r = conn().exec("COMMIT");
  if (r) done_ = true;
  return r;
}

DbResult<void> Tx::rollback() {
  done_ = true;
  if (!conn().in_transaction()) return {};
  return conn().exec("ROLLBACK");
}

}  // namespace fw::outbox
