#include "outbox/db_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace fw::outbox {

namespace {

FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The size of the file `name` leads to (without following a link); nullopt when there is none.
std::optional<uint64_t> size_of(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `e`, the failure of writing a copy, says its file system has no room left.
bool for_want_of_room(const DbError& e) {
  const int primary = e.code & 0xFF;
  return primary == SQLITE_FULL || e.message.find(os_error_text(ENOSPC)) != std::string::npos ||
         e.message.find(os_error_text(EDQUOT)) != std::string::npos;
}

// What SQLite's quick check of the database as `c` sees it finds: nullopt when it finds it
// sound, otherwise its first findings.
DbResult<std::optional<std::string>> quick_check(Connection& c) {
  // Pages the connection has read before stay in its cache while the log is unchanged: they go
  // first, so that the file is read as it is now.
  (void)sqlite3_db_release_memory(c.handle());
  // A check that cannot even read the file finds that much.
  auto damage = [](const DbError& e) -> DbResult<std::optional<std::string>> {
    const int primary = e.code & 0xFF;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return std::optional<std::string>(e.message);
    return e;
  };
  auto st = c.prepare("PRAGMA quick_check(3)");
  if (!st) return damage(st.error());
  std::string found;
  for (;;) {
    auto row = st->step();
    if (!row) return damage(row.error());
    if (!*row) break;
    const std::string text(st->column_text(0));
    if (text == "ok") continue;
    found += (found.empty() ? "" : "; ") + text;
  }
  if (found.empty()) return std::optional<std::string>();
  return std::optional<std::string>(found);
}

FileCheck found(FileState state, std::string path, std::string copy = {}, std::string seen = {}) {
  FileCheck c;
  c.state = state;
  c.path = std::move(path);
  c.copy = std::move(copy);
  c.seen = std::move(seen);
  return c;
}

// The database put back at `path`: from the hidden name `from` (`held`), or from a copy.
FileCheck restored(std::string path, std::string from, bool over_empty, bool held) {
  FileCheck c = found(FileState::Restored, std::move(path), std::move(from));
  c.over_empty = over_empty;
  c.held = held;
  return c;
}

// The judge of a companion taken away: it holds nothing anyone could miss, and no other process
// has it open.
std::function<bool(const std::string&)> nothing_to_miss(const char* suffix) {
  return [suffix](const std::string& taken) {
    auto at = identity_of(taken);
    if (!at || !*at || locked_by_another_process(**at)) return false;
    auto held = companion_holds(taken, suffix);
    return held && *held != Holds::Other;
  };
}

// Marks a repair in progress for as long as it lives.
class Mending {
 public:
  explicit Mending(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_acq_rel); }
  ~Mending() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  Mending(const Mending&) = delete;
  Mending& operator=(const Mending&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

DbFileWatch::DbFileWatch(Pool& pool, Options options)
    : pool_(pool),
      path_(pool.settings().path),
      held_(held_names(path_)),
      lock_(std::move(options.lock)),
      owner_(lock_ != nullptr || options.owner) {
  Settled& settled = options.settled;
  if (!settled.taken.empty() || !settled.left_alone.empty()) {
    FileCheck report;
    if (!settled.taken.empty()) report = found(FileState::TakenAtStart, path_, settled.taken);
    report.held = settled.taken == held_.db;
    report.left_alone = std::move(settled.left_alone);
    pending_ = std::move(report);
  }
  pool_.set_keeper(this);
}

DbFileWatch::~DbFileWatch() {
  // The pool has closed its last connection. With every name in place, the next start needs
  // nothing from the hidden names; otherwise they hold what the names lost.
  if (!owner_) return;
  std::optional<FileId> db;
  bool in_place;
  {
    std::lock_guard lock(mu_);
    db = last_db_;
    in_place = closed_in_place_;
  }
  if (db && in_place && names(path_, db)) {
    let_go(held_.log);
    let_go(held_.index);
    let_go(held_.db, db);
  }
}

// ---- what is known ----

DbFileWatch::Known DbFileWatch::learn(Connection& c) const {
  Known k;
  k.open = true;
  // The log and its index are opened by the first read.
  if (auto st = c.prepare("SELECT count(*) FROM sqlite_master")) (void)st->step();
  const std::string name = c.filename();
  k.log_name = name + kLogSuffix;
  k.index_name = name + kIndexSuffix;
  // The path itself, not what a link there leads to: a start refuses a linked path, and a link
  // put there later is another file.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto moved = c.file_moved();
    const FileId at = id_of(st);
    // Only while the path still leads to the connection's file is what it leads to known.
    if (moved && !*moved && names(path_, at)) {
      k.db = at;
      k.mode = st.st_mode & 07777;
      k.uid = st.st_uid;
      k.gid = st.st_gid;
    }
  }
  for (auto [side, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    auto at = identity_of(*side);
    if (at && *at && open_in_this_process(**at)) *id = **at;
  }
  return k;
}

DbFileWatch::Known DbFileWatch::known() const {
  std::lock_guard lock(mu_);
  return known_;
}

void DbFileWatch::hold_names(Known& k) {
  if (!owner_) return;
  k.held_db = k.db && hold(path_, held_.db, *k.db);
  k.held_log = k.log && hold(k.log_name, held_.log, *k.log);
  k.held_index = k.index && hold(k.index_name, held_.index, *k.index);
}

void DbFileWatch::note_opened(Known k, Connection& c) {
  hold_names(k);
  const auto size = size_of(k.log_name);
  {
    std::lock_guard lock(mu_);
    known_ = std::move(k);
    log_size_ = size.value_or(0);
  }
  take_baseline(c, known());
}

void DbFileWatch::take_baseline(Connection& c, const Known& k) {
  {
    // A change that may yet be explained is judged against the baseline it was seen against.
    std::lock_guard lock(mu_);
    if (suspect_) return;
  }
  // The index first, then the file: a checkpoint that ends in between is seen as one later.
  Baseline b;
  b.listing = read_log_listing(c);
  auto header = read_db_header(c);
  struct stat st {};
  if (!header || !k.db || ::lstat(path_.c_str(), &st) != 0 || !(id_of(st) == *k.db)) {
    std::lock_guard lock(mu_);
    baseline_.reset();
    trail_.start(std::nullopt);
    return;
  }
  b.header = *header;
  b.id = id_of(st);
  b.size = static_cast<uint64_t>(st.st_size);
  b.mtime = st.st_mtim;
  std::lock_guard lock(mu_);
  trail_.start(b.listing);
  baseline_ = b;
}

std::optional<FileTrouble> DbFileWatch::trouble() const {
  std::lock_guard lock(mu_);
  return trouble_;
}

void DbFileWatch::set_trouble(std::optional<FileTrouble> t) {
  std::lock_guard lock(mu_);
  trouble_ = std::move(t);
}

// ---- the pool's keeper ----

void DbFileWatch::opened(Connection& c) { note_opened(learn(c), c); }

void DbFileWatch::closing(Connection& c) {
  Known k;
  bool stopped;
  std::optional<Baseline> b;
  {
    std::lock_guard lock(mu_);
    k = std::exchange(known_, Known{});
    if (k.db) last_db_ = k.db;
    stopped = final_.has_value();
    b = baseline_;
  }
  const bool in_place = k.db && names(path_, k.db) && names(k.log_name, k.log) && names(k.index_name, k.index);
  // The last connection to close writes the log into the database file, unless nothing may be
  // written any more, the log is not whole, or the file changed since it was last judged sound;
  // the log then stays beside it, and whoever opens the database next reads it.
  bool sound = !stopped && (!k.log || log_is_whole(k.log_name, *k.log));
  if (sound && in_place) {
    struct stat st {};
    sound = b && ::lstat(path_.c_str(), &st) == 0 && id_of(st) == b->id &&
            static_cast<uint64_t>(st.st_size) == b->size && same_time(st.st_mtim, b->mtime);
  }
  // SQLite removes the log and the index by name when it closes the last connection on a
  // database: unless both names still lead to this connection's own files, it must not.
  if (!sound) (void)c.leave_files_at_close(true);
  else if (!names(k.log_name, k.log) || !names(k.index_name, k.index)) (void)c.leave_files_at_close(false);
  // Once closed, the connection's log and index may go with it; their hidden names would only
  // keep what was written into the database.
  if (owner_ && in_place) {
    let_go(held_.log, k.log);
    let_go(held_.index, k.index);
  }
  std::lock_guard lock(mu_);
  closed_in_place_ = in_place;
}

bool DbFileWatch::may_close(Connection&) {
  {
    std::lock_guard lock(mu_);
    if (final_ || keeping_ || log_waiting_ || trouble_) return false;
  }
  if (pool_.refused()) return false;
  const Known k = known();
  return k.open && names(path_, k.db) && names(k.log_name, k.log) && names(k.index_name, k.index);
}

bool DbFileWatch::may_open() {
  std::optional<FileId> db;
  {
    std::lock_guard lock(mu_);
    if (final_ || keeping_) return false;
    db = last_db_;
  }
  if (pool_.refused()) return false;
  // While the database is held under its hidden name and the path leads elsewhere, the path is
  // not opened: the next look puts the database back or keeps it.
  if (owner_ && db && names(held_.db, db) && !names(path_, db)) return false;
  return true;
}

void DbFileWatch::damaged(Connection& c, const DbError& error) {
  pool_.refuse(DbError{"the database at " + path_ + " is damaged: " + error.message, 0});
  (void)c.leave_files_at_close(true);
  std::lock_guard lock(mu_);
  if (!final_) final_ = found(FileState::Changed, path_, {}, "SQLite reported: " + error.message);
}

void DbFileWatch::committed(Connection& c, int pages) {
  {
    const auto listed = read_log_listing(c);
    std::lock_guard lock(mu_);
    trail_.read(listed, true);
  }
  if (pages < kAutoCheckpointPages || !may_checkpoint()) return;
  c.checkpoint_passive();
  // What the checkpoint wrote is this process's own: the file as it left it is the one judged
  // next, and the one the next checkpoint may write into.
  take_baseline(c, known());
}

bool DbFileWatch::may_checkpoint() {
  // Only what decides whether the log may go into the file: the file as last judged sound, at
  // its path, and the log whole at its own name. (Whatever else a look has to deal with, the
  // log keeps being written in meanwhile.)
  {
    std::lock_guard lock(mu_);
    if (final_ || keeping_ || log_waiting_ || suspect_) return false;
  }
  const Known k = known();
  if (!k.open || !k.db || !k.log || !names(k.log_name, k.log) || !log_is_whole(k.log_name, *k.log)) return false;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !(id_of(st) == *k.db)) return false;
  std::lock_guard lock(mu_);
  return baseline_ && baseline_->id == *k.db && baseline_->size == static_cast<uint64_t>(st.st_size) &&
         same_time(baseline_->mtime, st.st_mtim);
}

// ---- the quick look ----

bool DbFileWatch::quiet() const {
  {
    std::lock_guard lock(mu_);
    if (final_ || keeping_ || pending_ || log_waiting_ || trouble_ || suspect_) return false;
  }
  if (owner_ && lock_ && !lock_->intact()) return false;
  return looks_in_place();
}

bool DbFileWatch::looks_in_place() const {
  const Known k = known();
  // Without a connection nothing is lost, and the next caller's opening says whether the file
  // is there.
  if (!k.open) {
    std::optional<FileId> db;
    {
      std::lock_guard lock(mu_);
      db = last_db_;
    }
    return owner_ && db && names(held_.db, db) ? names(path_, db) : ::access(path_.c_str(), F_OK) == 0;
  }
  struct stat st {};
  if (!k.db || ::lstat(path_.c_str(), &st) != 0 || !(id_of(st) == *k.db)) return false;
  {
    // Only a checkpoint writes the database file: a change since the last close look is looked at.
    std::lock_guard lock(mu_);
    if (!baseline_ || !(baseline_->id == *k.db) || baseline_->size != static_cast<uint64_t>(st.st_size) ||
        !same_time(baseline_->mtime, st.st_mtim))
      return false;
  }
  if (!files_in_place(k)) return false;
  // The log only grows, but when a checkpoint has let SQLite start it anew: a smaller one is
  // looked at closer (it may have been cut under the store), as is one with a hole.
  const uint64_t size = size_of(k.log_name).value_or(0);
  if (k.log && !log_is_whole(k.log_name, *k.log)) return false;
  std::lock_guard lock(mu_);
  if (size < log_size_) return false;
  log_size_ = size;
  // The access a copy that takes the file's place is to have, as the file has it now.
  if (known_.db == k.db) {
    known_.mode = st.st_mode & 07777;
    known_.uid = st.st_uid;
    known_.gid = st.st_gid;
  }
  return true;
}

bool DbFileWatch::files_in_place(const Known& k) const {
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    auto at = identity_of(*name);
    if (!at || *at != *id) return false;
  }
  // A database in write-ahead mode has no rollback journal; one beside it would be played back
  // into it by the next connection.
  auto journal = identity_of(path_ + kJournalSuffix);
  if (!journal || *journal) return false;
  // The hidden names, where they could be made, still lead to the files.
  for (auto [made, held, id] : {std::tuple{k.held_db, &held_.db, &k.db}, std::tuple{k.held_log, &held_.log, &k.log},
                                std::tuple{k.held_index, &held_.index, &k.index}})
    if (made && !names(*held, *id)) return false;
  return true;
}

// ---- the close look ----

DbResult<FileCheck> DbFileWatch::check() {
  bool keeping = false;
  {
    std::lock_guard lock(mu_);
    if (final_) return *final_;
    keeping = keeping_.has_value();
  }
  FileCheck result;
  if (keeping) {
    // The store already refuses: only the copy is still to be made.
    auto lease = pool_.acquire_even_refused();
    if (!lease) return std::move(lease).error();
    return write_kept_copy(lease->conn());
  }
  if (!quiet()) {
    const Known k = known();
    if (!k.open) {
      auto closed = restore_closed();
      if (!closed || closed->state != FileState::InPlace) return closed;
    }
    if (auto lease = pool_.acquire(); !lease) {
      std::lock_guard lock(mu_);
      if (final_) return *final_;
      return std::move(lease).error();
    } else {
      const Known now = known();
      auto found = classify(lease->conn(), now);
      if (!found) return std::move(found).error();
      auto acted = act(std::move(*lease), now, std::move(*found));
      if (!acted) return acted;
      result = std::move(*acted);
    }
  }
  std::lock_guard lock(mu_);
  if (result.state == FileState::InPlace && pending_) result = *std::exchange(pending_, std::nullopt);
  return result;
}

DbResult<std::optional<DbFileWatch::Change>> DbFileWatch::judge_database(Connection& c, const Known& k) {
  using Verdict = std::optional<Change>;
  // The index first, then the file, then the index again: a checkpoint that ends in between is
  // seen as one.
  const auto listed_before = read_log_listing(c);
  auto read = read_db_header(c);
  if (!read) return std::move(read).error();
  const DbHeader& header = *read;
  struct stat st {};
  if (!k.db || ::lstat(path_.c_str(), &st) != 0 || !(id_of(st) == *k.db)) return Verdict();
  const auto listed_after = read_log_listing(c);
  std::optional<Baseline> b;
  bool written = false;
  {
    std::lock_guard lock(mu_);
    b = baseline_;
    trail_.read(listed_before, false);
    trail_.read(listed_after, false);
    written = trail_.written();
  }
  if (b && !(b->id == *k.db)) b.reset();
  // A change the file's header tells: its first page is another database's now. A checkpoint,
  // also one cut short (killed, or out of room), writes the first page as the log holds it.
  std::optional<std::string> log_at;  // a name of the connection's log
  if (k.log) {
    if (names(k.log_name, *k.log)) log_at = k.log_name;
    else if (names(held_.log, *k.log)) log_at = held_.log;
  }
  const bool another = b && b->header.valid() && header.valid() && !(header == b->header) && log_at &&
                       !log_holds_header(*log_at, header);
  auto changed = [&](std::string seen) { return Verdict(Change{std::move(seen), another}); };
  auto settled = [&](Verdict v) {
    std::lock_guard lock(mu_);
    suspect_ = false;
    return v;
  };
  // Another process's checkpoint writes into the file while it runs, and a file it grows is
  // shorter than its first page (written first) counts until the last page is written: what it
  // is writing is judged once it has ended. Nullopt when that cannot be told.
  std::optional<std::optional<bool>> checkpoint_lock;
  auto another_checkpointing = [&] {
    if (!checkpoint_lock)
      checkpoint_lock = k.index ? lock_by_another_process(*k.index, "/proc/locks", kIndexCheckpointLockByte)
                                : std::optional<bool>(false);
    return *checkpoint_lock;
  };
  // The change is looked at once more at the next look, against the same baseline, while another
  // process is checkpointing (for as long as it is) or, `when_unknown`, while that cannot be told
  // (once).
  auto look_again = [&](bool when_unknown) {
    const std::optional<bool> checkpointing = another_checkpointing();
    if (checkpointing ? !*checkpointing : !when_unknown) return false;
    std::lock_guard lock(mu_);
    if (checkpointing || !suspect_) {
      suspect_ = true;
      return true;
    }
    return false;
  };
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (b && b->header.valid()) {
    if (!header.valid()) return settled(changed("its first bytes are no longer a database's header"));
    if (header.page_size() != b->header.page_size())
      return settled(changed("its page size changed from " + std::to_string(b->header.page_size()) + " to " +
                             std::to_string(header.page_size()) + " bytes"));
  }
  if (header.valid()) {
    if (auto pages = header.pages(); pages && size < *pages * header.page_size() && !look_again(false))
      return settled(changed("it holds " + std::to_string(size) + " bytes, fewer than the " + std::to_string(*pages) +
                             " pages of " + std::to_string(header.page_size()) + " bytes its header counts"));
  }
  if (!b) return settled(Verdict());
  // Only a checkpoint writes into the file: a change that none explains was made by another.
  // (Another program's transactions may have been written in by a checkpoint that the log's
  // starting over since hides: its commits explain the change.)
  auto checkpointed = [&](const std::optional<LogListing>& now) {
    return !now || !b->listing || now->checkpointed_since(*b->listing);
  };
  if (written || checkpointed(listed_before) || checkpointed(listed_after)) return settled(Verdict());
  std::string what;
  if (size != b->size)
    what = "its size changed from " + std::to_string(b->size) + " to " + std::to_string(size) + " bytes";
  else if (!(header == b->header))
    what = "its header changed";
  else if (!same_time(st.st_mtim, b->mtime))
    what = "it was written";
  if (what.empty()) return settled(Verdict());
  what += " while nothing was written into it";
  // A checkpoint of another process's writes into the file before it says so.
  if (look_again(true)) return Verdict();
  // What SQLite's own check finds of the file as it is now, for the operator.
  auto found = quick_check(c);
  if (found && *found) what += ", and SQLite's quick check finds: " + **found;
  return settled(changed(what));
}

DbResult<DbFileWatch::Findings> DbFileWatch::classify(Connection& c, const Known& k) {
  Findings f;
  f.lock_lost = owner_ && lock_ && !lock_->intact();
  auto side = [&](const std::string& name, const std::optional<FileId>& id, const char* suffix,
                  std::optional<FileId>* seen) -> Result<Holds, int> {
    auto at = identity_of(name);
    if (!at) return at.error();
    if (!*at) return Holds::Nothing;
    *seen = **at;
    if (id ? **at == *id : open_in_this_process(**at)) return Holds::Own;
    return companion_holds(name, suffix);
  };
  auto log = side(k.log_name, k.log, kLogSuffix, &f.log_seen);
  if (!log) return DbError{k.log_name + ": " + os_error_text(log.error()), 0};
  f.log = *log;
  auto index = side(k.index_name, k.index, kIndexSuffix, &f.index_seen);
  if (!index) return DbError{k.index_name + ": " + os_error_text(index.error()), 0};
  f.index = *index;
  const std::string journal = path_ + kJournalSuffix;
  auto journal_holds = companion_holds(journal, kJournalSuffix);
  if (!journal_holds) return DbError{journal + ": " + os_error_text(journal_holds.error()), 0};
  f.journal = *journal_holds;

  auto moved = c.file_moved();
  if (!moved) return std::move(moved).error();
  if (!*moved) {
    // The path leads to the connection's file; through a link it is another file all the same.
    struct stat st {};
    f.db = ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Holds::Own : Holds::Other;
  } else {
    std::vector<FileId> own;
    for (const auto& id : {k.log, k.index})
      if (id) own.push_back(*id);
    auto holds = path_holds(path_, &f.db_seen, own);
    if (!holds) return DbError{holds.error(), 0};
    f.db = *holds;
  }
  if (f.db != Holds::Own) return f;

  auto judged = judge_database(c, k);
  if (!judged) return std::move(judged).error();
  f.changed = std::move(*judged);
  // A log shorter than its index lists, without its header, or with a hole below what the index
  // lists, was cut under the store. The index is read on both sides of the size: another
  // connection (a second store, an operator's truncating checkpoint) may start the log over or
  // empty it in between, and then the two do not belong together.
  if (f.log == Holds::Own && k.log) {
    const auto listed = read_log_listing(c);
    const auto size = size_of(k.log_name);
    const bool shorter = listed && size && *size < listed->bytes && read_log_listing(c) == listed;
    f.log_cut = shorter || !log_is_whole(k.log_name, *k.log, listed ? listed->bytes : 0);
  }
  return f;
}

DbResult<FileCheck> DbFileWatch::act(Lease lease, const Known& k, Findings f) {
  Connection& c = lease.conn();
  if (!owner_) return act_as_guest(std::move(lease), k, f);
  if (f.lock_lost) {
    auto again = lock_->take_again();
    if (!again) return DbError{again.error(), 0};
    if (!*again)
      return stop(c, found(FileState::LockLost, lock_->path(), {}, StoreLock::held_elsewhere(path_)));
  }
  if (f.db == Holds::Other) return refuse_for_other_file(c, path_);
  if (f.db == Holds::Own) {
    if (f.changed) return stop_for_change(c, k, *f.changed);
    if (f.journal == Holds::Other) return refuse_for_other_file(c, path_ + kJournalSuffix);
    if (f.log_cut) return stop(c, found(FileState::LogCutShort, k.log_name));
  }
  // Another file at the log's or the index's name that holds nothing (what another program's
  // look leaves after a removal) is as good as none. Beside an empty file, what is not the
  // connection's is the empty file's own and holds nothing as well (path_holds has looked): it
  // goes with the file.
  for (auto [name, held] : {std::pair{&k.log_name, &f.log}, std::pair{&k.index_name, &f.index}}) {
    if (*held != Holds::Other) continue;
    if (f.db == Holds::Empty) *held = Holds::Empty;
    else return refuse_for_other_file(c, *name);
  }
  if (f.db != Holds::Own) return restore(std::move(lease), k, std::move(f));
  return put_back_companions(std::move(lease), k, f, FileCheck{});
}

DbResult<FileCheck> DbFileWatch::act_as_guest(Lease lease, const Known& k, const Findings& f) {
  Connection& c = lease.conn();
  // What a guest may find and still go on with: every name in place. The files are the owner's
  // to deal with.
  if (f.db == Holds::Own) {
    if (f.changed) return stop(c, found(FileState::Changed, path_, {}, f.changed->seen));
    if (f.log_cut) return stop(c, found(FileState::LogCutShort, k.log_name));
  }
  const std::string* amiss = nullptr;
  if (f.db != Holds::Own) amiss = &path_;
  else if (f.log != Holds::Own && (k.log || f.log != Holds::Nothing)) amiss = &k.log_name;
  else if (f.index != Holds::Own && (k.index || f.index != Holds::Nothing)) amiss = &k.index_name;
  const std::string journal = path_ + kJournalSuffix;
  if (!amiss && f.journal == Holds::Other) amiss = &journal;
  if (amiss)
    return stop(c, found(FileState::NotOwner, *amiss, {}, StoreLock::held_elsewhere(path_)));
  note_opened(learn(c), c);
  return FileCheck{};
}

DbResult<FileCheck> DbFileWatch::put_back_companions(Lease lease, const Known& k, const Findings& f, FileCheck done) {
  Connection& c = lease.conn();
  // A companion that was never there (nothing known, nothing at the name) is not missing.
  auto there = [&](Holds h, const std::optional<FileId>& id) { return h == Holds::Own || (h == Holds::Nothing && !id); };
  bool log_there = there(f.log, k.log), index_there = there(f.index, k.index);
  std::string put_back;  // the (first) name put back
  // From the hidden names, the very files go back, and every connection on them goes on.
  struct Side {
    bool* present;
    Holds holds;
    const std::optional<FileId>* id;
    const std::optional<FileId>* seen;
    const std::string* name;
    const std::string* held;
    const char* suffix;
  };
  for (Side s : {Side{&log_there, f.log, &k.log, &f.log_seen, &k.log_name, &held_.log, kLogSuffix},
                 Side{&index_there, f.index, &k.index, &f.index_seen, &k.index_name, &held_.index, kIndexSuffix}}) {
    // Only a file that lost its one name goes back: one moved to another name is left there.
    if (*s.present || !owner_ || !*s.id || !names(*s.held, *s.id) || links_of(*s.held) != 1) continue;
    // Into a free name the file goes back whoever has the database open: it is the very file
    // they have. A file at the name, even one that holds nothing yet, may be another process's,
    // made when it opened the database after the removal: not taken from under it while any
    // other process has the database open (the log is written into the database at every look
    // until it has closed it).
    if (s.holds != Holds::Nothing && open_elsewhere(k)) continue;
    auto put = publish(*s.held, *s.name, s.holds == Holds::Nothing ? std::nullopt : *s.seen, s.suffix, false);
    if (!put) return DbError{*s.name + ": " + os_error_text(put.error()), 0};
    if (*put == Published::Done) {
      *s.present = true;
      if (put_back.empty()) put_back = *s.name;
    }
  }
  if (!put_back.empty()) {
    (void)fs::fsync_dir(dir_of(path_));
    if (done.state == FileState::InPlace) done = found(FileState::LogRestored, put_back);
  }
  if (!log_there || !index_there) return renew_log(std::move(lease), !log_there ? k.log_name : k.index_name, k);
  // Everything is in place: what is known, the hidden names and the baseline are brought up to
  // date.
  note_opened(learn(c), c);
  {
    std::lock_guard lock(mu_);
    log_waiting_ = false;
  }
  return done;
}

bool DbFileWatch::open_elsewhere(const Known& k) {
  std::vector<FileId> files;
  for (const auto& id : {k.db, k.log, k.index})
    if (id) files.push_back(*id);
  for (const std::string* name : {&k.log_name, &k.index_name})
    if (auto at = identity_of(*name); at && *at) files.push_back(**at);
  for (const FileId& id : files)
    if (locked_by_another_process(id)) return true;
  return false;
}

DbResult<FileCheck> DbFileWatch::renew_log(Lease lease, const std::string& removed, const Known& k) {
  // Another process on the database goes on with the log and index it has open; fresh ones at
  // the names would leave the two not knowing of each other's writes. Until it closes them, what
  // is written is put into the database file at each look.
  const bool shared = open_elsewhere(k);
  // A log that no longer has its own name is not written into the database in place (unless it
  // is shared): a checkpoint cut short by a crash could not be made good without it, and a log
  // moved to another name is left as it is there. A copy takes the database's place instead.
  if (k.log && !names(k.log_name, k.log) && !shared) return renew_by_copy(std::move(lease), removed, k);
  auto written = lease->checkpoint_truncate();
  if (!written) return std::move(written).error();
  if (!*written)
    return DbError{removed + " was removed, and the log cannot be written into the database at " + path_ +
                       " while another connection reads it",
                   0};
  if (shared) {
    // The checkpoint wrote into the database: that is no change of another's.
    take_baseline(lease.conn(), k);
    std::lock_guard lock(mu_);
    if (std::exchange(log_waiting_, true)) return FileCheck{};
    FileCheck waiting = found(FileState::LogWaiting, removed);
    // Said so when it is only that it cannot be told.
    if (!lock_by_another_process(k.db.value_or(FileId{}), "/proc/locks", std::nullopt))
      waiting.seen = "whether another process has the database open cannot be told: /proc/locks cannot be read";
    return waiting;
  }
  // Everything is in the database file: the fresh connection starts a log and an index of its own.
  if (auto renewed = pool_.renew(std::move(lease)); !renewed) return std::move(renewed).error();
  {
    std::lock_guard lock(mu_);
    log_waiting_ = false;
  }
  return found(FileState::LogRenewed, removed);
}

DbResult<FileCheck> DbFileWatch::renew_by_copy(Lease lease, const std::string& removed, const Known& k) {
  Connection& c = lease.conn();
  const Mending mending(mending_);
  if (!k.db) return DbError{path_ + ": the database file of the connection is not known", 0};
  auto begun = begin_renewal(c, path_, *k.db, FileAccess{k.mode, k.uid, k.gid});
  if (!begun) return std::move(begun).error();
  const Renewal& renewal = *begun;
  auto give_up = [&] {
    (void)::unlink(renewal.copy.c_str());
    end_renewal(renewal);
  };
  // The connection's own index, and whatever holds nothing at the log's name, would pair with
  // the copy: they go first.
  remove_own_companions(k);
  for (const auto& [name, suffix] : {std::pair{k.log_name, kLogSuffix}, std::pair{k.index_name, kIndexSuffix}}) {
    auto gone = take_away(name, nothing_to_miss(suffix));
    if (!gone || !*gone) {
      give_up();
      if (!gone) return DbError{name + ": " + os_error_text(gone.error()), 0};
      return refuse_for_other_file(c, name);
    }
  }
  // The copy takes the place of the connection's own file, and of nothing else.
  const FileId own = *k.db;
  auto put = publish(renewal.copy, path_, k.db, [own](const std::string& back) { return names(back, own); }, true);
  if (!put || *put == Published::Taken) {
    give_up();
    if (!put) return DbError{path_ + ": " + os_error_text(put.error()), 0};
    return DbError{path_ + " changed while a copy was being put in its place; looked at again", 0};
  }
  (void)fs::fsync_dir(dir_of(path_));
  // The old file goes with its connection, as it is: nothing of it is wanted any more.
  (void)c.leave_files_at_close(true);
  let_go(held_.db, k.db);
  let_go(held_.log, k.log);
  let_go(held_.index, k.index);
  end_renewal(renewal);
  if (auto renewed = pool_.renew(std::move(lease)); !renewed) return std::move(renewed).error();
  {
    std::lock_guard lock(mu_);
    log_waiting_ = false;
  }
  return found(FileState::LogRenewed, removed);
}

// ---- putting the database back ----

DbResult<FileCheck> DbFileWatch::restore(Lease lease, const Known& k, Findings f) {
  const Mending mending(mending_);
  // The hidden name is the only other name of the file: the file itself goes back. A file that
  // lives on under another name (`mv state.db state.db.bak`) is left whole there, and a copy
  // takes the path.
  auto held_alone = [&](const std::string& held, const std::optional<FileId>& id) {
    return id && names(held, id) && links_of(held) == 1;
  };
  // The log too: a database put back without it, in place, would need the log written in where
  // a crash could cut it short.
  const bool log_back = !k.log || names(k.log_name, k.log) || held_alone(held_.log, k.log);
  if (owner_ && held_alone(held_.db, k.db) && log_back) return restore_from_held(std::move(lease), k, std::move(f));
  return restore_from_copy(std::move(lease), k, std::move(f));
}

DbResult<FileCheck> DbFileWatch::restore_from_held(Lease lease, const Known& k, Findings f) {
  Connection& c = lease.conn();
  const bool over_empty = f.db == Holds::Empty;
  // Beside an empty file, its companions go first, each only while it holds nothing and no other
  // process has it open; the connection's own stay.
  if (over_empty) {
    for (auto [side, suffix, own] : {std::tuple{k.log_name, kLogSuffix, k.log},
                                     std::tuple{k.index_name, kIndexSuffix, k.index},
                                     std::tuple{path_ + kJournalSuffix, kJournalSuffix, std::optional<FileId>()}}) {
      if (own && names(side, own)) continue;
      auto gone = take_away(side, nothing_to_miss(suffix));
      if (!gone) return DbError{side + ": " + os_error_text(gone.error()), 0};
      if (!*gone) return refuse_for_other_file(c, side);
    }
  }
  // The log and its index next: a database at its path is read with whatever log lies beside it.
  // One without a hidden name is written into the database first, and started anew afterwards
  // as a removed log is.
  std::string without_held;  // a companion removed that has no hidden name
  for (auto [name, id, held, suffix] : {std::tuple{&k.log_name, &k.log, &held_.log, kLogSuffix},
                                        std::tuple{&k.index_name, &k.index, &held_.index, kIndexSuffix}}) {
    if (!*id || names(*name, *id)) continue;
    if (!names(*held, *id)) {
      if (without_held.empty()) (void)c.checkpoint_truncate();
      if (without_held.empty()) without_held = *name;
      continue;
    }
    auto put = publish(*held, *name, std::nullopt, suffix, false);
    if (!put) return DbError{*name + ": " + os_error_text(put.error()), 0};
    if (*put == Published::Taken) return refuse_for_other_file(c, *name);
  }
  for (int tries = 0;; ++tries) {
    auto put = publish(held_.db, path_, f.db == Holds::Empty ? f.db_seen : std::nullopt, nullptr, false);
    if (!put) return DbError{path_ + ": " + os_error_text(put.error()), 0};
    if (*put == Published::Done) break;
    // Taken meanwhile: by an empty file (another program's look), which the database replaces
    // as well, or by another file.
    auto holds = path_holds(path_, &f.db_seen, {});
    if (!holds) return DbError{holds.error(), 0};
    if (*holds != Holds::Empty || tries > 2) return refuse_for_other_file(c, path_);
    f.db = Holds::Empty;
  }
  (void)fs::fsync_dir(dir_of(path_));
  const FileCheck done = restored(path_, held_.db, over_empty, true);
  // A log or index that went without a hidden name is started anew, as a removed one is (the
  // log is in the database already).
  if (!without_held.empty()) {
    auto renewed = renew_log(std::move(lease), without_held, k);
    if (!renewed) return std::move(renewed).error();
    return done;
  }
  note_opened(learn(c), c);
  return done;
}

DbResult<FileCheck> DbFileWatch::restore_from_copy(Lease lease, const Known& k, Findings f) {
  Connection& c = lease.conn();
  // The file may live on under another name (`mv state.db state.db.bak`): whole, not without
  // what the log held, when the log and the file still pair by their hidden names, so that a
  // crash in the middle is made good at the next start. Nothing else is written.
  if (names(held_.db, k.db) && names(held_.log, k.log)) (void)c.checkpoint_truncate();
  std::optional<FileAccess> access;
  if (k.db) access = FileAccess{k.mode, k.uid, k.gid};
  auto copied = write_copy(c, path_, CopyKind::Restore, access);
  if (!copied) {
    set_trouble(FileTrouble{"the database at " + path_ + " was removed and cannot be put back: " +
                                copied.error().message,
                            for_want_of_room(copied.error())});
    return std::move(copied).error();
  }
  set_trouble(std::nullopt);
  const std::string& copy = *copied;
  // Left beside the copy, they would be read as its own.
  remove_own_companions(k);
  for (int tries = 0;; ++tries) {
    if (f.db == Holds::Empty) {
      // The empty file's companions go with it, each only while it holds nothing.
      for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) {
        auto gone = take_away(path_ + suffix, nothing_to_miss(suffix));
        if (!gone) {
          (void)::unlink(copy.c_str());
          return DbError{path_ + suffix + ": " + os_error_text(gone.error()), 0};
        }
        if (!*gone) return refuse_for_other_file(c, path_ + suffix, copy);
      }
    }
    auto put = publish(copy, path_, f.db == Holds::Empty ? f.db_seen : std::nullopt, nullptr, true);
    if (!put) {
      (void)::unlink(copy.c_str());
      return DbError{path_ + ": " + os_error_text(put.error()), 0};
    }
    if (*put == Published::Done) break;
    auto holds = path_holds(path_, &f.db_seen, {});
    if (!holds) {
      (void)::unlink(copy.c_str());
      return DbError{holds.error(), 0};
    }
    if (*holds != Holds::Empty || tries > 2) return refuse_for_other_file(c, path_, copy);
    f.db = Holds::Empty;
  }
  // The copy has the path whatever becomes of this: only how it would fare in a crash is at
  // stake, and the store must move over to it all the same. The hidden names of the old files
  // hold nothing the copy lacks.
  (void)fs::fsync_dir(dir_of(path_));
  let_go(held_.db, k.db);
  let_go(held_.log, k.log);
  let_go(held_.index, k.index);
  // The old connection closes without touching the names (its file has moved: SQLite leaves
  // them alone, and the keeper makes sure). A fresh one that cannot be opened is left to the
  // next caller; the database is at its path either way.
  (void)pool_.renew(std::move(lease));
  return restored(path_, {}, f.db == Holds::Empty, false);
}

