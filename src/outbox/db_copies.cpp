#include "outbox/db_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/fs.hpp"
#include "common/uuid.hpp"
#include "outbox/migrations.hpp"
#include "outbox/wal_index.hpp"

namespace fw::outbox {

namespace {

DbError io_error(const std::string& what, int err) { return DbError{what + ": " + os_error_text(err), 0}; }

// Copies the database as `c` sees it to the new file `dest` with VACUUM INTO, gives it `access`
// and syncs it; on an error nothing is left at `dest` or at its journal's name.
DbResult<void> vacuum_into(Connection& c, const std::string& dest, const std::optional<FileAccess>& access) {
  auto discard = [&] {
    (void)::unlink(dest.c_str());
    (void)::unlink((dest + kJournalSuffix).c_str());
  };
  auto vacuum = c.prepare("VACUUM INTO ?1");
  if (!vacuum) return std::move(vacuum).error();
  vacuum->bind(1, dest);
  if (auto copied = vacuum->run(); !copied) {
    discard();
    return std::move(copied).error();
  }
  fs::UniqueFd f(::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.valid() && access) {
    (void)::fchmod(f.get(), access->mode);
    if (::geteuid() == 0) (void)::fchown(f.get(), access->uid, access->gid);
  }
  if (!f.valid() || ::fsync(f.get()) != 0) {
    DbError e = io_error(dest, errno);
    discard();
    return e;
  }
  return {};
}

// The final name of a copy of the database `name` in `dir`.
std::string copy_name(const std::string& dir, const std::string& name, CopyKind kind, const std::string& id) {
  switch (kind) {
    case CopyKind::Restore: return fs::join(dir, "." + name + "." + id + ".restore");
    case CopyKind::Renewal: return fs::join(dir, "." + name + "." + id + ".renew");
    case CopyKind::Kept: break;
  }
  return fs::join(dir, name + "." + id + ".kept");
}

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// When `entry` is `prefix` + a UUID + `suffix`, true.
bool copy_named(const std::string& entry, const std::string& prefix, const std::string& suffix) {
  if (entry.size() <= prefix.size() + suffix.size() || !starts_with(entry, prefix) || !ends_with(entry, suffix))
    return false;
  const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
  return static_cast<bool>(Uuid::parse(middle));
}

// The names of `copies`: the first few, and how many more there are.
std::string listed(const std::vector<std::string>& copies) {
  constexpr size_t kNamed = 3;
  std::string out;
  for (size_t i = 0; i < copies.size() && i < kNamed; ++i) out += (i ? ", " : "") + copies[i];
  if (copies.size() > kNamed) out += " and " + std::to_string(copies.size() - kNamed) + " more";
  return out;
}

// A connection of its own on the existing database `db`, which no connection of this process has
// open, read with the log beside it.
DbResult<std::unique_ptr<Connection>> open_alone(const std::string& db) {
  ConnectionSettings settings;
  settings.path = db;
  settings.create = false;
  settings.foreign_keys = false;
  settings.wal = false;  // its journal mode as it is
  return Connection::open(settings);
}

// Writes the log beside the database `db` (paired with it by name) into it, as its last
// connection closing does, and makes it one that needs no log beside it (a rollback journal's),
// as a copy is; the log and its index are gone afterwards.
DbResult<void> fold_log(const std::string& db) {
  auto c = open_alone(db);
  if (!c) return std::move(c).error();
  auto written = (*c)->checkpoint_truncate();
  if (!written) return std::move(written).error();
  if (!*written) return DbError{db + ": its log cannot be written into it while another connection reads it", 0};
  return (*c)->exec("PRAGMA journal_mode = DELETE");
}

// A complete copy of the database `db` (no connection of this process has it open) as read with
// the log beside it, if any, with its access: a Restore copy to be put at `path`, or a Kept one
// beside it. Neither `db` nor its log is written: the connection leaves them as it found them.
DbResult<std::string> copy_for_path(const std::string& db, const std::string& path, CopyKind kind) {
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) return io_error(db, errno);
  auto c = open_alone(db);
  if (!c) return std::move(c).error();
  if (auto left = (*c)->leave_files_at_close(true); !left) return left.error();
  return write_copy(**c, path, kind, FileAccess{st.st_mode & 07777, st.st_uid, st.st_gid});
}

// A spare name a repair cut short may leave (".{name}.{uuid}.publish" or ".taken"): removed when
// it names a file that has another name, or an empty one; anything else is left alone.
bool spare_name_removable(const std::string& at) {
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_nlink > 1 || st.st_size == 0);
}

