#include "collect/workdirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "collect/dir_walk.hpp"
#include "common/fs.hpp"

namespace fw::collect {

namespace stdfs = std::filesystem;

namespace {

// The forms under which a path is compared: as written, made absolute and normalised, and
// with the symbolic links of its existing part resolved.
std::vector<stdfs::path> forms(const std::string& p) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();  // drop a trailing "/"
  out.push_back(abs);
  stdfs::path canon = stdfs::weakly_canonical(abs, ec);
  if (!ec && canon != abs) out.push_back(canon.lexically_normal());
  return out;
}

// True when `inner` lies at or below `outer` (component-wise).
bool at_or_below(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

enum class Relation { None, Equal, Contains, Inside };

Relation relation(const std::string& work, const std::string& other) {
  for (const auto& w : forms(work)) {
    for (const auto& o : forms(other)) {
      const bool below = at_or_below(w, o);
      const bool above = at_or_below(o, w);
      if (below && above) return Relation::Equal;
      if (above) return Relation::Contains;
      if (below) return Relation::Inside;
    }
  }
  return Relation::None;
}

const char* relation_text(Relation r) {
  switch (r) {
    case Relation::Equal: return "is";
    case Relation::Contains: return "contains";
    case Relation::Inside: return "lies inside";
    case Relation::None: break;
  }
  return "";
}

Status check_one(const std::string& work, const ProtectedDirs& dirs) {
  for (const auto& f : forms(work)) {
    if (f == stdfs::path("/")) return Error("refusing to clear work directory " + work + ": it is the root directory");
  }
  struct Guarded {
    const std::string* path;
    const char* what;
    bool inside_allowed;
  };
  const Guarded guarded[] = {
      {&dirs.spool_dir, "the spool directory", false},
      {&dirs.db_dir, "the database's directory", true},
      {&dirs.scripts_dir, "the scripts directory", false},
      {&dirs.exports_dir, "the exports directory", false},
  };
  for (const auto& g : guarded) {
    if (g.path->empty()) continue;
    Relation r = relation(work, *g.path);
    if (r == Relation::None || (r == Relation::Inside && g.inside_allowed)) continue;
    return Error("refusing to clear work directory " + work + ": it " + relation_text(r) + " " + g.what + " " +
                 *g.path);
  }
  return {};
}

}  // namespace

Status check_work_dirs(const std::string& preliminary_dir, const std::string& final_dir, const ProtectedDirs& dirs) {
  FW_TRY(check_one(preliminary_dir, dirs));
  FW_TRY(check_one(final_dir, dirs));
  Relation r = relation(preliminary_dir, final_dir);
  if (r != Relation::None) {
    return Error("refusing to clear work directories " + preliminary_dir + " and " + final_dir +
                 ": one of them holds the other");
  }
  return {};
}

namespace {

// Removes the directories in `made`, the innermost last; each was empty when made.
void remove_made(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

// Makes `path` and its missing parents one by one, noting in `made` each directory it made.
Result<void, MakeError> make_dirs_noting(const std::string& path, std::vector<std::string>& made) {
  auto failed = [](const std::string& at, int err) { return MakeError(at, err, os_error_text(err)); };
  stdfs::path at;
  for (const stdfs::path& part : stdfs::path(path)) {
    at /= part;
    if (part.empty()) continue;  // a trailing separator
    const std::string dir = at.string();
    if (::mkdir(dir.c_str(), 0777) == 0) {
      made.push_back(dir);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return failed(dir, ENOTDIR);
    }
    // A parent that cannot be made or looked at (the root, say) may well exist: only the last
    // component's error is final.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return failed(dir, err);
  }
  return {};
}

}  // namespace

Result<void, MakeError> make_dirs(const std::string& path) {
  std::vector<std::string> made;
  auto r = make_dirs_noting(path, made);
  if (!r) remove_made(made);
  return r;
}

Status create_dir_all(const std::string& path) {
  auto made = make_dirs(path);
  if (!made) return made.error().into_error();
  return {};
}

namespace {

// What of a tree could not be removed: the first entry that stays, and how many stay.
struct Unremoved {
  std::string path;
  int error = 0;
  size_t count = 0;