DbResult<FileCheck> DbFileWatch::restore_closed() {
  std::optional<FileId> db;
  {
    std::lock_guard lock(mu_);
    db = last_db_;
  }
  const bool in_held = owner_ && db && names(held_.db, db);
  if (::access(path_.c_str(), F_OK) == 0) {
    // A file at the path: the store's own, or, while its file is held under the hidden name,
    // another one, which is judged without being opened.
    if (!in_held || names(path_, db)) return FileCheck{};
    std::optional<FileId> seen;
    auto holds = path_holds(path_, &seen, {});
    if (!holds) return DbError{holds.error(), 0};
    if (*holds == Holds::Other) {
      // The database is whole under its hidden name (its last connection closed): it becomes a
      // kept copy beside the other file.
      const Mending mending(mending_);
      auto kept = keep_held(held_.db, path_);
      if (!kept) return std::move(kept).error();
      pool_.refuse(DbError{"the database at " + path_ + " was replaced by another file", 0});
      std::lock_guard lock(mu_);
      final_ = found(FileState::Replaced, path_, *kept);
      return *final_;
    }
    const Mending mending(mending_);
    auto put = publish(held_.db, path_, seen, nullptr, false);
    if (!put) return DbError{path_ + ": " + os_error_text(put.error()), 0};
    if (*put == Published::Taken) return DbError{path_ + " was taken while the database was being put back", 0};
    (void)fs::fsync_dir(dir_of(path_));
    return restored(path_, held_.db, true, true);
  }
  if (errno != ENOENT) return DbError{path_ + ": " + os_error_text(errno), 0};
  if (!owner_) {
    pool_.refuse(DbError{"the database at " + path_ + " was removed", 0});
    std::lock_guard lock(mu_);
    if (!final_) final_ = found(FileState::NotOwner, path_, {}, StoreLock::held_elsewhere(path_));
    return *final_;
  }
  if (!in_held || links_of(held_.db) != 1) return found(FileState::Gone, path_);
  const Mending mending(mending_);
  auto put = publish(held_.db, path_, std::nullopt, nullptr, false);
  if (!put) return DbError{path_ + ": " + os_error_text(put.error()), 0};
  if (*put == Published::Taken) return FileCheck{};  // the next look judges what took the path
  (void)fs::fsync_dir(dir_of(path_));
  return restored(path_, held_.db, false, true);
}