// A renewal an earlier owner left, known by the superseded file's second name `superseded`:
// finished as far as it got (see begin_renewal and settle_copies).
DbResult<void> settle_renewal(const std::string& path, const std::string& superseded, const std::string& copy,
                              Settled& settled) {
  auto old = identity_of(superseded);
  if (!old || !*old) return {};
  const FileId file = **old;
  if (names(path, file)) {
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !names(copy, file)) {
      // The copy is complete (it has its name only once it is): it takes the path, and what lies
      // beside the superseded file there goes first, unless it holds something of another's.
      for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) {
        const std::string side = path + suffix;
        auto gone = take_away(side, [suffix](const std::string& taken) {
          auto holds = companion_holds(taken, suffix);
          return holds && *holds != Holds::Other;
        });
        if (!gone) return io_error(side, gone.error());
        if (!*gone)
          return DbError{side + " lies beside " + path + " and holds something; remove it and start again", 0};
      }
      auto put = publish(copy, path, file, [file](const std::string& back) { return names(back, file); }, true);
      if (!put) return io_error(path, put.error());
      if (*put == Published::Taken) return DbError{path + " was taken while a copy was being put there; start again", 0};
      if (auto synced = fs::fsync_dir(dir_of(path)); !synced)
        return DbError{dir_of(path) + ": " + synced.error().message(), 0};
      settled.taken = copy;
    } else {
      // No copy was made: the file stays what the path holds.
      if (::unlink(superseded.c_str()) != 0 && errno != ENOENT) return io_error(superseded, errno);
      settled.removed.push_back(superseded);
      return {};
    }
  } else if (names(copy, file)) {
    // The two had been exchanged: the copy's name holds the superseded file.
    if (::unlink(copy.c_str()) != 0 && errno != ENOENT) return io_error(copy, errno);
    settled.removed.push_back(copy);
  }
  const HeldNames held = held_names(path);
  if (names(held.db, file)) {
    for (const std::string* n : {&held.index, &held.log, &held.db}) let_go(*n);
  }
  if (::unlink(superseded.c_str()) != 0 && errno != ENOENT) return io_error(superseded, errno);
  settled.removed.push_back(superseded);
  return {};
}

// A synced copy of the log `log`, with its access, under a spare name beside `path` that a start
// removes as a copy cut short.
DbResult<std::string> copy_of_log(const std::string& log, const std::string& path) {
  fs::UniqueFd in(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return io_error(log, errno);
  if (!S_ISREG(st.st_mode)) return DbError{log + " is not a regular file", 0};
  const std::string copy = scratch_name(path, "partial");
  fs::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out.valid()) return io_error(copy, errno);
  auto fail = [&](int err) -> DbResult<std::string> {
    (void)::unlink(copy.c_str());
    return io_error(copy, err);
  };
  if (auto copied = fs::copy_all(in.get(), out.get()); !copied) return fail(copied.error());
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
  if (::geteuid() == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) return fail(errno);
  if (::fsync(out.get()) != 0) return fail(errno);
  return copy;
}

