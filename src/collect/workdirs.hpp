// The work directories of one collection: the guard against clearing a directory that holds
// anything else, the lock that keeps two collections apart, and the dry-run directory.
#pragma once

#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "outbox/repo.hpp"

namespace fw::collect {

using outbox::kExportsDir;

// The directories a work directory must stay clear of.
struct ProtectedDirs {
  std::string spool_dir;
  std::string db_dir;  // the database's directory: a work directory may lie inside it, not hold it
  std::string scripts_dir;
  std::string exports_dir = kExportsDir;
};

// Fails, naming the directory, when a work directory is "/", equals, contains or lies inside
// the spool, scripts or exports directory, equals or contains the database's directory, or
// when one work directory equals or contains the other. Paths are compared both as written
// (made absolute, "." and ".." resolved) and with symbolic links resolved.
Status check_work_dirs(const std::string& preliminary_dir, const std::string& final_dir, const ProtectedDirs& dirs);

// A file or directory of the collection that could not be made (or locked): the path the
// failing call was made on, its errno, and the error's text as the iteration gives it.
class MakeError {
 public:
  MakeError(std::string path, int err, std::string text)
      : path_(std::move(path)), err_(err), text_(std::move(text)) {}

  const std::string& path() const { return path_; }
  int os_error() const { return err_; }
  const std::string& to_string() const { return text_; }
  Error into_error() const { return Error(text_); }

 private:
  std::string path_;
  int err_;
  std::string text_;
};

// Removes both work directories with everything in them, without following symbolic links.
// Fails when anything of an earlier collection cannot be removed (the error names the work
// directory and the first entry that stays). A tree of any depth is cleared, with a few
// descriptors and memory that grows with the depth.
Status clear_work_dirs(const std::string& preliminary_dir, const std::string& final_dir);

// Creates the preliminary directory, then the final directory, each with its missing parents.
// A failure removes what the call made (the preliminary directory, when the final one cannot be
// made); its text is the I/O error's.
Result<void, MakeError> make_work_dirs(const std::string& preliminary_dir, const std::string& final_dir);

// clear_work_dirs, then make_work_dirs.
Status reset_work_dirs(const std::string& preliminary_dir, const std::string& final_dir);

// Removes `dir` with everything in it as the work directories are cleared; failures are ignored.
void remove_dir_tree(const std::string& dir);

// Creates a directory with all missing parents, mode 0777 before the umask. A failure removes
// the directories the call made; the error names the directory that could not be made, and its
// text is the I/O error's.
Result<void, MakeError> make_dirs(const std::string& path);

// make_dirs, with the I/O error as the error.
Status create_dir_all(const std::string& path);

// An exclusive lock on a file, held while the object lives.
class CollectLock {
 public:
  // Takes the lock without waiting, making the file (and its directory) when missing; fails at
  // once when another holder has it. A failure removes what the call made.
  static Result<CollectLock, MakeError> acquire(const std::string& path);
  CollectLock(CollectLock&& o) noexcept = default;
  CollectLock& operator=(CollectLock&&) = delete;
  CollectLock(const CollectLock&) = delete;

 private:
  explicit CollectLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;  // closing the only descriptor releases the lock
};

// The lock file of the work directories: "collect.lock" beside the preliminary directory.
std::string collect_lock_path(const std::string& preliminary_dir);

// The base of dry-run directories: TMPDIR when it names an existing path, else "/var/tmp" when
// it exists, else TMPDIR when set, else "/tmp".
std::string dry_run_base();

// Creates base/"ferrowick-dryrun-{run_id}" (missing parents with mode 0777, the directory
// itself with mode 0700; it must not exist yet) and returns its path. A failure removes what the
// call made; its text is the I/O error's.
Result<std::string, MakeError> create_dry_run_dir(const std::string& base, const std::string& run_id);

}  // namespace fw::collect
