#include "outbox/pool.hpp"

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

// Without a keeper: whether closing the connection loses nothing, that is whether its file
// still has its name. When that cannot be told, it is kept.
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

Pool::~Pool() { close(std::move(conn_)); }

Lease::~Lease() {
  if (pool_) pool_->release(conn_);
}

DbResult<std::unique_ptr<Pool>> Pool::open(ConnectionSettings settings, PoolOptions options) {
  std::unique_ptr<Pool> p(new Pool(std::move(settings), options));
  auto c = Connection::open(p->settings_);
  if (!c) return std::move(c).error();
  p->conn_ = std::move(*c);
  p->opened_at_ = p->idle_since_ = p->now();
  p->opened_count_ = 1;
  return p;
}

void Pool::set_keeper(PoolKeeper* keeper) {
  keeper_ = keeper;
  if (!keeper_ || !conn_) return;
  Connection* c = conn_.get();
  c->set_committed([keeper, c](int pages) { keeper->committed(*c, pages); });
  keeper_->opened(*c);
}

DbResult<Lease> Pool::acquire(std::chrono::milliseconds timeout, bool even_refused) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const SteadyTime deadline = saturating_add(now(), timeout);
  auto turn = [&] { return !busy_ && queue_.front() == ticket; };
  // The deadline is on the pool's clock: the wait is turned into one on the system's steady
  // clock, and looked at again when that one ends.
  bool ok = turn();
  while (!ok) {
    const SteadyTime at = now();
    if (at >= deadline) break;
    ok = cv_.wait_until(lk, saturating_add(std::chrono::steady_clock::now(), deadline - at), turn);
  }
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

  auto c = ready_connection(even_refused);
  if (!c) {
    lk.lock();
    busy_ = false;
    lk.unlock();
    cv_.notify_all();
    return std::move(c).error();
  }
  return Lease(this, *c);
}

DbResult<Connection*> Pool::ready_connection(bool even_refused) {
  Connection* current;
  {
    std::lock_guard lk(mu_);
    if (refusal_ && !even_refused) return *refusal_;
    current = conn_.get();
  }
  if (!current) {
    // A refused pool opens nothing on the path: what lies there now is not its database.
    {
      std::lock_guard lk(mu_);
      if (refusal_) return *refusal_;
    }
    if (keeper_ && !keeper_->may_open())
      return DbError{"the database at " + settings_.path + " is not opened again while its files are amiss", 0};
    auto fresh = open_again();
    if (!fresh) return std::move(fresh).error();
    return adopt(std::move(*fresh));
  }
  if (even_refused) return current;
  bool expired;
  {
    std::lock_guard lk(mu_);
    const SteadyTime at = now();
    expired = at - opened_at_ >= options_.max_lifetime || at - idle_since_ >= options_.idle_timeout;
  }
  const bool sound = healthy(*current);
  if ((expired || !sound) && may_close(*current)) {
    auto replaced = replace(current);
    // One past its time that cannot be replaced serves on; a broken one cannot.
    if (replaced || !sound) return replaced;
  }
  return current;
}

bool Pool::may_close(Connection& c) { return keeper_ ? keeper_->may_close(c) : closable(c); }

DbResult<std::unique_ptr<Connection>> Pool::open_again() {
  auto opened = Connection::open(reopen_settings_);
  if (!opened) return std::move(opened).error();
  if (keeper_) {
    Connection* c = opened->get();
    c->set_committed([keeper = keeper_, c](int pages) { keeper->committed(*c, pages); });
  }
  return opened;
}

DbResult<Connection*> Pool::replace(Connection* current) {
  auto opened = open_again();
  if (!opened) return std::move(opened).error();
  std::unique_ptr<Connection> fresh = std::move(*opened);
  // Both must be on the file at the path: had it moved meanwhile, the fresh one would be on
  // another file, and the current one the only way left to what the moved file holds.
  auto fresh_moved = fresh->file_moved();
  auto current_moved = current->file_moved();
  if (!fresh_moved || *fresh_moved || !current_moved || *current_moved) {
    (void)fresh->leave_files_at_close(true);
    fresh.reset();
    return DbError{"the database at " + settings_.path + " moved while its connection was being renewed", 0};
  }
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(conn_);
  }
  close(std::move(old));
  return adopt(std::move(fresh));
}

Connection* Pool::adopt(std::unique_ptr<Connection> c) {
  Connection* const raw = c.get();
  if (keeper_) keeper_->opened(*raw);
  std::lock_guard lk(mu_);
  conn_ = std::move(c);
  opened_at_ = now();
  ++opened_count_;
  return raw;
}

void Pool::close(std::unique_ptr<Connection> c) {
  if (!c) return;
  if (keeper_) keeper_->closing(*c);
  c.reset();
}

void Pool::release(Connection* c) {
  // A connection that saw its database damaged stops the store before anything else is done
  // with it.
  if (auto damage = c->damage(); damage && keeper_) keeper_->damaged(*c, *damage);
  // A connection that cannot even roll back is replaced, when it may be closed at all.
  if (c->in_transaction() && !c->exec("ROLLBACK") && may_close(*c)) {
    std::unique_ptr<Connection> old;
    {
      std::lock_guard lk(mu_);
      old = std::move(conn_);
    }
    close(std::move(old));
  }
  {
    std::lock_guard lk(mu_);
    idle_since_ = now();
    busy_ = false;
  }
  cv_.notify_all();
}

std::optional<std::chrono::nanoseconds> Pool::reap() {
  std::unique_lock lk(mu_);
  if (!conn_ || busy_) return std::nullopt;
  const SteadyTime deadline = std::min(saturating_add(idle_since_, options_.idle_timeout),
                                       saturating_add(opened_at_, options_.max_lifetime));
  if (const SteadyTime at = now(); at < deadline) return deadline - at;
  // Taken as a caller would take it, so that nobody is handed the connection while it closes.
  busy_ = true;
  Connection* current = conn_.get();
  std::unique_ptr<Connection> old;
  lk.unlock();
  const bool closing = may_close(*current);
  if (closing) {
    lk.lock();
    old = std::move(conn_);
    lk.unlock();
  }
  close(std::move(old));
  lk.lock();
  busy_ = false;
  lk.unlock();
  cv_.notify_all();
  // One that must stay is looked at again after another idle time, not at once.
  if (!closing) return std::chrono::nanoseconds(options_.idle_timeout);
  return std::nullopt;
}

DbResult<void> Pool::renew(Lease lease) {
  lease.pool_ = nullptr;  // given back below, once the fresh connection is in place
  std::unique_ptr<Connection> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(conn_);
  }
  close(std::move(old));
  auto fresh = open_again();
  if (fresh) adopt(std::move(*fresh));
  {
    std::lock_guard lk(mu_);
    idle_since_ = now();
    busy_ = false;
  }
  cv_.notify_all();
  if (!fresh) return std::move(fresh).error();
  return {};
}

void Pool::refuse(DbError why) {
  std::lock_guard lk(mu_);
  if (!refusal_) refusal_ = std::move(why);
}

bool Pool::refused() const {
  std::lock_guard lk(mu_);
  return refusal_.has_value();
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
