/*
 * Walks a directory tree depth-first without recursion, one stack entry per open level. start
 * lists the root, next hands out the current level's entries, enter opens and lists a subdirectory
 * and pushes a level, and leave pops it. Each level keeps the device and inode seen when it was
 * entered. leave uses them to check that ".." still leads to the parent, and otherwise reopens the
 * chain from the root descriptor, checking each level again. path_ and relative_ grow on enter and
 * are cut back to the sizes the popped level saved.
 */
#include "collect/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fw::collect {

namespace {

// With O_NOFOLLOW, openat fails on a symbolic link, so enter and reopen_from_root never leave the
// tree through a link.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The whole listing of the directory open at `fd`, which stays open.
Result<std::vector<DirWalk::Entry>, int> list(int fd) {
  // The listing goes through a second descriptor of ".", because fdopendir takes over the one it
  // is given and closedir closes it; `fd` stays usable.
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return unexpected(errno);
  fs::UniqueDir dir(fdopendir(list_fd));
  if (!dir) {
    const int err = errno;
    ::close(list_fd);
    return unexpected(err);
  }
  std::vector<DirWalk::Entry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only a nonzero errno tells them apart.
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (!ent) {
      if (errno != 0) return unexpected(errno);
      return entries;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), ent->d_type});
  }
}

// fs::join for a name without a slash, in place: the path grows by the name alone.
void append_name(std::string& path, const std::string& name) {
  // Examples: "/data" and "x" give "/data/x", "/" and "x" give "/x", "" and "x" give "x".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
}

}  // namespace

Result<DirWalk, int> DirWalk::start(fs::UniqueFd root, std::string root_path) {
  auto entries = list(root.get());
  if (!entries) return unexpected(entries.error());
  DirWalk walk(std::move(root), std::move(root_path));
  Level level;  // the root's identity is never checked: its descriptor is held throughout
  level.entries = std::move(*entries);
  walk.levels_.push_back(std::move(level));
  return walk;
}

const DirWalk::Entry* DirWalk::next() {
  Level& level = levels_.back();
  // Once the level is drained this keeps returning null until leave pops it.
  if (level.next == level.entries.size()) return nullptr;
  return &level.entries[level.next++];
}

int DirWalk::enter(const std::string& name) {
  // Every failure returns before the level is pushed, so the walk is left as it was.
  fs::UniqueFd child(::openat(fd(), name.c_str(), kDirFlags));
  if (!child.valid()) return errno;
  struct stat st {};
  if (::fstat(child.get(), &st) != 0) return errno;
  auto entries = list(child.get());
  if (!entries) return entries.error();
  Level level;
  level.name = name;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  level.entries = std::move(*entries);
  // These are the parent's sizes, so that leave can truncate path_ and relative_ back to them.
  level.path_size = path_.size();
  level.relative_size = relative_.size();
  levels_.push_back(std::move(level));
  append_name(path_, name);
  relative_ += name;
  relative_ += '/';
  // This closes the parent's descriptor, which is why leave must find the parent again through
  // "..".
  current_ = std::move(child);
  return 0;
}

Result<std::string, int> DirWalk::leave() {
  if (at_root()) return unexpected(EINVAL);
  Level& left = levels_.back();
  // The name is taken out before pop_back destroys the level.
  std::string name = std::move(left.name);
  path_.resize(left.path_size);
  relative_.resize(left.relative_size);
  levels_.pop_back();
  if (at_root()) {
    current_.reset();  // the root's own descriptor is held throughout
    return name;
  }
  // current_ is still the directory being left, and levels_.back() is now its parent.
  fs::UniqueFd parent(::openat(current_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Level& back = levels_.back();
  struct stat st {};
  if (parent.valid() && ::fstat(parent.get(), &st) == 0 && st.st_dev == back.dev && st.st_ino == back.ino) {
    current_ = std::move(parent);
    return name;
  }
  if (int err = reopen_from_root(); err != 0) return unexpected(err);
  return name;
}

int DirWalk::reopen_from_root() {
  fs::UniqueFd at;
  // Level 0 is the root, held in root_, so the chain starts with its child.
  for (size_t i = 1; i < levels_.size(); ++i) {
    fs::UniqueFd next(::openat(i == 1 ? root_.get() : at.get(), levels_[i].name.c_str(), kDirFlags));
    if (!next.valid()) return errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return errno;
    // Example: levels root, a, b, where "a" has been replaced by another directory: opening "a"
    // from the root gives a different inode, and the result is ESTALE.
    if (st.st_dev != levels_[i].dev || st.st_ino != levels_[i].ino) return ESTALE;
    at = std::move(next);
  }
  current_ = std::move(at);
  return 0;
}

}  // namespace fw::collect
