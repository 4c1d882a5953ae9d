#include "outbox/export_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.hpp"
#include "common/uuid.hpp"

namespace fw::outbox {

namespace {

using ExportIo = OutboxStoreError::ExportIo;

ExportIo io_error(int err) { return ExportIo{os_error_text(err)}; }

ExportIo refused_for(int err) {
  if (err == ELOOP) return ExportIo{"destination passes through a symbolic link"};
  return ExportIo{"destination escapes the exports directory"};
}

// The components of a relative path, "." and empty ones left out.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string c(p.substr(i, j - i));
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

// Opens the directory made of `parts` beneath `base_fd`. Returns the fd or -errno.
int open_walk(int base_fd, const std::vector<std::string>& parts) {
  int cur = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -errno;
  for (const auto& c : parts) {
    int next = ::openat(cur, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (next < 0 && err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(cur, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    ::close(cur);
    if (next < 0) return -err;
    cur = next;
  }
  return cur;
}

int open_beneath(int base_fd, const std::vector<std::string>& parts, ResolveMode mode) {
  if (mode == ResolveMode::Auto) {
    std::string rel;
    for (const auto& c : parts) {
      rel += c;
      rel += '/';
    }
    if (rel.empty()) rel.push_back('.');
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Kernels before 5.6, or a sandbox that filters the call: walk the components instead.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -errno;
  }
  return open_walk(base_fd, parts);
}

// The directory of exports in progress beneath `base_fd`, created when missing; never reached
// through a link.
Result<fs::UniqueFd, ExportIo> open_partial_dir(int base_fd) {
  const std::string name(kPartialDir);
  if (::mkdirat(base_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return ExportIo{name + ": " + os_error_text(errno)};
  fs::UniqueFd dir(::openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return ExportIo{name + ": " + os_error_text(errno)};
  return dir;
}

// Whether the name `name` in `dir` still refers to the file open at `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat at_name {}, open_file {};
  return ::fstatat(dir, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open_file) == 0 &&
         at_name.st_dev == open_file.st_dev && at_name.st_ino == open_file.st_ino;
}

// Removes what interrupted exports left in the directory of exports in progress: every regular
// file that no export holds locked. A running export locks its file before it writes a byte and
// until the file has its final name, so nothing of one in progress is touched.
void remove_stale_partials(int pdir) {
  const int listing = ::fcntl(pdir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  fs::UniqueDir d(::fdopendir(listing));
  if (!d) {
    ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    fs::UniqueFd f(::openat(pdir, e->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid()) continue;
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (still_named(pdir, e->d_name, f.get())) ::unlinkat(pdir, e->d_name, 0);
  }
}

struct Partial {
  fs::UniqueFd fd;  // open for writing and locked
  std::string name;
};

// A new file of a name of its own in the directory of exports in progress, locked.
Result<Partial, ExportIo> create_partial(int pdir) {
  // A round is lost only to a removal of stale files that took the new file for one in the
  // moment before it was locked; that file goes, and the next round makes another.
  for (int round = 0; round < 8; ++round) {
    Partial p{fs::UniqueFd(), Uuid::new_v4().to_string() + ".partial"};
    p.fd.reset(::openat(pdir, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!p.fd.valid()) {
      if (errno == EEXIST) continue;
      return io_error(errno);
    }
    if (::flock(p.fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      const int err = errno;
      ::unlinkat(pdir, p.name.c_str(), 0);
      return io_error(err);
    }
    if (!still_named(pdir, p.name.c_str(), p.fd.get())) continue;
    return p;
  }
  return io_error(EAGAIN);
}

}  // namespace

bool dst_names_directory(std::string_view dst) {
  if (!dst.empty() && dst.back() == '/') return true;
  const size_t slash = dst.rfind('/');
  return dst.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".";
}

bool dst_in_partial_dir(std::string_view dst) {
  const auto parts = components(dst);
  return !parts.empty() && parts.front() == kPartialDir;
}

Result<void, ExportIo> export_copy(const std::string& src, uint64_t src_size, const std::string& base,
                                   const std::string& dst, ResolveMode mode) {
  if (dst.empty() || dst.front() == '/') return ExportIo{"destination must be a relative path"};
  if (dst_names_directory(dst)) return ExportIo{"destination names a directory"};
  auto parts = components(dst);
  for (const auto& c : parts)
    if (c == "..") return ExportIo{"destination must not contain '..'"};
  if (parts.front() == kPartialDir) return ExportIo{"destination lies in the directory of exports in progress"};
  const std::string name = parts.back();
  parts.pop_back();

  auto opened = fs::open_stored_file(src, src_size);
  if (!opened) return ExportIo{std::move(opened).error()};
  fs::UniqueFd in = std::move(opened).value();
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io_error(errno);

  fs::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.valid()) return io_error(errno);
  int dfd = open_beneath(base_fd.get(), parts, mode);
  if (dfd < 0) {
    int err = -dfd;
    if (err == EXDEV || err == ELOOP) return refused_for(err);
    return io_error(err);
  }
  fs::UniqueFd dir(dfd);

  auto pdir = open_partial_dir(base_fd.get());
  if (!pdir) return std::move(pdir).error();
  remove_stale_partials(pdir->get());
  auto created = create_partial(pdir->get());
  if (!created) return std::move(created).error();
  Partial partial = std::move(created).value();
  // A second descriptor keeps the lock until the file has its final name; the first is closed
  // before that, so that a failing close is seen.
  fs::UniqueFd lock(::fcntl(partial.fd.get(), F_DUPFD_CLOEXEC, 0));

  auto fail = [&](ExportIo e) -> Result<void, ExportIo> {
    partial.fd.reset();
    ::unlinkat(pdir->get(), partial.name.c_str(), 0);
    return e;
  };
  if (!lock.valid()) return fail(io_error(errno));

  auto copied = fs::copy_all(in.get(), partial.fd.get(), src_size);
  if (!copied) return fail(io_error(copied.error()));
  if (*copied != src_size)
    return fail(ExportIo{"the archive ended after " + std::to_string(*copied) + " of " + std::to_string(src_size) +
                         " bytes"});
  if (::fchmod(partial.fd.get(), st.st_mode & 0777) != 0) return fail(io_error(errno));
  if (::fsync(partial.fd.get()) != 0) return fail(io_error(errno));
  if (::close(partial.fd.release()) != 0) return fail(io_error(errno));
  if (const int err = fs::rename_noreplace(pdir->get(), partial.name.c_str(), dir.get(), name.c_str()); err != 0) {
    ExportIo e = io_error(err);
    e.destination_exists = err == EEXIST;
    return fail(std::move(e));
  }
  lock.reset();
  if (::fsync(dir.get()) != 0) return io_error(errno);
  return {};
}

}  // namespace fw::outbox
