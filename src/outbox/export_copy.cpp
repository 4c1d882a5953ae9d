#include "outbox/export_copy.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.hpp"

namespace fw::outbox {

namespace {

std::string io_text(int err) { return os_error_text(err); }

std::string refused_for(int err) {
  if (err == ELOOP) return "destination passes through a symbolic link";
  return "destination escapes the exports directory";
}

// The components of a relative path, "." and empty ones left out.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string c = p.substr(i, j - i);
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

constexpr const char* kBusy = "another export to this destination is in progress";

// Opens "<name>.partial" in `dir` for writing, as this export's own: created if missing, or
// taken over when an earlier attempt that has ended left it behind. The file is locked for as
// long as the returned descriptor (or a duplicate) stays open; an export in progress holds that
// lock, so its file is never taken over. Only a regular file with no other link is taken over,
// and it is emptied first; a link or anything else at the name is refused. Returns the fd or an
// error text.
Result<int, std::string> open_partial(int dir, const std::string& partial) {
  // Bounded: each round that loses the name to a finishing export starts afresh.
  for (int round = 0; round < 8; ++round) {
    // Nothing but a regular file is opened: a device or a FIFO at the name is not ours.
    struct stat there {};
    if (::fstatat(dir, partial.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode))
      return io_text(EEXIST);
    fs::UniqueFd fd(::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      // A symbolic link (ELOOP) or a directory at the name is not ours to replace.
      if (errno == ELOOP || errno == EISDIR) return io_text(EEXIST);
      return io_text(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_text(errno);
    if (!S_ISREG(st.st_mode)) return io_text(EEXIST);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::string(kBusy);
      return io_text(errno);
    }
    // The name may have moved on while the lock was awaited: the export that held it renamed
    // its file into place, or removed it. Only the file still at the name is ours.
    struct stat now {};
    if (::fstatat(dir, partial.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return io_text(errno);
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    // Emptying a file that has another name would change that file too.
    if (::fstat(fd.get(), &st) != 0) return io_text(errno);
    if (st.st_nlink != 1) return io_text(EEXIST);
    if (::ftruncate(fd.get(), 0) != 0) return io_text(errno);
    return fd.release();
  }
  return std::string(kBusy);
}

}  // namespace

Result<void, std::string> export_copy(const std::string& src, const std::string& base, const std::string& dst,
                                      ResolveMode mode) {
  if (dst.empty() || dst.front() == '/') return std::string("destination must be a relative path");
  auto parts = components(dst);
  if (parts.empty()) return std::string("destination names no file");
  for (const auto& c : parts)
    if (c == "..") return std::string("destination must not contain '..'");
  const std::string name = parts.back();
  parts.pop_back();
  const std::string partial = name + ".partial";

  fs::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return io_text(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io_text(errno);

  fs::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd.valid()) return io_text(errno);
  int pfd = open_beneath(base_fd.get(), parts, mode);
  if (pfd < 0) {
    int err = -pfd;
    if (err == EXDEV || err == ELOOP) return refused_for(err);
    return io_text(err);
  }
  fs::UniqueFd dir(pfd);

  auto opened = open_partial(dir.get(), partial);
  if (!opened) return std::move(opened).error();
  fs::UniqueFd out(*opened);
  // A second descriptor keeps the lock until the file has its final name; `out` is closed
  // before the rename so that a failing close is seen.
  fs::UniqueFd lock(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock.valid()) {
    const int err = errno;
    ::unlinkat(dir.get(), partial.c_str(), 0);
    return io_text(err);
  }

  auto fail = [&](std::string text) -> Result<void, std::string> {
    out.reset();
    ::unlinkat(dir.get(), partial.c_str(), 0);
    return text;
  };

  if (auto copied = fs::copy_all(in.get(), out.get()); !copied) return fail(io_text(copied.error()));
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(io_text(errno));
  if (::fsync(out.get()) != 0) return fail(io_text(errno));
  if (::close(out.release()) != 0) return fail(io_text(errno));
  if (::renameat(dir.get(), partial.c_str(), dir.get(), name.c_str()) != 0) return fail(io_text(errno));
  lock.reset();
  if (::fsync(dir.get()) != 0) return io_text(errno);
  return {};
}

}  // namespace fw::outbox
