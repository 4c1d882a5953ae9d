// A depth-first walk over a directory tree that plugins may have filled, however deep: it holds
// the root's descriptor and the current directory's (a few more for a moment), never recurses,
// and keeps per level only that directory's name, identity and remaining listing, so memory
// grows with the depth plus the number of entries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace fw::collect {

class DirWalk {
 public:
  struct Entry {
    std::string name;
    unsigned char type;  // the listing's DT_* value; DT_UNKNOWN when the file system gives none
  };

  // Starts in the directory open at `root` (taken over), whose path is `root_path`, and lists
  // it. The error is the errno of listing it.
  static Result<DirWalk, int> start(fs::UniqueFd root, std::string root_path);

  // The current directory's next entry in listing order ("." and ".." left out); null when
  // every entry has been handed out.
  const Entry* next();

  // Enters the subdirectory `name` of the current directory, never through a symbolic link, and
  // lists it. 0, or the errno of opening or listing it; the current directory then stays.
  int enter(const std::string& name);

  // Returns to the directory the current one was entered from and gives the name of the one
  // left. The way back is checked: when ".." is not that directory any more (the current one has
  // been moved), it is reached again from the root, level by level, each checked. The error is
  // the errno of the failing step, ESTALE when a level is no longer the directory entered; the
  // walk cannot go on after it.
  Result<std::string, int> leave();

  bool at_root() const { return levels_.size() == 1; }
  // The current directory.
  int fd() const { return levels_.size() == 1 ? root_.get() : current_.get(); }
  // The current directory's path: the root's path joined with the names entered.
  const std::string& path() const { return path_; }
  // The current directory's path below the root: "" at the root, else the names entered, each
  // followed by "/".
  const std::string& relative() const { return relative_; }
  // The path of an entry of the current directory.
  std::string path_of(std::string_view name) const { return fs::join(path_, name); }

 private:
  struct Level {
    std::string name;  // empty for the root
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Entry> entries;
    size_t next = 0;
    size_t path_size = 0;      // of the parent's path and relative path, restored on leaving
    size_t relative_size = 0;
  };

  DirWalk(fs::UniqueFd root, std::string root_path) : root_(std::move(root)), path_(std::move(root_path)) {}
  // Opens the current directory again from the root, checking every level on the way.
  int reopen_from_root();

  fs::UniqueFd root_;
  fs::UniqueFd current_;  // below the root only
  std::vector<Level> levels_;
  std::string path_;
  std::string relative_;
};

}  // namespace fw::collect
