/*
 * Splits and compares paths as strings, component by component, and creates directory chains with
 * mkdir. path_within depends on path_components putting both of its paths into the same normal
 * form.
 */
#include "control/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace fw::control {

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // "./a" gives ".", "a", but "a/./b" and "/./a" drop the "."; because components are compared
    // whole, "ab" does not count as lying within "a".
    if (!c.empty() && (c != "." || (out.empty() && i == 0))) out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

bool path_within(std::string_view path, std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  if (b.size() > p.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

int create_dirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Each prefix ending before a slash, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    // A prefix ending in a slash, from repeated slashes or a trailing one, was already tried
    // without that slash.
    if (path[i - 1] == '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    // EEXIST is accepted only if the entry already there is a directory, as stat sees it after
    // following links.
    if (err != EEXIST) return err;
    if (::stat(prefix.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

}  // namespace fw::control
