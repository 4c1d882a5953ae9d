// The lock that makes one store the owner of the outbox database's files: a hidden file beside
// the database, ".{name}.lock", locked (flock) for as long as the store lives, and holding the
// owner's process id. Only the owner settles copies, puts back a removed file, keeps a copy
// beside a file it does not own or starts a fresh log; a store that did not get the lock (a
// one-shot run beside the running service) reads and writes the database but leaves its files
// to the owner. A second service on the same files is refused at its start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "outbox/db_names.hpp"

namespace fw::outbox {

// The lock's name for the database at `db_path`.
std::string lock_path(const std::string& db_path);

class StoreLock {
 public:
  // Takes the lock of the database at `db_path` without waiting. nullopt when another process
  // holds it; an error when the lock file cannot be made or locked (its directory missing or
  // not writable). The lock file is made when missing and never removed.
  static Result<std::optional<std::unique_ptr<StoreLock>>, std::string> try_take(const std::string& db_path);

  // The process that holds the lock of `db_path`, as its lock file says (nullopt when it names
  // none).
  static std::optional<pid_t> holder(const std::string& db_path);
  // The error a store gets that needs the lock another process holds: "{lock} is held by
  // process {pid} ({command})", the command where it can be read, or "{lock} is held by another
  // process".
  static std::string held_elsewhere(const std::string& db_path);

  // Whether the lock's name still leads to the file that is locked. Any thread.
  bool intact() const;
  // Takes the lock again at its name after the file was removed or replaced: true when it is
  // this store's again; false when another process holds the file now at the name. Any thread.
  Result<bool, std::string> take_again();

  const std::string& path() const { return path_; }

 private:
  StoreLock(std::string path, fs::UniqueFd fd, FileId id) : path_(std::move(path)), fd_(std::move(fd)), id_(id) {}
  // Opens, locks and checks the file at `path`: its descriptor and identity, nullopt when it is
  // locked by another process.
  static Result<std::optional<std::pair<fs::UniqueFd, FileId>>, std::string> lock_at(const std::string& path);

  const std::string path_;
  mutable std::mutex mu_;
  fs::UniqueFd fd_;
  FileId id_;
};

}  // namespace fw::outbox
