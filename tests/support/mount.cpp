/*
 * Sets up a private mount namespace once per process, and gives scoped mounts that record their
 * error instead of throwing.
 */
#include "support/mount.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fw::test {

std::string own_mount_namespace() {
  // The lambda runs only once; every later call returns its first result, whether success or a
  // reason.
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // Making / recursively private keeps later mounts from propagating to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("making / private: ") + std::strerror(errno);
    return "";
  }();
  return why;
}

Mount::Mount(std::string dir, const char* source, const char* type, unsigned long flags, const std::string& options)
    : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), 0755);
  // The mkdir result is ignored, so an existing directory is used as it is; empty options pass no
  // data, and a failure is kept in error_ rather than thrown.
  if (::mount(source, dir_.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
    error_ = "mount " + dir_ + ": " + std::strerror(errno);
}

Mount::~Mount() {
  // Only a successful mount is detached; MNT_DETACH detaches it even while files on it are still
  // in use.
  if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Mount::remount(const std::string& options) {
  return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0;
}

}  // namespace fw::test
