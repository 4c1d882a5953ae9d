/*
 * Finds the plugin scripts in one directory and fixes their run order. discover_plugins keeps
 * executable regular "py" files that pass the name-prefix and blacklist filters. It then sorts
 * them with path_less and moves the backend info file to the end. path_components splits a path
 * into the components that path_less and path_equal compare.
 */
#include "collect/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "collect/plugin.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace fw::collect {

// Examples: "/a//./b/" gives "/", "a", "b"; "./x/." gives ".", "x".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back(path.substr(0, 1));
    i = 1;
  }
  bool first = true;
  // The comparison is "<=" so that the text after the last slash is still read; i == size gives an
  // empty component, which is dropped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // A "." is dropped except as the very first component of a relative path.
    if (!c.empty() && (c != "." || (first && out.empty()))) out.push_back(c);
    if (!c.empty()) first = false;
    i = j + 1;
  }
  return out;
}

bool path_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  // Components compare whole, so "a/b" sorts before "a-b", although '-' is below '/' as a byte; a
  // prefix path sorts first.
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                      [](std::string_view x, std::string_view y) { return x.compare(y) < 0; });
}

// Example: "a/./b" and "a//b" both give "a", "b" and are equal.
bool path_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

namespace {

bool excluded_by_name(const std::string& name) {
  // Names that are not valid UTF-8 are excluded outright.
  if (!text::is_valid_utf8(name)) return true;
  // rfind at position 0 tests for the prefix only.
  return name.rfind("infra_", 0) == 0 || name.rfind("perf_", 0) == 0;
}

bool blacklisted(const std::string& path, const std::string& file_name, const std::vector<std::string>& blacklist) {
  for (const auto& entry : blacklist) {
    if (entry == file_name || path_equal(entry, path)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> discover_plugins(const std::string& scripts_dir,
                                                  const std::vector<std::string>& blacklist) {
  fs::UniqueDir dir(opendir(scripts_dir.c_str()));
  if (!dir) return os_error(errno);

  std::vector<std::string> found;
  for (;;) {
    // readdir returns null both at the end and on an error; only a nonzero errno tells them apart.
    errno = 0;
    dirent* ent = readdir(dir.get());
    if (!ent) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string file_name = ent->d_name;
    if (file_name == "." || file_name == "..") continue;
    std::string path = fs::join(scripts_dir, file_name);

    struct stat st {};
    // stat follows links, so a link to a regular file passes; an entry whose status cannot be read
    // is skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto ext = fs::extension(file_name);
    if (!ext || *ext != "py") continue;
    struct stat own {};
    // The execute bit is read from the entry itself, not from a link's target; a failure here ends
    // discovery with an error rather than skipping the entry.
    if (lstat(path.c_str(), &own) != 0) return os_error(errno);
    if ((own.st_mode & S_IXUSR) == 0) continue;
    if (excluded_by_name(*fs::file_stem(file_name))) continue;
    if (blacklisted(path, file_name, blacklist)) continue;
    found.push_back(std::move(path));
  }

  // All paths share scripts_dir, so this orders them by file name, byte by byte.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  auto special = std::find_if(found.begin(), found.end(),
                              [](const std::string& p) { return fs::file_name(p) == kBackendInfoFile; });
  // rotate moves only that one script to the end and keeps the others in their sorted order.
  if (special != found.end()) std::rotate(special, special + 1, found.end());
  return found;
}

}  // namespace fw::collect
