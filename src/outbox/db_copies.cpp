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

namespace fw::outbox {

namespace {

DbError io_error(const std::string& what, int err) { return DbError{what + ": " + os_error_text(err), 0}; }

FileId id_of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A log's header before its first frame.
constexpr off_t kLogHeaderBytes = 32;

// The log's magic number, big-endian, with its last bit telling the checksums' byte order.
bool is_log_magic(const unsigned char* head) {
  return head[0] == 0x37 && head[1] == 0x7f && head[2] == 0x06 && (head[3] == 0x82 || head[3] == 0x83);
}

// The start of a database file: its header, and the header of the first page's b-tree, which
// holds the schema.
constexpr size_t kHeadBytes = 108;
constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero, 16 bytes
constexpr unsigned char kLeafTablePage = 0x0D;

// Whether the first bytes of a database say that its schema has no entry: the first page is a
// leaf without a cell.
bool schema_is_empty(const unsigned char (&head)[kHeadBytes]) {
  return std::memcmp(head, kMagic, sizeof kMagic) == 0 && head[100] == kLeafTablePage && head[103] == 0 &&
         head[104] == 0;
}

// Whether the regular file `path`, of identity `id`, starts like a database without content.
// Read through a descriptor of its own only when this process has no descriptor on the file.
bool starts_empty(const std::string& path, const FileId& id) {
  fs::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(id_of(st) == id)) return false;
  unsigned char head[kHeadBytes];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = fs::read_some(f.get(), head + got, sizeof head - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return schema_is_empty(head);
}

}  // namespace

Result<bool, int> companion_holds_nothing(const std::string& name, const char* suffix) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return errno;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  const bool log = std::strcmp(suffix, kLogSuffix) == 0, index = std::strcmp(suffix, kIndexSuffix) == 0;
  // Only SQLite's own: a log of its header alone, or an index (rebuilt from the log). Read only
  // when this process has no descriptor on the file (closing one would drop SQLite's locks).
  if (!(log && st.st_size == kLogHeaderBytes) && !index) return false;
  const FileId id = id_of(st);
  if (open_in_this_process(id)) return false;
  fs::UniqueFd f(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char head[4];
  struct stat opened {};
  if (!f.valid() || ::fstat(f.get(), &opened) != 0 || !(id_of(opened) == id)) return false;
  auto n = fs::read_some(f.get(), head, sizeof head);
  if (!n || *n != sizeof head) return false;
  if (log) return is_log_magic(head);
  uint32_t version = 0;
  std::memcpy(&version, head, sizeof version);
  constexpr uint32_t kIndexVersion = 3007000;
  return version == kIndexVersion;
}

namespace {

// Copies the database as `c` sees it to the new file `dest` with VACUUM INTO and syncs it; on an
// error nothing is left at `dest` or at its journal's name.
DbResult<void> vacuum_into(Connection& c, const std::string& dest) {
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
  fs::UniqueFd f(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid() || ::fsync(f.get()) != 0) {
    DbError e = io_error(dest, errno);
    discard();
    return e;
  }
  return {};
}

// The final name of a copy of the database `name` in `dir`.
std::string copy_name(const std::string& dir, const std::string& name, CopyKind kind, const std::string& id) {
  return fs::join(dir, kind == CopyKind::Restore ? "." + name + "." + id + ".restore" : name + "." + id + ".kept");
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

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::string dir_of(const std::string& path) {
  const auto p = fs::parent(path);
  return p && !p->empty() ? *p : std::string(".");
}

Result<std::optional<FileId>, int> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<FileId>(id_of(st));
  if (errno == ENOENT) return std::optional<FileId>();
  return errno;
}

bool open_in_this_process(const FileId& id) {
  fs::UniqueDir fds(::opendir("/proc/self/fd"));
  if (!fds) return false;
  const int own = ::dirfd(fds.get());
  while (const dirent* e = ::readdir(fds.get())) {
    struct stat open_file {};
    if (::fstatat(own, e->d_name, &open_file, 0) == 0 && id_of(open_file) == id) return true;
  }
  return false;
}

bool locked_by_another_process(const FileId& id) {
  // Lines such as "3: POSIX  ADVISORY  READ 1234 fe:00:10954242 128 128", and for a waiter
  // "3: -> POSIX  ADVISORY  WRITE ..."; the file is "{major}:{minor}:{inode}", in hexadecimal
  // but for the inode.
  auto text = fs::read_file_limited("/proc/locks", 16u << 20);
  if (!text) return false;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(static_cast<dev_t>(id.dev)),
                ::minor(static_cast<dev_t>(id.dev)), static_cast<unsigned long long>(id.ino));
  const long self = static_cast<long>(::getpid());
  size_t at = 0;
  while (at < text->size()) {
    const size_t end = std::min(text->find('\n', at), text->size());
    std::istringstream line(text->substr(at, end - at));
    at = end + 1;
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    const size_t skip = words.size() > 1 && words[1] == "->" ? 1 : 0;
    if (words.size() < 6 + skip || words[5 + skip] != file) continue;
    char* rest = nullptr;
    const long pid = std::strtol(words[4 + skip].c_str(), &rest, 10);
    if (*rest == '\0' && pid != self) return true;
  }
  return false;
}

bool log_starts_well(const std::string& name, const FileId& id) {
  // The log is not locked by SQLite (the database file and the index are), so a descriptor of
  // its own costs it nothing.
  fs::UniqueFd f(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !(id_of(st) == id)) return true;  // not the one to judge
  if (st.st_size < kLogHeaderBytes) return true;
  unsigned char head[4];
  const ssize_t n = ::pread(f.get(), head, sizeof head, 0);
  return n != static_cast<ssize_t>(sizeof head) || is_log_magic(head);
}

Result<PathHolds, std::string> path_holds(const std::string& path, std::optional<FileId>* seen,
                                          const std::vector<FileId>& own) {
  struct stat st {};
  bool there = true;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return path + ": " + os_error_text(errno);
    there = false;
  }
  if (there) {
    const FileId id = id_of(st);
    if (seen) *seen = id;
    if (!S_ISREG(st.st_mode) || open_in_this_process(id)) return PathHolds::Other;
    if (st.st_size > 0 && !starts_empty(path, id)) return PathHolds::Other;
  }
  // A log or a journal with content would be read as that of whatever database gets the path.
  for (const char* suffix : {kLogSuffix, kJournalSuffix}) {
    auto side = identity_of(path + suffix);
    if (side && *side && std::find(own.begin(), own.end(), **side) != own.end()) continue;
    auto empty = companion_holds_nothing(path + suffix, suffix);
    if (!empty) return path + suffix + ": " + os_error_text(empty.error());
    if (!*empty) return PathHolds::Other;
  }
  return there ? PathHolds::Empty : PathHolds::Nothing;
}

