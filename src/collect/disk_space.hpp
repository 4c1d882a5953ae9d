// Room on disk for the outbox store: the collection never fills the file systems it shares with
// the database and the spool. A fixed reserve stays free there for the store to claim, ack,
// evict and vacuum; a collection that would eat into it is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace fw::collect {

// What the store needs free to keep working. Its write-ahead log is checkpointed once it holds
// 100 pages and cut back to 400 KiB after that (outbox/sqlite.cpp); with the transaction that
// crosses the checkpoint (a vacuum batch is the largest) the log peaks at about 0.7 MiB
// (bench/collect/reserve_bench.cpp). Its index file takes 32 KiB, and the database grows by a
// few pages per run row until the vacuum frees old ones. The rest is headroom: for a log made
// anew after the connection was closed, and for a log that could not be checkpointed while a
// reader held it.
inline constexpr uint64_t kStoreReserveBytes = uint64_t{8} << 20;

// What a collection leaves on disk until the next one clears its work directories: the
// archive in the spool and the contents of the two work directories, in bytes.
struct Footprint {
  uint64_t archive = 0;
  uint64_t preliminary = 0;
  uint64_t final_dir = 0;
};

// A directory the collection writes to, the file system it lies on, and the bytes the
// collection is expected to add there.
struct SpaceNeed {
  fs::FsSpace space;
  uint64_t expected_bytes = 0;
};

// A file system without room for the reserve and what is expected to be written there.
struct LowSpace {
  std::string mount_point;
  uint64_t free_bytes = 0;
  uint64_t expected_bytes = 0;  // all that is expected on this file system
};

// The first file system (in the order of `needs`; directories on one device count together,
// their expected bytes summed) whose free bytes are fewer than `reserve` plus what is expected
// there; nullopt when every one has the room.
std::optional<LowSpace> find_low_space(const std::vector<SpaceNeed>& needs, uint64_t reserve);

// The bytes allocated on disk to everything below `dir` (files and directories, links not
// followed); what cannot be read counts as nothing.
uint64_t tree_bytes(const std::string& dir);

}  // namespace fw::collect