// Whether the time `a` is not after `b`.
bool not_after(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// Whether the log under the hidden name `held.log` is still to be played into the database
// `held.db`: its index says it holds frames not written in, and that index is the one every
// opener since used, at its name beside `path`. An index that lost that name (removed after the
// service ended) was not: whoever wrote the database after built an index of its own from the
// log, may have written the log in and changed the database since, and the log played again
// would undo that, or damage it.
bool log_still_to_play(const HeldNames& held, const std::string& path) {
  if (!log_holds_unwritten_frames(held.log, held.index)) return false;
  struct stat index {}, db {};
  if (::stat(held.index.c_str(), &index) != 0 || ::stat(held.db.c_str(), &db) != 0) return false;
  if (names(path + kIndexSuffix, FileId{static_cast<uint64_t>(index.st_dev), static_cast<uint64_t>(index.st_ino)}))
    return true;
  // The database last written no later than the index lost its name.
  return not_after(db.st_mtim, index.st_ctim);
}

// The hidden names an earlier owner left: put back at the path what has no other name, let go
// of what lives on elsewhere. `copies_left`: the complete copies of the database beside the path,
// such as one the owner wrote before it was killed.
DbResult<void> settle_held(const std::string& path, const std::vector<std::string>& copies_left, Settled& settled) {
  const HeldNames held = held_names(path);
  struct stat h {};
  if (::lstat(held.db.c_str(), &h) != 0 || !S_ISREG(h.st_mode)) {
    // Without the database, its log and index pair with nothing.
    let_go(held.log);
    let_go(held.index);
    return {};
  }
  const FileId hid{static_cast<uint64_t>(h.st_dev), static_cast<uint64_t>(h.st_ino)};
  auto let_go_all = [&] {
    for (const std::string* n : {&held.index, &held.log, &held.db}) let_go(*n);
  };
  // Whether the log is still to be played is told by the index as the owner left it: the check
  // below may rebuild it.
  const bool unwritten = log_still_to_play(held, path);
  // Only the service's own database is put back or written: anything else under the hidden name
  // is left as it is.
  if (auto ours = check_existing_database(ConnectionSettings{held.db}, embedded_migrations()); !ours) {
    settled.left_alone.push_back({held.db, "a hidden name of the service's, but not a database of the service's: " +
                                               ours.error().message});
    return {};
  }
  auto at = identity_of(path);
  if (!at) return io_error(path, at.error());
  const std::string log = path + kLogSuffix;

  // The log goes back beside its database where the name holds nothing of another's. False when
  // another log with content has the name.
  auto put_back_log = [&]() -> DbResult<bool> {
    auto hl = identity_of(held.log);
    if (!hl || !*hl) return true;
    auto there = identity_of(log);
    if (there && *there && **there == **hl) return true;
    auto holds = companion_holds(log, kLogSuffix);
    if (!holds) return io_error(log, holds.error());
    if (*holds == Holds::Other) return false;
    // A log that lives on under another name (moved away) is the operator's now: a copy of it
    // goes back, and their file is neither named nor written by the store again.
    std::string from = held.log;
    if (links_of(held.log) > 1) {
      auto copied = copy_of_log(held.log, path);
      if (!copied) return std::move(copied).error();
      from = *copied;
    }
    const bool own_copy = from != held.log;
    auto put = publish(from, log, *holds == Holds::Nothing ? std::nullopt : *there, kLogSuffix, own_copy);
    if (own_copy) (void)::unlink(from.c_str());
    if (!put) return io_error(log, put.error());
    return *put == Published::Done;
  };

  if (*at && **at == hid) {
    // The database is in place. Its log goes back only while the index it was used with says it
    // holds frames not written in: another program that had the database open since may have
    // written it in and changed the database after, and played again it would undo that. A log
    // of another's at the name is the one SQLite pairs the database with.
    if (unwritten) {
      auto put = put_back_log();
      if (!put) return std::move(put).error();
      if (!*put) settled.removed.push_back(held.log);
    }
    let_go_all();
    return {};
  }
  Holds holds = Holds::Nothing;
  std::optional<FileId> seen;
  if (*at) {
    auto judged = path_holds(path, &seen, {});
    if (!judged) return DbError{judged.error(), 0};
    holds = *judged;
  }
  if (h.st_nlink > 1) {
    // The file has another name: moved away after the service ended, it is the operator's now
    // and is not written. A copy of it, read with its log, takes a path that holds nothing
    // anyone could miss (below, as a copy a restore left); beside another's file, one is kept
    // when the log holds what the file lacks. The log is read only while its index says it holds
    // frames not written in: one already written in, played again over a file the operator may
    // have changed since, would undo that.
    if (!unwritten) {
      let_go(held.log);
      let_go(held.index);
    }
    // A copy the owner wrote for the path before it was killed holds all of it already.
    if (copies_left.empty() && (holds != Holds::Other || unwritten)) {
      auto copied = copy_for_path(held.db, path, holds == Holds::Other ? CopyKind::Kept : CopyKind::Restore);
      if (!copied) return std::move(copied).error();
    }
    let_go_all();
    settled.removed.push_back(held.db);
    return {};
  }
  if (holds == Holds::Other) {
    // An owner that found another's file at the path wrote its log into the database, kept a copy
    // of it beside the path and wrote nothing more; killed before it let go of the hidden names, it
    // left them to a file its copy holds whole.
    for (const std::string& copy : copies_left) {
      struct stat c {};
      if (!ends_with(copy, ".kept") || ::stat(copy.c_str(), &c) != 0) continue;
      const bool after = not_after(h.st_mtim, c.st_mtim);
      struct stat log {};
      const bool log_empty = ::stat(held.log.c_str(), &log) != 0 || log.st_size == 0;
      if (after && log_empty) {
        let_go_all();
        settled.removed.push_back(held.db);
        return {};
      }
    }
    // Kept beside the other file, whole, for the operator to choose between them.
    auto kept = keep_held(held.db, path);
    if (!kept) return std::move(kept).error();
    return {};
  }
  // The path holds nothing anyone could miss: the database goes back, its log first, and what
  // lies beside the path that is not its own goes.
  for (const char* suffix : {kIndexSuffix, kJournalSuffix}) {
    const std::string side = path + suffix;
    auto gone = take_away(side, [suffix](const std::string& taken) {
      auto held_there = companion_holds(taken, suffix);
      return held_there && *held_there != Holds::Other;
    });
    if (!gone) return io_error(side, gone.error());
    if (!*gone) return DbError{side + " lies beside the removed database " + path + " and is not its own; remove it "
                               "or move it away and start again",
                               0};
  }
  auto log_back = put_back_log();
  if (!log_back) return std::move(log_back).error();
  if (!*log_back)
    return DbError{log + " lies beside the removed database " + path + " and is not its own; remove it or move it "
                   "away and start again",
                   0};
  auto put = publish(held.db, path, holds == Holds::Nothing ? std::nullopt : seen, nullptr, false);
  if (!put) return io_error(path, put.error());
  if (*put == Published::Taken) return DbError{path + " was taken while the database was being put back; start again", 0};
  if (auto synced = fs::fsync_dir(dir_of(path)); !synced) return DbError{dir_of(path) + ": " + synced.error().message(), 0};
  settled.taken = held.db;
  let_go_all();
  return {};
}

// The copy, named with `id`.
DbResult<std::string> write_copy_as(Connection& c, const std::string& path, CopyKind kind,
                                    const std::optional<FileAccess>& access, const std::string& id) {
  const auto name = fs::file_name(path);
  if (!name) return DbError{"no file name in " + path, 0};
  const std::string dir = dir_of(path);
  const std::string partial = fs::join(dir, "." + *name + "." + id + ".partial");
  const std::string final_name = copy_name(dir, *name, kind, id);
  if (auto copied = vacuum_into(c, partial, access); !copied) return std::move(copied).error();
  if (const int err = fs::rename_noreplace(AT_FDCWD, partial.c_str(), AT_FDCWD, final_name.c_str()); err != 0) {
    (void)::unlink(partial.c_str());
    return io_error(final_name, err);
  }
  if (auto synced = fs::fsync_dir(dir); !synced) {
    // Complete, but a crash could still lose its name: not a copy anyone may count on.
    (void)::unlink(final_name.c_str());
    return DbError{dir + ": " + synced.error().message(), 0};
  }
  return final_name;
}

}  // namespace

