#include "collect/disk_space.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "collect/dir_walk.hpp"
#include "common/saturate.hpp"

namespace fw::collect {

std::optional<LowSpace> find_low_space(const std::vector<SpaceNeed>& needs, uint64_t reserve) {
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

uint64_t tree_bytes(const std::string& dir) {
  fs::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return 0;
  auto walk = DirWalk::start(std::move(root), dir);
  if (!walk) return 0;
  uint64_t total = 0;
  for (;;) {
    const DirWalk::Entry* e = walk->next();
    if (!e) {
      if (walk->at_root() || !walk->leave()) return total;
      continue;
    }
    struct stat st {};
    if (::fstatat(walk->fd(), e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total = saturating_add(total, static_cast<uint64_t>(st.st_blocks) * 512);
    if (S_ISDIR(st.st_mode)) (void)walk->enter(e->name);
  }
}

}  // namespace fw::collect