// ---- stopping ----

FileCheck DbFileWatch::stop(Connection& c, FileCheck why) {
  // What the log lacks reads as zeros, and a changed file is not the one the log belongs to:
  // nothing of the log may reach the database file, which keeps what was last written into it.
  // The log stays beside it.
  pool_.refuse(DbError{why.seen.empty() ? why.path + " can no longer be trusted beside the database at " + path_
                                        : "the database at " + path_ + ": " + why.seen,
                       0});
  (void)c.leave_files_at_close(true);
  std::lock_guard lock(mu_);
  if (!final_) final_ = std::move(why);
  return *final_;
}

FileCheck DbFileWatch::stop_for_change(Connection& c, const Known& k, const Change& change) {
  FileCheck why = found(FileState::Changed, path_, {}, change.seen);
  if (!change.another_database) return stop(c, std::move(why));
  // The log belongs to the file as it was; played over another database (a backup copied over
  // the file) it would damage that. It is set aside where nothing pairs it with the file. Its
  // hidden names go first: a crash after that leaves it at its name, as a crash before the look
  // would, and never brings it back from them.
  pool_.refuse(DbError{"the database at " + path_ + ": " + change.seen, 0});
  (void)c.leave_files_at_close(true);
  let_go(held_.index, k.index);
  let_go(held_.log, k.log);
  if (k.log) {
    const FileId log = *k.log;
    const std::string aside = fs::join(dir_of(k.log_name), fs::file_name(k.log_name).value_or("state.db-wal") + "." +
                                                                Uuid::new_v4().to_string() + ".kept");
    auto moved = take_away(k.log_name, [&](const std::string& taken) {
      return names(taken, log) && fs::rename_noreplace(AT_FDCWD, taken.c_str(), AT_FDCWD, aside.c_str()) == 0;
    });
    if (moved && *moved && names(aside, log)) why.copy = aside;
  }
  Known index_only;
  index_only.index = k.index;
  index_only.index_name = k.index_name;
  remove_own_companions(index_only);
  (void)fs::fsync_dir(dir_of(path_));
  return stop(c, std::move(why));
}

