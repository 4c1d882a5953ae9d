#include "outbox/db_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/fs.hpp"

namespace fw::outbox {

namespace {

// The identity of the file `path` leads to, following a symbolic link as SQLite does when it
// opens a database.
std::optional<FileId> followed_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether `name` leads to the file `id`.
bool names(const std::string& name, const std::optional<FileId>& id) {
  auto at = identity_of(name);
  return id && at && *at && **at == *id;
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
  if (const auto at = followed_identity(path_)) {
    auto moved = c.file_moved();
    // Only while the path still leads to the connection's file is what it leads to known.
    if (moved && !*moved && followed_identity(path_) == at) k.db = at;
  }
  for (auto [side, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    auto at = identity_of(*side);
    if (at && *at && open_in_this_process(**at)) *id = **at;
  }
  return k;
}

void DbFileWatch::opened(Connection& c) {
  Known k = learn(c);
  std::lock_guard lock(mu_);
  known_ = std::move(k);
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

bool DbFileWatch::looks_in_place() const {
  Known k;
  {
    std::lock_guard lock(mu_);
    k = known_;
  }
  // Without a connection there is nothing to lose, and the next caller's opening says whether
  // the file is there.
  if (!k.open) return ::access(path_.c_str(), F_OK) == 0;
  if (!k.db || followed_identity(path_) != k.db) return false;
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}}) {
    auto at = identity_of(*name);
    if (!at || *at != *id) return false;
  }
  // A database in write-ahead mode has no rollback journal; one beside it would be played back
  // into it by the next connection.
  auto journal = identity_of(path_ + kJournalSuffix);
  return journal && !*journal;
}

bool DbFileWatch::quiet() const {
  {
    std::lock_guard lock(mu_);
    if (replaced_ || pending_) return false;
  }
  return looks_in_place();
}

DbResult<FileCheck> DbFileWatch::check() {
  {
    std::lock_guard lock(mu_);
    if (replaced_) return *replaced_;
  }
  FileCheck result;
  if (!looks_in_place()) {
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
  Known k;
  {
    std::lock_guard lock(mu_);
    k = known_;
  }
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
  if (*moved) {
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
  }
  // Beside an empty file, what is not the connection's is the empty file's own, and holds
  // nothing (path_holds has looked): it goes with the file.
  if (db != Holds::Empty) {
    if (*log == Holds::Other) return keep(c, k.log_name);
    if (*index == Holds::Other) return keep(c, k.index_name);
  }
  if (db == Holds::Own) {
    // A companion that was never there (nothing known, nothing at the name) is not missing.
    const bool log_there = *log == Holds::Own || (*log == Holds::Nothing && !k.log);
    const bool index_there = *index == Holds::Own || (*index == Holds::Nothing && !k.index);
    if (log_there && index_there) {
      Known now = learn(c);
      std::lock_guard lock(mu_);
      known_ = std::move(now);
      return FileCheck{};
    }
    return renew_log(std::move(lease), log_there ? k.index_name : k.log_name, k);
  }
  return restore(std::move(lease), db, seen);
}

DbResult<FileCheck> DbFileWatch::renew_log(Lease lease, const std::string& removed, const Known& k) {
  auto written = lease->checkpoint_truncate();
  if (!written) return std::move(written).error();
  if (!*written)
    return DbError{removed + " was removed, and the log cannot be written into the database at " + path_ +
                       " while another connection reads it",
                   0};
  // Another process on the database goes on with the log and index it has open; fresh ones at
  // the names would leave the two not knowing of each other's writes. Until it closes, what is
  // written is put into the database file at each look.
  for (const auto& id : {k.db, k.index})
    if (id && locked_by_another_process(*id))
      return DbError{removed + " was removed while another process has the database at " + path_ +
                         " open; its log is written into the database at each look until that process closes it",
                     0};
  // Everything is in the database file: the fresh connection starts a log and an index of its own.
  if (auto renewed = pool_.renew(std::move(lease)); !renewed) return std::move(renewed).error();
  return FileCheck{FileState::LogRenewed, removed, {}, false};
}

DbResult<FileCheck> DbFileWatch::restore(Lease lease, Holds db, const std::optional<FileId>& empty_file) {
  Connection& c = lease.conn();
  Known k;
  {
    std::lock_guard lock(mu_);
    k = known_;
  }
  auto copied = write_copy(c, path_, CopyKind::Restore);
  if (!copied) return std::move(copied).error();
  const std::string& copy = *copied;
  // Left beside the copy, they would be read as its own.
  remove_own_companions(k);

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
    if (err == EEXIST) return keep(c, path_, copy);
  }
  if (err != 0) {
    (void)::unlink(copy.c_str());
    return DbError{path_ + ": " + os_error_text(err), 0};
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
  Known k;
  {
    std::lock_guard lock(mu_);
    k = known_;
  }
  auto kept = copy ? keep_instead(*copy, path_) : write_copy(c, path_, CopyKind::Kept);
  if (!kept) return std::move(kept).error();
  // The connection is never used again; when it closes it must write nothing anywhere.
  (void)c.keep_files_at_close(true);
  remove_own_companions(k);
  pool_.refuse(DbError{taken == path_ ? "the database at " + path_ + " was replaced by another file"
                                      : taken + " beside the database at " + path_ + " was replaced by another file",
                       0});
  std::lock_guard lock(mu_);
  replaced_ = FileCheck{FileState::Replaced, taken, *kept, false};
  return *replaced_;
}

void DbFileWatch::remove_own_companions(const Known& k) const {
  for (auto [name, id] : {std::pair{&k.log_name, &k.log}, std::pair{&k.index_name, &k.index}})
    if (names(*name, *id)) (void)::unlink(name->c_str());
}

}  // namespace fw::outbox
