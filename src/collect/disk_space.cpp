/*
 * Decides whether the collection has room on disk. find_low_space checks every device before a
 * collection, and tree_bytes measures what the plugins wrote. SpaceBudget guards a report's
 * writes: it caches the last path and its reading, and admit reads the probe again when the path
 * changes, on every write to a guarded file system, and after kRecheckBytes of unguarded writes.
 * Once stopped_ is set, every later admit refuses. found_full and found_no_room turn ENOSPC or
 * EDQUOT, seen after the call, into the same stopped state.
 */
#include "collect/disk_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "collect/dir_walk.hpp"
#include "common/saturate.hpp"

namespace fw::collect {

std::optional<LowSpace> find_low_space(const std::vector<SpaceNeed>& needs, uint64_t reserve) {
  // Each device is checked once, at its first position in `needs`, with the expected bytes of
  // every need on it summed. Example: A(dev1,10), B(dev2,5), C(dev1,20) checks dev1 against 30 at
  // i=0, dev2 against 5, and skips C.
  for (size_t i = 0; i < needs.size(); ++i) {
    const fs::FsSpace& space = needs[i].space;
    bool seen = false;
    uint64_t expected = 0;
    for (size_t j = 0; j < needs.size(); ++j) {
      if (needs[j].space.device != space.device) continue;
      if (j < i) seen = true;
      expected = saturating_add(expected, needs[j].expected_bytes);
    }
    if (seen) continue;
    if (space.free_bytes < saturating_add(reserve, expected)) return LowSpace{space.mount_point, space.free_bytes, expected};
  }
  return std::nullopt;
}

std::string low_space_text(const LowSpace& low) {
  return "low disk space on " + low.mount_point + ": " + std::to_string(low.free_bytes) + " bytes free, " +
         std::to_string(low.reserve_bytes) + " kept in reserve, " + std::to_string(low.expected_bytes) + " expected";
}

uint64_t tree_bytes(const std::string& dir) {
  fs::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return 0;
  auto walk = DirWalk::start(std::move(root), dir);
  if (!walk) return 0;
  uint64_t total = 0;
  for (;;) {
    const DirWalk::Entry* e = walk->next();
    if (!e) {
      // A drained level is left; the walk ends at the root, or with the total so far when leave
      // fails.
      if (walk->at_root() || !walk->leave()) return total;
      continue;
    }
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW counts a link's own blocks; an entry that vanished or cannot be read
    // counts as nothing.
    if (::fstatat(walk->fd(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // st_blocks is counted in 512-byte units; for example, 3 blocks add 1536.
    total = saturating_add(total, static_cast<uint64_t>(st.st_blocks) * 512);
    // A subdirectory that cannot be entered adds only its own blocks.
    if (S_ISDIR(st.st_mode)) (void)walk->enter(e->name);
  }
}

bool is_disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

LowSpace no_room_at(const SpaceProbe& probe, const std::string& path, const std::vector<uint64_t>& guarded,
                    uint64_t reserve) {
  // When the probe fails, the result names `path` with 0 free and no reserve.
  LowSpace low{path, 0, 0, 0};
  if (auto space = probe(path)) {
    low.free_bytes = space->free_bytes;
    if (std::find(guarded.begin(), guarded.end(), space->device) != guarded.end()) low.reserve_bytes = reserve;
  }
  return low;
}

bool SpaceBudget::admit(const std::string& path, uint64_t n) {
  if (stopped_) return false;
  // Example: n = 100 gives need = 65636.
  const uint64_t need = saturating_add(n, kSlackBytes);
  // A guarded file system is read before every write: room another program took since the last
  // write counts at once. One that is not guarded stays so for the same file, and is read again
  // only now and then in case it was a mount that came or went.
  if (path != path_ || guarded_ || since_reading_ >= kRecheckBytes) read_space(path);
  if (!guarded_) {
    // Unguarded writes add up; after 1 MiB the next admit reads the file system again.
    since_reading_ = saturating_add(since_reading_, n);
    return true;
  }
  // The first test keeps the subtraction from wrapping. Example: 10 MiB free, 3 MiB needed and an
  // 8 MiB reserve leave 7 MiB, so the write is refused.
  if (need > space_.free_bytes || space_.free_bytes - need < reserve_) {
    stopped_ = LowSpace{space_.mount_point, space_.free_bytes, need, reserve_};
    return false;
  }
  return true;
}

bool SpaceBudget::found_full(const std::string& path, uint64_t n, int err) {
  if (!is_disk_full(err)) return false;
  // The first stop is kept.
  if (stopped_) return true;
  read_space(path);
  const uint64_t need = saturating_add(n, kSlackBytes);
  if (guarded_) {
    stopped_ = LowSpace{space_.mount_point, space_.free_bytes, need, reserve_};
  } else if (auto space = probe_(path)) {
    stopped_ = LowSpace{space->mount_point, space->free_bytes, need, 0};
  } else {
    stopped_ = LowSpace{path, 0, need, 0};
  }
  return true;
}

bool SpaceBudget::found_no_room(const std::string& path, int err) {
  if (!is_disk_full(err)) return false;
  // An earlier stop is kept.
  if (!stopped_) stopped_ = no_room_at(probe_, path, devices_, reserve_);
  return true;
}

void SpaceBudget::read_space(const std::string& path) {
  path_ = path;
  since_reading_ = 0;
  auto space = probe_(path);
  // A failed probe counts as not guarded.
  guarded_ = space && std::find(devices_.begin(), devices_.end(), space->device) != devices_.end();
  // space_ is replaced only for a guarded reading, so it may hold an older one.
  if (!guarded_) return;
  space_ = std::move(*space);
}

}  // namespace fw::collect
