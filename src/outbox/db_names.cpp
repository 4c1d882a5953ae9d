#include "outbox/db_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace fw::outbox {

namespace {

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

// Opens `path` for reading without following a link or waiting, only when it still is the
// regular file `id`.
fs::UniqueFd open_checked(const std::string& path, const FileId& id, struct stat* st) {
  fs::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid() || ::fstat(f.get(), st) != 0 || !S_ISREG(st->st_mode) || !(id_of(*st) == id)) return {};
  return f;
}

// Whether the regular file `path`, of identity `id`, starts like a database without content.
// Read through a descriptor of its own only when this process has no descriptor on the file.
bool starts_empty(const std::string& path, const FileId& id) {
  struct stat st {};
  fs::UniqueFd f = open_checked(path, id, &st);
  if (!f.valid()) return false;
  unsigned char head[kHeadBytes];
  size_t got = 0;
  while (got < sizeof head) {
    auto n = fs::read_some(f.get(), head + got, sizeof head - got);
    if (!n || *n == 0) return false;
    got += *n;
  }
  return schema_is_empty(head);
}

bool still_holds_nothing(const std::string& name, const FileId& id, const char* suffix) {
  if (!suffix) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !(id_of(st) == id) || !S_ISREG(st.st_mode)) return false;
    return st.st_size == 0 || starts_empty(name, id);
  }
  auto at = identity_of(name);
  if (!at || !*at || !(**at == id)) return false;
  auto held = companion_holds(name, suffix);
  return held && *held != Holds::Other;
}

}  // namespace

Result<std::optional<FileId>, int> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<FileId>(id_of(st));
  if (errno == ENOENT) return std::optional<FileId>();
  return errno;
}

bool names(const std::string& name, const std::optional<FileId>& id) {
  auto at = identity_of(name);
  return id && at && *at && **at == *id;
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

std::optional<bool> lock_by_another_process(const FileId& id, const char* locks, std::optional<uint64_t> byte) {
  // Lines such as "3: POSIX  ADVISORY  READ 1234 fe:00:10954242 128 128", and for a waiter
  // "3: -> POSIX  ADVISORY  WRITE ..."; the file is "{major}:{minor}:{inode}", in hexadecimal
  // but for the inode, then the first and last byte ("EOF": to the end).
  auto text = fs::read_file_limited(locks, 16u << 20);
  if (!text) return std::nullopt;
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
    // A lock of a process in another PID namespace shows as 0: not this one's.
    if (*rest != '\0' || pid == self) continue;
    if (byte && words.size() >= 8 + skip) {
      const uint64_t first = std::strtoull(words[6 + skip].c_str(), nullptr, 10);
      const std::string& last_word = words[7 + skip];
      const uint64_t last = last_word == "EOF" ? UINT64_MAX : std::strtoull(last_word.c_str(), nullptr, 10);
      if (*byte < first || *byte > last) continue;
    }
    return true;
  }
  return false;
}

bool locked_by_another_process(const FileId& id, const char* locks) {
  // Without the list nothing can be told: the safe answer is yes.
  return lock_by_another_process(id, locks, std::nullopt).value_or(true);
}

Result<Holds, int> companion_holds(const std::string& name, const char* suffix) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return Holds::Nothing;
    return errno;
  }
  if (!S_ISREG(st.st_mode)) return Holds::Other;
  if (st.st_size == 0) return Holds::Empty;
  const bool log = std::strcmp(suffix, kLogSuffix) == 0, index = std::strcmp(suffix, kIndexSuffix) == 0;
  // Only SQLite's own: a log of its header alone, or an index (rebuilt from the log). Read only
  // when this process has no descriptor on the file (closing one would drop SQLite's locks).
  if (!(log && st.st_size == kLogHeaderBytes) && !index) return Holds::Other;
  const FileId id = id_of(st);
  if (open_in_this_process(id)) return Holds::Other;
  struct stat opened {};
  fs::UniqueFd f = open_checked(name, id, &opened);
  unsigned char head[4];
  if (!f.valid()) return Holds::Other;
  auto n = fs::read_some(f.get(), head, sizeof head);
  if (!n || *n != sizeof head) return Holds::Other;
  if (log) return is_log_magic(head) ? Holds::Empty : Holds::Other;
  uint32_t version = 0;
  std::memcpy(&version, head, sizeof version);
  constexpr uint32_t kIndexVersion = 3007000;
  return version == kIndexVersion ? Holds::Empty : Holds::Other;
}

bool log_is_whole(const std::string& name, const FileId& id, uint64_t listed) {
  // The log is not locked by SQLite (the database file and the index are), so a descriptor of
  // its own costs it nothing.
  struct stat st {};
  fs::UniqueFd f = open_checked(name, id, &st);
  if (!f.valid()) return true;  // not the one to judge
  if (st.st_size >= kLogHeaderBytes) {
    unsigned char head[4];
    const ssize_t n = ::pread(f.get(), head, sizeof head, 0);
    if (n == static_cast<ssize_t>(sizeof head) && !is_log_magic(head)) return false;
  }
  // SQLite writes its log from the start on, never past its end: a hole is a cut written over.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t judged = listed == 0 ? size : std::min(listed, size);
  if (judged == 0) return true;
  const off_t hole = ::lseek(f.get(), 0, SEEK_HOLE);
  return hole < 0 || static_cast<uint64_t>(hole) >= judged;
}