DbResult<std::string> write_copy(Connection& c, const std::string& path, CopyKind kind,
                                 const std::optional<FileAccess>& access) {
  return write_copy_as(c, path, kind, access, Uuid::new_v4().to_string());
}

DbResult<Renewal> begin_renewal(Connection& c, const std::string& path, const FileId& db,
                                const std::optional<FileAccess>& access) {
  const auto name = fs::file_name(path);
  if (!name) return DbError{"no file name in " + path, 0};
  const std::string id = Uuid::new_v4().to_string();
  Renewal r{fs::join(dir_of(path), "." + *name + "." + id + ".superseded"), {}};
  if (::link(path.c_str(), r.superseded.c_str()) != 0) return io_error(r.superseded, errno);
  if (!names(r.superseded, db)) {
    (void)::unlink(r.superseded.c_str());
    return DbError{path + " changed while its copy was being begun; looked at again", 0};
  }
  auto copied = write_copy_as(c, path, CopyKind::Renewal, access, id);
  if (!copied) {
    (void)::unlink(r.superseded.c_str());
    return std::move(copied).error();
  }
  r.copy = std::move(*copied);
  return r;
}

void end_renewal(const Renewal& r) { (void)::unlink(r.superseded.c_str()); }

DbResult<std::string> rename_to_kept(const std::string& copy, const std::string& path) {
  const auto name = fs::file_name(path);
  if (!name) return DbError{"no file name in " + path, 0};
  const std::string kept = copy_name(dir_of(path), *name, CopyKind::Kept, Uuid::new_v4().to_string());
  if (const int err = fs::rename_noreplace(AT_FDCWD, copy.c_str(), AT_FDCWD, kept.c_str()); err != 0) {
    (void)::unlink(copy.c_str());
    return io_error(kept, err);
  }
  if (auto synced = fs::fsync_dir(dir_of(path)); !synced) {
    (void)::unlink(kept.c_str());
    return DbError{dir_of(path) + ": " + synced.error().message(), 0};
  }
  return kept;
}