DbResult<FileCheck> DbFileWatch::refuse_for_other_file(Connection& c, const std::string& taken,
                                                       std::optional<std::string> copy) {
  const Mending mending(mending_);
  const Known k = known();
  // Nothing more is written, and the connection will close without writing or removing
  // anything; its own log and index go at once, before anything that may fail or be cut short
  // by a crash, so that whatever opens the names next never pairs them with the other file. The
  // connection reads them through its open descriptors all the same.
  pool_.refuse(DbError{taken == path_ ? "the database at " + path_ + " was replaced by another file"
                                      : taken + " beside the database at " + path_ + " was replaced by another file",
                       0});
  (void)c.leave_files_at_close(true);
  // The connection's file, at the path or under another name now: whole, not without what the
  // log held. Nobody else's file is written.
  (void)c.checkpoint_truncate();
  remove_own_companions(k);
  {
    std::lock_guard lock(mu_);
    keeping_ = taken;
  }
  if (copy) {
    auto kept = rename_to_kept(*copy, path_);
    if (!kept) return std::move(kept).error();
    return kept_in(*kept);
  }
  return write_kept_copy(c);
}

DbResult<FileCheck> DbFileWatch::kept_in(const std::string& kept) {
  // The copy holds everything, and the store writes nothing more: the hidden names would only
  // make the next start keep it once more.
  const Known k = known();
  let_go(held_.index, k.index);
  let_go(held_.log, k.log);
  let_go(held_.db, k.db);
  std::lock_guard lock(mu_);
  final_ = found(FileState::Replaced, keeping_.value_or(path_), kept);
  keeping_.reset();
  return *final_;
}

DbResult<FileCheck> DbFileWatch::write_kept_copy(Connection& c) {
  const Mending mending(mending_);
  const Known k = known();
  std::optional<FileAccess> access;
  if (k.db) access = FileAccess{k.mode, k.uid, k.gid};
  auto kept = write_copy(c, path_, CopyKind::Kept, access);
  if (!kept) return std::move(kept).error();
  return kept_in(*kept);
}

void DbFileWatch::remove_own_companions(const Known& k) {
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    if (!*id) continue;
    const FileId own = **id;
    (void)take_away(*name, [own](const std::string& taken) { return names(taken, own); });
  }
}

}  // namespace fw::outbox
