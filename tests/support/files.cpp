/*
 * File helpers for tests. TempDir owns a mkdtemp directory and is tied to the process that created
 * it. The free functions read, write and list files. The directory-chain pair builds and
 * dismantles nesting deeper than a path can express, by working through descriptors and through
 * renames relative to base.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fw::test {

namespace stdfs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fw-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + tmpl);
  path_ = tmpl;
  owner_ = ::getpid();
}

TempDir::~TempDir() {
  // A forked child that runs this destructor leaves the directory to its parent; removal errors
  // are ignored.
  if (::getpid() != owner_) return;
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p);
  return p;
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  {
    // The stream closes at the end of this block, before chmod, so the mode is set on the complete
    // content and is not reduced by the umask.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable directory ends the loop quietly, giving an empty or partial list; the
  // sort makes the order stable for comparisons.
  for (auto it = stdfs::directory_iterator(path, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void make_dir_chain(const std::string& base, const std::string& name, size_t depth) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + base);
  for (size_t i = 0; i < depth; ++i) {
    int next = -1;
    // Each step passes a single name relative to fd, so no path handed to the kernel grows with
    // the depth; a name that already exists makes mkdirat fail and the function throw.
    if (::mkdirat(fd, name.c_str(), 0755) == 0) next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (next < 0) throw std::runtime_error("cannot extend the chain below " + base + " at level " + std::to_string(i));
    fd = next;
  }
  ::close(fd);
}

void remove_dir_chain(const std::string& base, const std::string& name) {
  // base/name/name moves up to take the place of base/name: the chain is one level shorter.
  const std::string top = base + "/" + name, second = top + "/" + name, spare = base + "/.chain-up";
  // Example with base/a/a/a: base/a/a becomes base/.chain-up, the emptied base/a is removed and
  // .chain-up is renamed to base/a, leaving base/a/a. The loop ends when base/a has no child named
  // a, and the last rmdir removes it. Any failing step stops the work.
  while (::rename(second.c_str(), spare.c_str()) == 0) {
    if (::rmdir(top.c_str()) != 0 || ::rename(spare.c_str(), top.c_str()) != 0) return;
  }
  ::rmdir(top.c_str());
}

}  // namespace fw::test