DbResult<std::string> keep_held(const std::string& held, const std::string& path) {
  if (auto folded = fold_log(held); !folded) return std::move(folded).error();
  const HeldNames names = held_names(path);
  let_go(names.index);
  let_go(names.log);
  return rename_to_kept(held, path);
}

DbResult<Settled> settle_copies(const std::string& path) {
  Settled settled;
  const auto name = fs::file_name(path);
  if (!name) return settled;
  const std::string dir = dir_of(path);
  auto list = [&]() -> DbResult<std::vector<std::string>> {
    fs::UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) return io_error(dir, errno);
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(listing.get())) entries.emplace_back(e->d_name);
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  // A missing directory is for the opening to report.
  if (::access(dir.c_str(), F_OK) != 0 && errno == ENOENT) return settled;
  auto listed_first = list();
  if (!listed_first) return std::move(listed_first).error();

  const std::string hidden = "." + *name + ".", kept = *name + ".";
  auto regular = [&](const std::string& e) {
    struct stat st {};
    return ::lstat(fs::join(dir, e).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // Leftovers of repairs cut short, before anything is put back.
  for (const std::string& e : *listed_first) {
    if (!copy_named(e, hidden, ".publish") && !copy_named(e, hidden, ".taken")) continue;
    const std::string at = fs::join(dir, e);
    if (spare_name_removable(at)) {
      if (::unlink(at.c_str()) != 0 && errno != ENOENT) return io_error(at, errno);
      settled.removed.push_back(at);
    } else {
      settled.left_alone.push_back({at, "left by a repair cut short, and holds a file of its own"});
    }
  }
  // A renewal cut short, before the hidden names of the file it supersedes are looked at.
  for (const std::string& e : *listed_first) {
    if (!copy_named(e, hidden, ".superseded")) continue;
    if (!regular(e)) {
      settled.left_alone.push_back({fs::join(dir, e), "named like a renewal's, but not a regular file"});
      continue;
    }
    const std::string id = e.substr(hidden.size(), e.size() - hidden.size() - std::string(".superseded").size());
    auto renewed = settle_renewal(path, fs::join(dir, e), fs::join(dir, hidden + id + ".renew"), settled);
    if (!renewed) return std::move(renewed).error();
  }
  // The copies among `entries`, complete or cut short; what is named like one but is not a
  // regular file is someone else's, and is neither taken nor removed.
  struct Copies {
    std::vector<std::string> partial, complete, not_regular;
  };
  auto copies_among = [&](const std::vector<std::string>& entries) {
    auto present = [&](const std::string& entry) { return std::binary_search(entries.begin(), entries.end(), entry); };
    Copies found;
    for (const std::string& e : entries) {
      const bool copy_like = copy_named(e, hidden, ".partial") || copy_named(e, hidden, ".partial-journal") ||
                             copy_named(e, hidden, ".restore") || copy_named(e, hidden, ".renew") ||
                             copy_named(e, kept, ".kept") ||
                             copy_named(e, hidden, std::string(".restore") + kJournalSuffix) ||
                             copy_named(e, kept, std::string(".kept") + kJournalSuffix);
      if (!copy_like) continue;
      if (!regular(e)) {
        found.not_regular.push_back(e);
      } else if (copy_named(e, hidden, ".restore") || copy_named(e, hidden, ".renew") ||
                 copy_named(e, kept, ".kept")) {
        // An earlier release wrote its copies at their final names: with a journal beside it, or
        // empty, one was cut short.
        struct stat st {};
        const std::string at = fs::join(dir, e);
        const bool cut_short = present(e + kJournalSuffix) || (::lstat(at.c_str(), &st) == 0 && st.st_size == 0);
        (cut_short ? found.partial : found.complete).push_back(e);
      } else {
        found.partial.push_back(e);
      }
    }
    return found;
  };
  {
    auto before_held = list();
    if (!before_held) return std::move(before_held).error();
    std::vector<std::string> copies_left;
    for (const std::string& e : copies_among(*before_held).complete) copies_left.push_back(fs::join(dir, e));
    if (auto held = settle_held(path, copies_left, settled); !held) return std::move(held).error();
  }

  auto entries = list();
  if (!entries) return std::move(entries).error();
  auto [partial, complete, not_regular] = copies_among(*entries);
  for (const std::string& e : not_regular)
    settled.left_alone.push_back({fs::join(dir, e), "named like a copy of the database, but not a regular file"});
  for (const std::string& e : partial) {
    const std::string at = fs::join(dir, e);
    if (::unlink(at.c_str()) != 0 && errno != ENOENT) return io_error(at, errno);
    settled.removed.push_back(at);
  }
  if (complete.empty()) return settled;

  std::vector<std::string> copies;
  for (const std::string& e : complete) copies.push_back(fs::join(dir, e));
  auto holds = path_holds(path);
  if (!holds) return DbError{holds.error(), 0};
  // Beside a free path, a log or journal is left from a database that is gone (the one a restore
  // was copying, say): it pairs with nothing, and the copy holds what it held.
  if (auto at = identity_of(path); *holds == Holds::Other && at && !*at) holds = Holds::Nothing;
  if (*holds == Holds::Other || copies.size() > 1) {
    const std::string what =
        copies.size() == 1 ? "a copy of the service's database lies beside it, " + copies[0] + "; to go on with it, "
                           : std::to_string(copies.size()) + " copies of the service's database lie beside it, " +
                                 listed(copies) + "; to go on with one of them, remove the others, ";
    return DbError{what + "stop whatever uses " + path + ", remove " + path + kLogSuffix + " and " + path +
                       kIndexSuffix + " and move the copy to " + path +
                       "; to go on with the database at the path instead, remove " +
                       (copies.size() == 1 ? "the copy" : "the copies") + "; then start again",
                   0};
  }

  // The path holds nothing anyone could miss: what lies beside it would be read as the copy's
  // own log, index or journal, and goes first. Beside an empty file, each only while it still
  // holds nothing; beside a free path, what is left there is the log of a database that is gone
  // (the one a restore was copying, say), which pairs with nothing, and the copy holds what it
  // held. A link or a directory is nobody's log.
  const bool free_path = *holds == Holds::Nothing;
  for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) {
    const std::string side = path + suffix;
    auto gone = take_away(side, [suffix, free_path](const std::string& taken) {
      struct stat st {};
      if (::lstat(taken.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      if (free_path) return true;
      auto held_there = companion_holds(taken, suffix);
      return held_there && *held_there != Holds::Other;
    });
    if (!gone) return io_error(side, gone.error());
    if (!*gone) return DbError{side + " lies beside " + path + " and holds something; remove it and start again", 0};
  }
  const std::string& copy = copies[0];
  std::optional<FileId> empty_file;
  if (*holds == Holds::Empty) {
    auto at = identity_of(path);
    if (at && *at) empty_file = **at;
  }
  auto put = publish(copy, path, empty_file, nullptr, true);
  if (!put) return io_error(path, put.error());
  if (*put == Published::Taken) return DbError{path + " was taken while a copy was being put there; start again", 0};
  if (auto synced = fs::fsync_dir(dir); !synced) return DbError{dir + ": " + synced.error().message(), 0};
  settled.taken = copy;
  return settled;
}

}  // namespace fw::outbox
