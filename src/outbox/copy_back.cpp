#include "outbox/copy_back.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace fw::outbox {

namespace {

// The files SQLite keeps beside a database and pairs with whatever database has the name.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

DbError io_error(const std::string& what, int err) { return DbError{what + ": " + os_error_text(err), 0}; }

// Whether this process has the file `st` describes open (SQLite's connections keep their log
// and its index open for as long as they live).
bool open_in_this_process(const struct stat& st) {
  fs::UniqueDir fds(::opendir("/proc/self/fd"));
  if (!fds) return false;
  const int own = ::dirfd(fds.get());
  while (const dirent* e = ::readdir(fds.get())) {
    struct stat open_file {};
    if (::fstatat(own, e->d_name, &open_file, 0) == 0 && open_file.st_dev == st.st_dev &&
        open_file.st_ino == st.st_ino)
      return true;
  }
  return false;
}

// 1: something has the name; 0: nothing; -errno when that cannot be told.
int name_taken(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -errno;
}

// The directory of `path`, "." when it has none.
std::string dir_of(const std::string& path) {
  const auto p = fs::parent(path);
  return p && !p->empty() ? *p : std::string(".");
}

// Copies the database as `c` sees it (its write-ahead log included) to the new file `dest` with
// VACUUM INTO and syncs the copy; on an error nothing is left at `dest`.
DbResult<void> copy_to(Connection& c, const std::string& dest) {
  auto vacuum = c.prepare("VACUUM INTO ?1");
  if (!vacuum) return std::move(vacuum).error();
  vacuum->bind(1, dest);
  if (auto copied = vacuum->run(); !copied) {
    (void)::unlink(dest.c_str());
    return std::move(copied).error();
  }
  fs::UniqueFd f(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid() || ::fsync(f.get()) != 0) {
    DbError e = io_error(dest, errno);
    (void)::unlink(dest.c_str());
    return e;
  }
  return {};
}

}  // namespace

DbResult<CopyBack> copy_back(Connection& c, const std::string& path) {
  const auto name = fs::file_name(path);
  if (!name) return DbError{"no file name in " + path, 0};
  const std::string dir = dir_of(path);

  struct stat st {};
  if (const int taken = name_taken(path, st); taken != 0) {
    if (taken < 0) return io_error(path, -taken);
    return CopyBack::PathTaken;
  }
  std::vector<std::string> own_side_files;
  for (const char* suffix : kSideSuffixes) {
    const std::string side = path + suffix;
    const int taken = name_taken(side, st);
    if (taken < 0) return io_error(side, -taken);
    if (taken == 0) continue;
    if (!open_in_this_process(st)) return CopyBack::PathTaken;
    own_side_files.push_back(side);
  }

  const std::string copy = fs::join(dir, "." + *name + "." + Uuid::new_v4().to_string() + ".restore");
  auto fail = [&](DbError e) -> DbResult<CopyBack> {
    (void)::unlink(copy.c_str());
    return e;
  };
  if (auto copied = copy_to(c, copy); !copied) return std::move(copied).error();
  // Left beside the copy, they would be read as its own log.
  for (const std::string& side : own_side_files)
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) return fail(io_error(side, errno));
  if (const int err = fs::rename_noreplace(AT_FDCWD, copy.c_str(), AT_FDCWD, path.c_str()); err != 0) {
    if (err == EEXIST) {
      (void)::unlink(copy.c_str());
      return CopyBack::PathTaken;
    }
    return fail(io_error(path, err));
  }
  // The copy has the path whatever becomes of this: only how it would fare in a crash is at
  // stake, and the connection must move over to it all the same.
  (void)fs::fsync_dir(dir);
  return CopyBack::Published;
}

DbResult<std::string> keep_copy(Connection& c, const std::string& path) {
  const std::string copy = path + "." + Uuid::new_v4().to_string() + ".kept";
  if (auto copied = copy_to(c, copy); !copied) return std::move(copied).error();
  (void)fs::fsync_dir(dir_of(path));
  return copy;
}

}  // namespace fw::outbox
