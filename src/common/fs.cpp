/*
 * Implements the file-system helpers over POSIX calls: descriptor and directory ownership, loops
 * that retry interrupted reads and writes, whole-file reads with an optional byte bound, a checked
 * open of a stored file, directory fsync, a no-replace rename, a free-space lookup and lexical
 * path splitting. The low-level helpers report raw errno values, and the higher ones turn them
 * into text where callers show it. Lexical path parts all come from one tokenizer, components,
 * whose byte ranges let parent and file_name slice the original string; file_stem and extension
 * build on file_name.
 */
#include "common/fs.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <vector>

namespace fw::fs {

void UniqueFd::reset(int fd) noexcept {
  // A holder of -1 closes nothing, so resetting an empty UniqueFd only stores fd.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void DirCloser::operator()(DIR* d) const noexcept { ::closedir(d); }

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts no byte from a non-empty buffer would loop forever, so it ends as EIO.
    if (w == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return 0;
}

Result<uint64_t, int> copy_all(int in, int out, uint64_t limit) {
  constexpr size_t kBuffer = 64 * 1024;
  auto buf = std::make_unique<char[]>(kBuffer);
  uint64_t total = 0;
  while (total < limit) {
    // Each read asks for no more than the bytes still allowed, so total never exceeds limit; with
    // limit 100 the first read asks for at most 100 bytes.
    const auto n = read_some(in, buf.get(), static_cast<size_t>(std::min<uint64_t>(kBuffer, limit - total)));
    if (!n) return unexpected(n.error());
    // Input that ends before the limit returns the smaller count.
    if (*n == 0) break;
    if (const int err = write_all(out, {buf.get(), *n}); err != 0) return unexpected(err);
    total += *n;
  }
  return total;
}

Result<size_t, int> read_some(int fd, void* buf, size_t len) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(errno);
  }
}

Result<UniqueFd, std::string> open_stored_file(const std::string& path, uint64_t size) {
  // O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOFOLLOW makes a symbolic link at the
  // final name fail with ELOOP, which is mapped to its own text below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return std::string("a symbolic link, not a regular file");
    return os_error_text(errno);
  }
  struct stat st {};
  // The checks use the opened descriptor rather than the path, so they describe the very file that
  // is returned.
  if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (static_cast<uint64_t>(st.st_size) != size)
    return std::to_string(st.st_size) + " bytes, not the recorded " + std::to_string(size);
  return fd;
}

namespace {

Result<std::string, int> read_bounded(const std::string& path, std::optional<size_t> max_bytes) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return errno;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // A regular file's size is checked before anything is read; other kinds have no usable size and
  // are bounded while reading.
  if (max_bytes && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > *max_bytes) return EFBIG;
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // A regular file that grew since fstat, or a stream without a size.
    if (max_bytes && static_cast<size_t>(n) > *max_bytes - out.size()) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string, int> read_file(const std::string& path) { return read_bounded(path, std::nullopt); }

Result<std::string, int> read_file_limited(const std::string& path, size_t max_bytes) {
  return read_bounded(path, max_bytes);
}

Status fsync_dir(const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.valid()) return os_error(errno);
  if (::fsync(f.get()) != 0) return os_error(errno);
  return {};
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS is taken to mean the flag is unsupported; any other error, EEXIST included,
  // is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a second name, made only where none exists, then the
  // first one goes.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

namespace {

namespace stdfs = std::filesystem;

// The directory where the file system of the existing directory `dir` (device `dev`) is
// mounted: going up while the parent is on the same device.
std::string mount_point_of(stdfs::path dir, dev_t dev) {
  char resolved[PATH_MAX];
  // Resolving symbolic links first makes the upward walk follow the real directories; if realpath
  // fails, the path is used as given.
  if (::realpath(dir.c_str(), resolved) != nullptr) dir = resolved;
  // Stops at the root, which has no relative path, or at the first parent that is missing or on
  // another device.
  while (dir.has_relative_path()) {
    const stdfs::path up = dir.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = up;
  }
  return dir.string();
}

}  // namespace

Result<FsSpace, int> space_of(const std::string& path) {
  std::error_code ec;
  // An empty path means the working directory.
  stdfs::path p = stdfs::absolute(path.empty() ? "." : path, ec);
  if (ec) return ec.value();
  p = p.lexically_normal();
  // After lexically_normal, "/a/b/" has an empty file name; taking its parent gives "/a/b".
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // a trailing "/"
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    // Only a missing entry or a non-directory in the path moves the search up; other errors, and a
    // failure at the root itself, are returned.
    if ((errno != ENOENT && errno != ENOTDIR) || !p.has_relative_path()) return errno;
    p = p.parent_path();
  }
  // A file that exists stands for the directory that holds it.
  if (!S_ISDIR(st.st_mode)) p = p.parent_path();
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return errno;
  FsSpace out;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.mount_point = mount_point_of(p, st.st_dev);
  // The product is taken in 128 bits and clamped, so a large block count times block size cannot
  // wrap.
  const unsigned __int128 free = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  out.free_bytes = free > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(free);
  return out;
}

std::string write_error_text(int err, const std::string& path) {
  // Only a full file system or a spent quota warrants the extra space_of lookup.
  if (err != ENOSPC && err != EDQUOT) return os_error_text(err);
  auto where = space_of(path);
  // If the lookup fails, the text still names the path, with "(unknown)" as the mount point.
  const std::string mount = where ? where->mount_point : std::string("(unknown)");
  return "writing " + path + " on the file system mounted at " + mount + ": " + os_error_text(err);
}

namespace {

enum class Kind { Root, CurDir, ParentDir, Normal };

struct Component {
  Kind kind;
  size_t begin, end;  // byte range in the path
};

// Splits a path into components the way the usual path APIs do: a leading "/" is the root,
// repeated and trailing slashes are ignored, and "." is dropped except as the first
// component of a relative path.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Kind::Root, 0, 1});
    i = 1;
  }
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view name = p.substr(i, j - i);
    if (name == ".") {
      // Only a "." at byte 0 is kept: "./a" yields CurDir then a, "a/./b" yields a then b, and
      // "/./a" yields the root then a.
      if (i == 0) out.push_back({Kind::CurDir, i, j});
    } else if (name == "..") {
      out.push_back({Kind::ParentDir, i, j});
    } else {
      out.push_back({Kind::Normal, i, j});
    }
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> parent(std::string_view path) {
  const auto comps = components(path);
  // The empty path and the root alone have no parent.
  if (comps.empty() || comps.back().kind == Kind::Root) return std::nullopt;
  // A single relative component, or a lone "." or "..", has the empty path as parent.
  if (comps.size() == 1) return std::string();
  // Slicing up to the end of the second-to-last component drops trailing slashes: for "/a" that
  // component is the root (bytes 0 to 1), giving "/".
  return std::string(path.substr(0, comps[comps.size() - 2].end));
}

std::optional<std::string> file_name(std::string_view path) {
  const auto comps = components(path);
  // The root, a leading "." and ".." have no file name.
  if (comps.empty() || comps.back().kind != Kind::Normal) return std::nullopt;
  const Component& c = comps.back();
  return std::string(path.substr(c.begin, c.end - c.begin));
}

namespace {

// (stem, extension) of a file name: split at the last dot, unless that dot is the first
// character (".bashrc" has no extension).
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A name with no dot, or whose only dot is the first character, is all stem.
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  // "a." splits into "a" and an empty extension, not nullopt.
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::optional<std::string> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).first;
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).second;
}

std::string join(std::string_view a, std::string_view b) {
  // An absolute b replaces a entirely.
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace fw::fs
