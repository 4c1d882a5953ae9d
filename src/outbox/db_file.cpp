#include "outbox/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fs.hpp"

namespace fw::outbox {

namespace {

// Whether `name` leads to the file `id`.
bool names(const std::string& name, const std::optional<FileId>& id) {
  auto at = identity_of(name);
  return id && at && *at && **at == *id;
}

// The size of the file `name` leads to (without following a link); nullopt when there is none.
std::optional<uint64_t> size_of(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

DbFileWatch::DbFileWatch(Pool& pool, Settled settled) : pool_(pool), path_(pool.settings().path) {
  if (!settled.taken.empty()) pending_ = FileCheck{FileState::TakenAtStart, path_, settled.taken};
  pool_.set_hooks({[this](Connection& c) { opened(c); }, [this](Connection& c) { closing(c); }});
  if (auto lease = pool_.acquire()) {
    Known k = learn(lease->conn());
    std::lock_guard lock(mu_);
    known_ = std::move(k);
  }
}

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
    const FileId at{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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

void DbFileWatch::opened(Connection& c) {
  Known k = learn(c);
  const auto size = size_of(k.log_name);
  std::lock_guard lock(mu_);
  known_ = std::move(k);
  log_size_ = size.value_or(0);
}

void DbFileWatch::closing(Connection& c) {
  Known k;
  {
    std::lock_guard lock(mu_);
    k = std::exchange(known_, Known{});
  }
  // SQLite removes the log and the index by name when it closes the last connection on a
  // database: unless both names still lead to this connection's own files, it must not.
  if (!names(k.log_name, k.log) || !names(k.index_name, k.index)) (void)c.keep_files_at_close(false);
}

bool DbFileWatch::quiet() const {
  {
    std::lock_guard lock(mu_);
    if (final_ || keeping_ || pending_ || log_waiting_) return false;
  }
  return looks_in_place();
}

bool DbFileWatch::looks_in_place() const {
  const Known k = known();
  // Without a connection there is nothing to lose, and the next caller's opening says whether
  // the file is there.
  if (!k.open) return ::access(path_.c_str(), F_OK) == 0;
  struct stat st {};
  if (!k.db || ::lstat(path_.c_str(), &st) != 0 ||
      !(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == *k.db))
    return false;
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    auto at = identity_of(*name);
    if (!at || *at != *id) return false;
  }
  // A database in write-ahead mode has no rollback journal; one beside it would be played back
  // into it by the next connection.
  auto journal = identity_of(path_ + kJournalSuffix);
  if (!journal || *journal) return false;
  // The log only grows, but when a checkpoint has let SQLite start it anew: a smaller one is
  // looked at closer (it may have been cut under the store).
  const uint64_t size = size_of(k.log_name).value_or(0);
  if (k.log && !log_starts_well(k.log_name, *k.log)) return false;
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
    return keep_copy(lease->conn());
  }
  if (!looks_in_place()) {
    const Known k = known();
    if (!k.open && ::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return FileCheck{FileState::Gone, path_, {}, false};
    auto lease = pool_.acquire();
    if (!lease) return std::move(lease).error();
    auto mended = look_and_mend(std::move(*lease));
    if (!mended) return mended;
    result = std::move(*mended);
  }
  std::lock_guard lock(mu_);
  if (result.state == FileState::InPlace && pending_) result = *std::exchange(pending_, std::nullopt);
  return result;
}

DbResult<FileCheck> DbFileWatch::look_and_mend(Lease lease) {
  Connection& c = lease.conn();
  const Known k = known();
  auto side = [&](const std::string& name, const std::optional<FileId>& id) -> Result<Holds, int> {
    auto at = identity_of(name);
    if (!at) return at.error();
    if (!*at) return Holds::Nothing;
    if (id ? **at == *id : open_in_this_process(**at)) return Holds::Own;
    return Holds::Other;
  };
  auto log = side(k.log_name, k.log);
  if (!log) return DbError{k.log_name + ": " + os_error_text(log.error()), 0};
  auto index = side(k.index_name, k.index);
  if (!index) return DbError{k.index_name + ": " + os_error_text(index.error()), 0};

  auto moved = c.file_moved();
  if (!moved) return std::move(moved).error();
  Holds db = Holds::Own;
  std::optional<FileId> seen;
  if (!*moved) {
    // The path leads to the connection's file; through a link it is another file all the same.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) db = Holds::Other;
  } else {
    std::vector<FileId> own;
    for (const auto& id : {k.log, k.index})
      if (id) own.push_back(*id);
    auto holds = path_holds(path_, &seen, own);
    if (!holds) return DbError{holds.error(), 0};
    db = *holds == PathHolds::Nothing ? Holds::Nothing : *holds == PathHolds::Empty ? Holds::Empty : Holds::Other;
  }
  if (db == Holds::Other) return keep(c, path_);

  if (db == Holds::Own) {
    const std::string journal = path_ + kJournalSuffix;
    auto nothing = companion_holds_nothing(journal, kJournalSuffix);
    if (!nothing) return DbError{journal + ": " + os_error_text(nothing.error()), 0};
    if (!*nothing) return keep(c, journal);
    // A log shorter than its index lists, or whose header is gone, was cut under the store. The
    // index is read on both sides of the size: another connection (a second store, an
    // operator's truncating checkpoint) may start the log over or empty it in between, and then
    // the two do not belong together.
    if (*log == Holds::Own) {
      const auto listed = c.log_listing();
      const auto size = size_of(k.log_name);
      const bool shorter = listed && size && *size < listed->bytes && c.log_listing() == listed;
      if (shorter || (k.log && !log_starts_well(k.log_name, *k.log))) return stop_cut_short(c, k);
    }
  }
  // Another file at the log's or the index's name that is one of SQLite's own and holds nothing
  // (what another program's look leaves after a removal) is as good as none. Beside an empty
  // file, what is not the connection's is the empty file's own and holds nothing as well
  // (path_holds has looked): it goes with the file.
  for (auto [name, held, suffix] : {std::tuple{&k.log_name, &*log, kLogSuffix},
                                    std::tuple{&k.index_name, &*index, kIndexSuffix}}) {
    if (*held != Holds::Other) continue;
    if (db == Holds::Empty) {
      *held = Holds::Nothing;
      continue;
    }
    auto nothing = companion_holds_nothing(*name, suffix);
    if (!nothing) return DbError{*name + ": " + os_error_text(nothing.error()), 0};
    if (!*nothing) return keep(c, *name);
    *held = Holds::Empty;
  }

  if (db == Holds::Own) {
    // A companion that was never there (nothing known, nothing at the name) is not missing.
    const bool log_there = *log == Holds::Own || (*log == Holds::Nothing && !k.log);
    const bool index_there = *index == Holds::Own || (*index == Holds::Nothing && !k.index);
    if (log_there && index_there) {
      Known now = learn(c);
      const auto size = size_of(now.log_name);
      std::lock_guard lock(mu_);
      known_ = std::move(now);
      log_size_ = size.value_or(0);
      log_waiting_ = false;
      return FileCheck{};
    }
    return renew_log(std::move(lease), log_there ? k.index_name : k.log_name, k);
  }
  return restore(std::move(lease), db, seen);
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
  auto written = lease->checkpoint_truncate();
  if (!written) return std::move(written).error();
  if (!*written)
    return DbError{removed + " was removed, and the log cannot be written into the database at " + path_ +
                       " while another connection reads it",
                   0};
  // Another process on the database goes on with the log and index it has open; fresh ones at
  // the names would leave the two not knowing of each other's writes. Until it closes them, what
  // is written is put into the database file at each look.
  if (open_elsewhere(k)) {
    std::lock_guard lock(mu_);
    if (std::exchange(log_waiting_, true)) return FileCheck{};
    return FileCheck{FileState::LogWaiting, removed, {}, false};
  }
  // Everything is in the database file: the fresh connection starts a log and an index of its own.
  if (auto renewed = pool_.renew(std::move(lease)); !renewed) return std::move(renewed).error();
  {
    std::lock_guard lock(mu_);
    log_waiting_ = false;
  }
  return FileCheck{FileState::LogRenewed, removed, {}, false};
}

DbResult<FileCheck> DbFileWatch::restore(Lease lease, Holds db, std::optional<FileId> empty_file) {
  Connection& c = lease.conn();
  const Known k = known();
  // The file may live on under another name (`mv state.db state.db.bak`): whole, not without
  // what the log held. A file that is gone gets it all the same; nothing else is written.
  (void)c.checkpoint_truncate();
  auto copied = write_copy(c, path_, CopyKind::Restore);
  if (!copied) return std::move(copied).error();
  const std::string& copy = *copied;
  // The file's access as it was, not the process's defaults.
  if (k.db) {
    (void)::chmod(copy.c_str(), k.mode);
    if (::geteuid() == 0) (void)::chown(copy.c_str(), k.uid, k.gid);
  }
  // Left beside the copy, they would be read as its own.
  remove_own_companions(k);

  for (;;) {
    int err = 0;
    if (db == Holds::Empty) {
      // Only while the path still holds the same empty file does the copy replace it, with the
      // companions that went with it.
      std::optional<FileId> now;
      auto holds = path_holds(path_, &now);
      if (!holds || *holds != PathHolds::Empty || now != empty_file) return keep(c, path_, copy);
      for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) (void)::unlink((path_ + suffix).c_str());
      if (::rename(copy.c_str(), path_.c_str()) != 0) err = errno;
    } else {
      err = fs::rename_noreplace(AT_FDCWD, copy.c_str(), AT_FDCWD, path_.c_str());
      if (err == EEXIST) {
        // Taken meanwhile: by an empty file (another program's look), which the copy replaces
        // as well, or by another file.
        std::optional<FileId> now;
        auto holds = path_holds(path_, &now);
        if (!holds || *holds != PathHolds::Empty) return keep(c, path_, copy);
        db = Holds::Empty;
        empty_file = now;
        continue;
      }
    }
    if (err != 0) {
      (void)::unlink(copy.c_str());
      return DbError{path_ + ": " + os_error_text(err), 0};
    }
    break;
  }
  // The copy has the path whatever becomes of this: only how it would fare in a crash is at
  // stake, and the store must move over to it all the same.
  (void)fs::fsync_dir(dir_of(path_));
  // The old connection closes without touching the names (its file has moved: SQLite leaves
  // them alone, and the hook makes sure). A fresh one that cannot be opened is left to the
  // next caller; the database is at its path either way.
  (void)pool_.renew(std::move(lease));
  return FileCheck{FileState::Restored, path_, {}, db == Holds::Empty};
}

DbResult<FileCheck> DbFileWatch::keep(Connection& c, const std::string& taken, std::optional<std::string> copy) {
  const Known k = known();
  // Nothing more is written, and the connection will close without writing or removing
  // anything; its own log and index go at once, before anything that may fail or be cut short
  // by a crash, so that whatever opens the names next never pairs them with the other file. The
  // connection reads them through its open descriptors all the same.
  pool_.refuse(DbError{taken == path_ ? "the database at " + path_ + " was replaced by another file"
                                      : taken + " beside the database at " + path_ + " was replaced by another file",
                       0});
  (void)c.keep_files_at_close(true);
  // The connection's file, at the path or under another name now: whole, not without what the
  // log held. Nobody else's file is written.
  (void)c.checkpoint_truncate();
  remove_own_companions(k);
  {
    std::lock_guard lock(mu_);
    keeping_ = taken;
  }
  if (copy) {
    auto kept = keep_instead(*copy, path_);
    if (!kept) return std::move(kept).error();
    std::lock_guard lock(mu_);
    final_ = FileCheck{FileState::Replaced, taken, *kept, false};
    keeping_.reset();
    return *final_;
  }
  return keep_copy(c);
}

DbResult<FileCheck> DbFileWatch::keep_copy(Connection& c) {
  auto kept = write_copy(c, path_, CopyKind::Kept);
  if (!kept) return std::move(kept).error();
  std::lock_guard lock(mu_);
  final_ = FileCheck{FileState::Replaced, keeping_.value_or(path_), *kept, false};
  keeping_.reset();
  return *final_;
}

DbResult<FileCheck> DbFileWatch::stop_cut_short(Connection& c, const Known& k) {
  // What the log lacks reads as zeros: nothing of it may reach the database file, which keeps
  // what was last written into it. A copy would hold the zeros too.
  pool_.refuse(DbError{k.log_name + " was cut short under the database at " + path_, 0});
  (void)c.keep_files_at_close(true);
  std::lock_guard lock(mu_);
  final_ = FileCheck{FileState::LogCutShort, k.log_name, {}, false};
  return *final_;
}

void DbFileWatch::remove_own_companions(const Known& k) {
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}})
    if (names(*name, *id)) (void)::unlink(name->c_str());
}

}  // namespace fw::outbox