DbResult<std::string> write_copy(Connection& c, const std::string& path, CopyKind kind) {
  const auto name = fs::file_name(path);
  if (!name) return DbError{"no file name in " + path, 0};
  const std::string dir = dir_of(path);
  const std::string id = Uuid::new_v4().to_string();
  const std::string partial = fs::join(dir, "." + *name + "." + id + ".partial");
  const std::string final_name = copy_name(dir, *name, kind, id);
  if (auto copied = vacuum_into(c, partial); !copied) return std::move(copied).error();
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

DbResult<std::string> keep_instead(const std::string& copy, const std::string& path) {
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

DbResult<Settled> settle_copies(const std::string& path) {
  Settled settled;
  const auto name = fs::file_name(path);
  if (!name) return settled;
  const std::string dir = dir_of(path);
  fs::UniqueDir listing(::opendir(dir.c_str()));
  // A missing directory is for the opening to report.
  if (!listing) return errno == ENOENT ? DbResult<Settled>(settled) : DbResult<Settled>(io_error(dir, errno));

  const std::string hidden = "." + *name + ".", kept = *name + ".";
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(listing.get())) entries.emplace_back(e->d_name);
  std::sort(entries.begin(), entries.end());
  auto present = [&](const std::string& entry) { return std::binary_search(entries.begin(), entries.end(), entry); };

  std::vector<std::string> partial, complete;
  for (const std::string& e : entries) {
    if (copy_named(e, hidden, ".partial") || copy_named(e, hidden, ".partial-journal")) {
      partial.push_back(e);
    } else if (copy_named(e, hidden, ".restore") || copy_named(e, kept, ".kept")) {
      // An earlier release wrote its copies at their final names: with a journal beside it, or
      // empty, one was cut short.
      struct stat st {};
      const std::string at = fs::join(dir, e);
      const bool cut_short = present(e + kJournalSuffix) || (::lstat(at.c_str(), &st) == 0 && st.st_size == 0);
      (cut_short ? partial : complete).push_back(e);
    } else if (copy_named(e, hidden, std::string(".restore") + kJournalSuffix) ||
               copy_named(e, kept, std::string(".kept") + kJournalSuffix)) {
      partial.push_back(e);
    }
  }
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
  if (auto at = identity_of(path); *holds == PathHolds::Other && at && !*at) holds = PathHolds::Nothing;
  if (*holds == PathHolds::Other || copies.size() > 1) {
    const std::string what =
        copies.size() == 1 ? "a copy of the service's database lies beside it, " + copies[0] + "; to go on with it, "
                           : "copies of the service's database lie beside it, " + joined(copies) +
                                 "; to go on with one of them, remove the others, ";
    return DbError{what + "stop whatever uses " + path + ", remove " + path + kLogSuffix + " and " + path +
                       kIndexSuffix + " and move the copy to " + path +
                       "; to go on with the database at the path instead, remove " +
                       (copies.size() == 1 ? "the copy" : "the copies") + "; then start again",
                   0};
  }

  // The path holds nothing anyone could miss: what lies beside it would be read as the copy's
  // own log, index or journal.
  for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) {
    const std::string side = path + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) return io_error(side, errno);
  }
  const std::string& copy = copies[0];
  const int err = *holds == PathHolds::Empty
                      ? (::rename(copy.c_str(), path.c_str()) == 0 ? 0 : errno)
                      : fs::rename_noreplace(AT_FDCWD, copy.c_str(), AT_FDCWD, path.c_str());
  if (err != 0) return io_error(path, err);
  if (auto synced = fs::fsync_dir(dir); !synced) return DbError{dir + ": " + synced.error().message(), 0};
  settled.taken = copy;
  return settled;
}

}  // namespace fw::outbox