Result<Holds, std::string> path_holds(const std::string& path, std::optional<FileId>* seen,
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
    if (!S_ISREG(st.st_mode) || open_in_this_process(id)) return Holds::Other;
    if (st.st_size > 0 && !starts_empty(path, id)) return Holds::Other;
  }
  // A log or a journal with content would be read as that of whatever database gets the path.
  for (const char* suffix : {kLogSuffix, kJournalSuffix}) {
    auto side = identity_of(path + suffix);
    if (side && *side && std::find(own.begin(), own.end(), **side) != own.end()) continue;
    auto held = companion_holds(path + suffix, suffix);
    if (!held) return path + suffix + ": " + os_error_text(held.error());
    if (*held == Holds::Other) return Holds::Other;
  }
  return there ? Holds::Empty : Holds::Nothing;
}

HeldNames held_names(const std::string& path) {
  const std::string name = fs::file_name(path).value_or("state.db");
  const std::string held = fs::join(dir_of(path), "." + name + ".held");
  return HeldNames{held, held + kLogSuffix, held + kIndexSuffix};
}

nlink_t links_of(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 ? st.st_nlink : 0;
}

bool hold(const std::string& name, const std::string& held, const FileId& id) {
  if (names(held, id)) return true;
  // What the name leads to now goes only when it is a second name of a file (the store's own
  // earlier one, say), never the one name of a file.
  struct stat st {};
  if (::lstat(held.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink < 2)) return false;
    (void)::unlink(held.c_str());
  }
  if (::link(name.c_str(), held.c_str()) != 0) return false;
  // `name` may have been given to another file between the look and the link.
  if (names(held, id)) return true;
  (void)::unlink(held.c_str());
  return false;
}

void let_go(const std::string& held, const std::optional<FileId>& id) {
  if (id && !names(held, id)) return;
  (void)::unlink(held.c_str());
}

std::string scratch_name(const std::string& path, const std::string& what) {
  // Named after the database for its companions too, so that a start finds what a repair cut
  // short left under one pattern.
  std::string name = fs::file_name(path).value_or("state.db");
  for (const char* suffix : {kLogSuffix, kIndexSuffix, kJournalSuffix}) {
    const std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      name.resize(name.size() - s.size());
      break;
    }
  }
  return fs::join(dir_of(path), "." + name + "." + Uuid::new_v4().to_string() + "." + what);
}

Result<Published, int> publish(const std::string& from, const std::string& to, const std::optional<FileId>& replaced,
                               const char* suffix, bool move) {
  const FileId judged = replaced.value_or(FileId{});
  return publish(from, to, replaced,
                 [judged, suffix](const std::string& came_back) { return still_holds_nothing(came_back, judged, suffix); },
                 move);
}

Result<Published, int> publish(const std::string& from, const std::string& to, const std::optional<FileId>& replaced,
                               const std::function<bool(const std::string&)>& may_go, bool move) {
  // The file to give the name: `from` itself, or a second name of it that `from` keeps.
  std::string mine = from;
  if (!move) {
    mine = scratch_name(to, "publish");
    if (::link(from.c_str(), mine.c_str()) != 0) return errno;
  }
  auto drop_mine = [&] {
    if (!move) (void)::unlink(mine.c_str());
  };
  if (!replaced) {
    // Into a free name, never over one taken meanwhile.
    const int err = move ? fs::rename_noreplace(AT_FDCWD, mine.c_str(), AT_FDCWD, to.c_str())
                         : (::link(mine.c_str(), to.c_str()) == 0 ? 0 : errno);
    drop_mine();
    if (err == EEXIST) return Published::Taken;
    if (err != 0) return err;
    return Published::Done;
  }
  if (::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    if (err == EINVAL && names(to, replaced) && may_go(to)) {
      // A file system that exchanges no names: the file judged is looked at once more and
      // replaced at once, which leaves only the moment between the two to chance.
      err = ::rename(mine.c_str(), to.c_str()) == 0 ? 0 : errno;
      if (err == 0) return Published::Done;
    }
    drop_mine();
    if (err == ENOENT) return Published::Taken;  // the file judged went meanwhile: look again
    return err;
  }
  // `mine` now names what held `to`: removed only when it is the file judged, still holding
  // nothing; anything else gets its name back.
  if (names(mine, replaced) && may_go(mine)) {
    (void)::unlink(mine.c_str());
    return Published::Done;
  }
  if (::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
    // Both names are left as they are now; the caller sees `to` holding its own file and
    // the other file under `mine`, which it reports.
    return errno;
  }
  drop_mine();
  return Published::Taken;
}

Result<bool, int> take_away(const std::string& name, const std::function<bool(const std::string&)>& judge) {
  const std::string mine = scratch_name(name, "taken");
  if (const int err = fs::rename_noreplace(AT_FDCWD, name.c_str(), AT_FDCWD, mine.c_str()); err != 0) {
    if (err == ENOENT) return true;
    return err;
  }
  if (judge(mine)) {
    (void)::unlink(mine.c_str());
    return true;
  }
  const int err = fs::rename_noreplace(AT_FDCWD, mine.c_str(), AT_FDCWD, name.c_str());
  if (err != 0) return err;
  return false;
}

std::string followed_links(const std::string& path) {
  constexpr int kMostLinks = 40;  // as the kernel follows them
  std::string at = path;
  for (int i = 0; i < kMostLinks; ++i) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    at = !target.empty() && target[0] == '/' ? target : fs::join(dir_of(at), target);
  }
  return path;
}

std::string dir_of(const std::string& path) {
  const auto p = fs::parent(path);
  return p && !p->empty() ? *p : std::string(".");
}

}  // namespace fw::outbox
