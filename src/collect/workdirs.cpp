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

Status create_dir_all(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  return {};
}

namespace {

struct Unremoved {
  std::string path;
  int error = 0;
};

// Removes everything below the directory open at `dfd`, whose path is `path`, never following a
// symbolic link. What cannot be removed is added to `left`; true when nothing was left.
bool clear_below(int dfd, const std::string& path, std::vector<Unremoved>& left) {
  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  {
    const int list_fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::UniqueDir dir(list_fd < 0 ? nullptr : fdopendir(list_fd));
    if (!dir) {
      const int err = errno;
      if (list_fd >= 0) ::close(list_fd);
      left.push_back({path, err});
      return false;
    }
    for (;;) {
      errno = 0;
      dirent* ent = readdir(dir.get());
      if (!ent) {
        if (errno != 0) {
          left.push_back({path, errno});
          return false;
        }
        break;
      }
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::move(name), is_dir});
    }
  }
  bool all = true;
  for (const auto& e : entries) {
    const std::string child = fs::join(path, e.name);
    if (e.is_dir) {
      fs::UniqueFd sub(::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        left.push_back({child, errno});
        all = false;
        continue;
      }
      if (!clear_below(sub.get(), child, left)) {
        all = false;
        continue;  // what stays inside is named already
      }
    }
    if (::unlinkat(dfd, e.name.c_str(), e.is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      left.push_back({child, errno});
      all = false;
    }
  }
  return all;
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
  std::vector<Unremoved> left;
  if (!clear_below(fd.get(), dir, left)) return failed(left[0].path, left[0].error, left.size() - 1);
  fd.reset();
  ::rmdir(dir.c_str());
  return {};
}

}  // namespace

Status reset_work_dirs(const std::string& preliminary_dir, const std::string& final_dir) {
  FW_TRY(clear_work_dir(preliminary_dir));
  FW_TRY(clear_work_dir(final_dir));
  FW_TRY(create_dir_all(preliminary_dir));
  FW_TRY(create_dir_all(final_dir));
  return {};
}

Result<CollectLock> CollectLock::acquire(const std::string& path) {
  if (auto parent = fs::parent(path); parent && !parent->empty()) {
    auto made = create_dir_all(*parent);
    if (!made) return Error("cannot create the directory of the collection lock " + path + ": " + made.error().message());
  }
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return Error("cannot open the collection lock " + path + ": " + os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
      return Error("another collection is using the work directories (lock " + path + " is held)");
    }
    return Error("cannot lock " + path + ": " + os_error_text(err));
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

Result<std::string> create_dry_run_dir(const std::string& base, const std::string& run_id) {
  FW_TRY(create_dir_all(base));
  std::string dir = fs::join(base, "ferrowick-dryrun-" + run_id);
  // Private to the service; a directory that already exists under this name is not used.
  if (::mkdir(dir.c_str(), 0700) != 0) return os_error(errno);
  return dir;
}

}  // namespace fw::collect
