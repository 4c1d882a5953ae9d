#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/fs.hpp"
#include "control/paths.hpp"
#include "control/service_impl.hpp"
#include "outbox/export_copy.hpp"

namespace fw::control {

namespace {

// The canonical absolute path (every link resolved), or the error number.
Result<std::string, int> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return errno;
  return std::string(resolved.get());
}

}  // namespace

OperatorError destination_exists(const std::string& target) {
  return OperatorError::invalid_args("destination already exists: " + target);
}

Result<std::string, OperatorError> prepare_export_target(const std::string& exports_dir, const std::string& dst) {
  if (!dst.empty() && dst.front() == '/') return OperatorError::invalid_args("dst must be relative");
  for (const auto& c : path_components(dst))
    if (c == "..") return OperatorError::invalid_args("dst must not contain '..'");
  // A copy is a file: a name that can only mean a directory ("a/", "a/.", ".") is refused before
  // anything is made.
  if (outbox::dst_names_directory(dst)) return OperatorError::invalid_args("dst must name a file, not a directory");
  if (outbox::dst_in_partial_dir(dst))
    return OperatorError::invalid_args("dst must not lie in " + std::string(outbox::kPartialDir) +
                                       ", the directory of exports in progress");

  struct stat st {};
  if (::stat(exports_dir.c_str(), &st) != 0) {
    // The ancestors are ordinary directories; the exports directory itself is private from the
    // moment it exists. Made open and closed afterwards, a crash between the two would leave it
    // open for good, since an exports directory that exists keeps its mode.
    int err = 0;
    if (const auto parent = fs::parent(exports_dir); parent && !parent->empty()) err = create_dirs(*parent, 0777);
    if (err == 0) err = create_dirs(exports_dir, 0700);
    if (err != 0) return OperatorError::internal("create exports dir: " + os_error_text(err));
    ::chmod(exports_dir.c_str(), 0700);  // whatever the umask took away; a failure leaves it usable
  }

  const std::string target = fs::join(exports_dir, dst);
  auto canon_exports = canonical(exports_dir);
  if (!canon_exports) return OperatorError::internal("canonicalize exports dir: " + os_error_text(canon_exports.error()));

  const auto parent = fs::parent(target);
  if (!parent) return OperatorError::invalid_args("dst has no parent");
  if (!path_within(*parent, exports_dir)) return OperatorError::invalid_args("dst escapes exports dir");
  if (auto canon_parent = canonical(*parent); canon_parent && !path_within(*canon_parent, *canon_exports))
    return OperatorError::invalid_args("dst escapes exports dir after canonicalization");

  // The copy never goes through a link at the target's name: whatever already has that name, a
  // dangling link included, is refused. The copy itself refuses a name taken in the meantime.
  if (::lstat(target.c_str(), &st) == 0) return destination_exists(target);
  (void)create_dirs(*parent, 0777);  // a failure shows in the copy
  return target;
}

}  // namespace fw::control
