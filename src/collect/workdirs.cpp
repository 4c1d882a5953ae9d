#include "collect/workdirs.hpp"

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

Status reset_work_dirs(const std::string& preliminary_dir, const std::string& final_dir) {
  std::error_code ignored;
  stdfs::remove_all(preliminary_dir, ignored);
  stdfs::remove_all(final_dir, ignored);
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
