// Temporary directories and small file helpers for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fw::test {

// A fresh directory under $TMPDIR (or /tmp), removed with all its content by the process that
// made it (a forked child that exits leaves it to its parent).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the directory and returns its full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
  pid_t owner_;
};

// Writes `content` to `path` (creating missing parent directories) and gives it `mode`.
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
// The whole content of a file; throws when it cannot be read.
std::string read_file(const std::string& path);
// True when something (a dangling link included) exists at `path`.
bool file_exists(const std::string& path);
// The names in a directory, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string& path);

// Creates a chain of `depth` directories named `name` below the existing directory `base`
// (base/name/name/...), deeper than any path the system accepts if need be; throws on failure.
void make_dir_chain(const std::string& base, const std::string& name, size_t depth);
// Removes what is left of such a chain, one level at a time with short paths only.
void remove_dir_chain(const std::string& base, const std::string& name);

}  // namespace fw::test