  void add(std::string p, int err) {
    if (count++ == 0) {
      path = std::move(p);
      error = err;
    }
  }
};

// Removes everything below the directory open at `root`, whose path is `path`, never following
// a symbolic link. Any depth is cleared with a few descriptors and without recursion.
void clear_below(fs::UniqueFd root, const std::string& path, Unremoved& left) {
  auto walk = DirWalk::start(std::move(root), path);
  if (!walk) {
    left.add(path, walk.error());
    return;
  }
  // Per directory entered, innermost last: whether something in it stays.
  std::vector<bool> kept{false};
  for (;;) {
    if (const DirWalk::Entry* e = walk->next()) {
      bool is_dir = e->type == DT_DIR;
      if (e->type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(walk->fd(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        if (int err = walk->enter(e->name); err != 0) {
          left.add(walk->path_of(e->name), err);
          kept.back() = true;
        } else {
          kept.push_back(false);
        }
      } else if (::unlinkat(walk->fd(), e->name.c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        left.add(walk->path_of(e->name), err);
        kept.back() = true;
      }
      continue;
    }
    if (walk->at_root()) return;
    auto name = walk->leave();
    if (!name) {
      left.add(walk->path(), name.error());
      return;
    }
    const bool child_kept = kept.back();
    kept.pop_back();
    if (child_kept) {
      kept.back() = true;  // what stays inside is named already
    } else if (::unlinkat(walk->fd(), name->c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int err = errno;
      left.add(walk->path_of(*name), err);
      kept.back() = true;
    }
  }
}

// Removes the work directory `dir` with everything in it (a symbolic link in its place is
// removed, not followed). The directory itself may stay when it cannot be removed but is empty
// (a mount point, say); anything of an earlier collection that stays fails the clearing.
Status clear_work_dir(const std::string& dir) {
  auto failed = [&dir](const std::string& path, int err, size_t more) {
    std::string msg = "cannot clear work directory " + dir + ": cannot remove " + path + ": " + os_error_text(err);
    if (more > 0) msg += " (and " + std::to_string(more) + " more entries)";
    return Error(std::move(msg));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(dir, errno, 0);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return failed(dir, errno, 0);
    return {};
  }
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failed(dir, errno, 0);
  Unremoved left;
  clear_below(std::move(fd), dir, left);
  if (left.count > 0) return failed(left.path, left.error, left.count - 1);
  ::rmdir(dir.c_str());
  return {};
}

}  // namespace

Status clear_work_dirs(const std::string& preliminary_dir, const std::string& final_dir) {
  FW_TRY(clear_work_dir(preliminary_dir));
  FW_TRY(clear_work_dir(final_dir));
  return {};
}

Result<void, MakeError> make_work_dirs(const std::string& preliminary_dir, const std::string& final_dir) {
  std::vector<std::string> made;
  auto r = make_dirs_noting(preliminary_dir, made);
  if (r) r = make_dirs_noting(final_dir, made);
  if (!r) remove_made(made);
  return r;
}

Status reset_work_dirs(const std::string& preliminary_dir, const std::string& final_dir) {
  FW_TRY(clear_work_dirs(preliminary_dir, final_dir));
  auto made = make_work_dirs(preliminary_dir, final_dir);
  if (!made) return made.error().into_error();
  return {};
}

void remove_dir_tree(const std::string& dir) { (void)clear_work_dir(dir); }

Result<CollectLock, MakeError> CollectLock::acquire(const std::string& path) {
  std::vector<std::string> made;
  if (auto parent = fs::parent(path); parent && !parent->empty()) {
    auto r = make_dirs_noting(*parent, made);
    if (!r) {
      remove_made(made);
      return MakeError(r.error().path(), r.error().os_error(),
                       "cannot create the directory of the collection lock " + path + ": " + r.error().to_string());
    }
  }
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const int err = errno;
    remove_made(made);
    return MakeError(path, err, "cannot open the collection lock " + path + ": " + os_error_text(err));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
      return MakeError(path, err, "another collection is using the work directories (lock " + path + " is held)");
    }
    return MakeError(path, err, "cannot lock " + path + ": " + os_error_text(err));
  }
  return CollectLock(std::move(fd));
}

std::string collect_lock_path(const std::string& preliminary_dir) {
  auto parent = fs::parent(preliminary_dir);
  return fs::join(parent ? *parent : std::string("/"), "collect.lock");
}

std::string dry_run_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  struct stat st {};
  if (tmpdir && ::stat(tmpdir, &st) == 0) return tmpdir;
  if (::stat("/var/tmp", &st) == 0) return "/var/tmp";
  if (tmpdir) return tmpdir;
  return "/tmp";
}

Result<std::string, MakeError> create_dry_run_dir(const std::string& base, const std::string& run_id) {
  std::vector<std::string> made;
  if (auto r = make_dirs_noting(base, made); !r) {
    remove_made(made);
    return std::move(r).error();
  }
  std::string dir = fs::join(base, "ferrowick-dryrun-" + run_id);
  // Private to the service; a directory that already exists under this name is not used.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    remove_made(made);
    return MakeError(dir, err, os_error_text(err));
  }
  return dir;
}

}  // namespace fw::collect
