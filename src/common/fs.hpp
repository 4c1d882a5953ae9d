// File-system helpers every subsystem needs: owned descriptors and directory streams, writing
// a whole buffer, copying between descriptors, reading a whole file, opening a file the program
// stored earlier, syncing a directory, the free space of a path's file system, and lexical path
// parts (no file-system access).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fw::fs {

// An owned file descriptor, closed when the owner goes away. Move-only; -1 is "none".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing; the object holds none afterwards.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its close error is not reported) and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const noexcept;
};
// An open directory stream, closed when the owner goes away.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Writes all of `data` to `fd`, retrying after interruptions and short writes. 0, or the errno
// of the failing write; a write that accepts no byte counts as EIO.
int write_all(int fd, std::string_view data) noexcept;

// Copies everything `in` yields until its end, but no more than `limit` bytes, to `out`; the
// number of bytes copied, or the errno of the failing read or write.
Result<uint64_t, int> copy_all(int in, int out, uint64_t limit = UINT64_MAX);

// One read of at most `len` bytes from `fd`, repeated after an interruption: the number of bytes
// read (0 at the end), or the errno.
Result<size_t, int> read_some(int fd, void* buf, size_t len) noexcept;

// The whole content of the file at `path`. The error is the errno of the failing call
// (EISDIR for a directory).
Result<std::string, int> read_file(const std::string& path);

// As read_file, for a file that must hold at most `max_bytes`: EFBIG, with nothing read, for a
// regular file that is larger, and as soon as more than `max_bytes` arrive from anything else
// (a pipe, a FIFO, a character device). Memory stays within the bound plus one read buffer.
Result<std::string, int> read_file_limited(const std::string& path, size_t max_bytes);

// Opens the file at `path` that the program stored earlier with `size` bytes, for reading. The
// open neither waits (a FIFO or a device at the name is not waited on) nor follows a symbolic
// link at the name, and the open descriptor must show a regular file of exactly `size` bytes.
// A reader reads no more than `size` bytes from it. The error is a text: the OS error of the
// open, "a symbolic link, not a regular file", "not a regular file", or
// "{actual} bytes, not the recorded {size}".
Result<UniqueFd, std::string> open_stored_file(const std::string& path, uint64_t size);

// Opens the directory at `path` and fsyncs it, so that entries created, renamed or removed in
// it are durable. The error is os_error_text(errno).
Status fsync_dir(const std::string& path);

// Gives the file `from` (in the directory open at `from_dir`, or AT_FDCWD) the name `to` (in
// `to_dir`), unless that name is taken: an existing file, link or directory is never replaced.
// On a file system without a no-replace rename, a second name is made (only where none
// exists) and the first one removed. 0, or the errno (EEXIST: the name is taken).
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept;

// The file system a path lies on, as a check for free space sees it.
struct FsSpace {
  uint64_t device = 0;      // st_dev: the same for every path on one file system
  std::string mount_point;  // the topmost directory above the path on that device
  uint64_t free_bytes = 0;  // what an unprivileged writer may still use: f_bavail * f_frsize
};

// The file system of `path`, or of its nearest existing ancestor when `path` does not exist
// (yet): a directory still to be made will be made there. A relative path is taken from the
// working directory. The error is the errno of the failing stat or statvfs.
Result<FsSpace, int> space_of(const std::string& path);

// The text of `err`, the errno of writing the file at `path`. When the file's file system is
// full (ENOSPC) or the writer's quota on it is spent (EDQUOT), the text names the file and where
// that file system is mounted: "writing {path} on the file system mounted at {mount}: {error}".
std::string write_error_text(int err, const std::string& path);

// Lexical path parts, with the usual path-API component rules: a leading "/" is the root,
// repeated and trailing slashes are ignored, and "." is dropped except as the first
// component of a relative path. ".." and a leading "." are components without a file name.
//   parent("/var/lib/x/spool/") == "/var/lib/x"   parent("spool") == ""   parent("/") == nullopt
//   parent("") == nullopt   parent("/a") == "/"   parent("./a") == "."   parent("a/..") == "a"
std::optional<std::string> parent(std::string_view path);
//   file_name("/a/b.txt") == "b.txt"   file_name("/a/b/") == "b"   file_name("/") == nullopt
//   file_name("a/..") == nullopt
std::optional<std::string> file_name(std::string_view path);
// The file name without its last extension: "a.tar.gz" -> "a.tar", ".bashrc" -> ".bashrc",
// "a." -> "a". nullopt when there is no file name.
std::optional<std::string> file_stem(std::string_view path);
// The last extension without the dot: "a.tar.gz" -> "gz", "a." -> "", ".bashrc" -> nullopt,
// "a" -> nullopt.
std::optional<std::string> extension(std::string_view path);
// `b` when it is absolute; otherwise a + "/" + b, without doubling a trailing slash of `a`.
// join("", b) == b; join(a, "") == a + "/".
std::string join(std::string_view a, std::string_view b);

}  // namespace fw::fs
