// Mounts of a test's own: small tmpfs file systems (a disk that fills up) and bind mounts, in a
// mount namespace that nothing propagates back from. Mounting needs root; a test calls
// own_mount_namespace() first and is skipped with its reason elsewhere.
#pragma once

#include <string>

namespace fw::test {

// Moves this process into a mount namespace of its own (once), in which nothing propagates back
// to the host: what the test mounts is seen by it and its children only, and goes with it.
// Empty on success, otherwise why not. Call it before the process starts a thread.
std::string own_mount_namespace();

// A mount at `dir` (created when missing), undone (detached) on destruction.
class Mount {
 public:
  Mount(std::string dir, const char* source, const char* type, unsigned long flags, const std::string& options);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& error() const { return error_; }
  // New tmpfs options (its size, say) for the mounted file system.
  bool remount(const std::string& options);

 private:
  std::string dir_;
  std::string error_;
};

}  // namespace fw::test
