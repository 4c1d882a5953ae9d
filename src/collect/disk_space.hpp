// Room on disk for the outbox store: the collection never fills the file systems it shares with
// the database and the spool. A fixed reserve stays free there for the store to claim, ack,
// evict and vacuum; a collection that would eat into it is skipped, and a write of the report
// that would cross it is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace fw::collect {

// What the store needs free to keep working. Its write-ahead log is checkpointed once it holds
// 100 pages and cut back to 512 KiB after that (outbox/sqlite.cpp); with the transaction that
// crosses the checkpoint (a vacuum batch is the largest) the log peaks at about 0.7 MiB
// (bench/collect/reserve_bench.cpp). Its index file takes 32 KiB, and the database grows by a
// few pages per run row until the vacuum frees old ones. The rest is headroom: for a log made
// anew after the connection was closed, and for a log that could not be checkpointed while a
// reader held it.
inline constexpr uint64_t kStoreReserveBytes = uint64_t{8} << 20;

// Reads the file system a path lies on.
using SpaceProbe = std::function<Result<fs::FsSpace, int>(const std::string&)>;

// What the plugins of a collection wrote to the two work directories, in bytes: what the next
// collection expects them to write again before it runs them.
struct Footprint {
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
  // Where the file system is mounted; for a call that found no room to make a file or directory
  // there, the path it was made on (see no_room_at).
  std::string mount_point;
  uint64_t free_bytes = 0;
  uint64_t expected_bytes = 0;  // all that is expected on this file system
  uint64_t reserve_bytes = kStoreReserveBytes;
};

// "low disk space on {mount}: {free} bytes free, {reserve} kept in reserve, {expected} expected":
// why a collection was skipped, as its run record and the one-shot run give it.
std::string low_space_text(const LowSpace& low);

// The first file system (in the order of `needs`; directories on one device count together,
// their expected bytes summed) whose free bytes are fewer than `reserve` plus what is expected
// there; nullopt when every one has the room.
std::optional<LowSpace> find_low_space(const std::vector<SpaceNeed>& needs, uint64_t reserve);

// True for the errors of a file system without room for a call: ENOSPC (no block or no inode
// left) and EDQUOT (the writer's quota of either spent).
bool is_disk_full(int err);

// The file system of `path` found without room (is_disk_full) by a call that makes an entry
// there (a directory, a file, the name a rename adds) or syncs the directory `path`: a
// shortage of inodes as likely as one of bytes. Named by `path` itself, with the free bytes as
// read now, nothing expected, and `reserve` kept when the file system is one of `guarded` (0
// otherwise, or when it cannot be read).
LowSpace no_room_at(const SpaceProbe& probe, const std::string& path, const std::vector<uint64_t>& guarded,
                    uint64_t reserve);

// The bytes allocated on disk to everything below `dir` (files and directories, links not
// followed); what cannot be read counts as nothing.
uint64_t tree_bytes(const std::string& dir);

// The room one report's writers may take: before each write to a file, the writer asks for its
// bytes, and a write that would leave less than the reserve free on a guarded file system is
// refused. The free space of a guarded file system is read before every write, so that space
// others take or free meanwhile counts; a file on one that is not guarded is read again when
// another file is written and at least every kRecheckBytes. Not thread-safe: one build uses it.
class SpaceBudget {
 public:
  // Asked for on top of every write: a write may take a block more than its bytes, and a file
  // grows its file system's metadata as well.
  static constexpr uint64_t kSlackBytes = uint64_t{64} << 10;
  static constexpr uint64_t kRecheckBytes = uint64_t{1} << 20;

  // Keeps `reserve` bytes free on the file systems of `devices`; `probe` reads the file system
  // of the file being written.
  SpaceBudget(SpaceProbe probe, uint64_t reserve, std::vector<uint64_t> devices)
      : probe_(std::move(probe)), reserve_(reserve), devices_(std::move(devices)) {}

  // True when `n` more bytes may be written to the file at `path`. False once a write would
  // leave less than the reserve free on its file system: stopped() then names it, with the
  // bytes the write asked for (slack included), and every later write is refused too. A file
  // system that is not guarded, or cannot be read, takes any write; its writes report their
  // own errors.
  bool admit(const std::string& path, uint64_t n);

  // Takes the error `err` of a write of `n` bytes to the file at `path` that the budget had let
  // through: room taken by another program after the last reading, or a file system that was
  // not guarded. True, with stopped() naming the file system as read now, when the error is
  // that the disk or the quota is full (ENOSPC, EDQUOT); every later write is refused too.
  // Any other error is the write's own: false, and nothing changes.
  bool found_full(const std::string& path, uint64_t n, int err);

  // Takes the error `err` of a call outside the writes that makes an entry at `path` (mkdir, a
  // file's creation, a rename into place) or syncs the directory `path`. True, with stopped()
  // as no_room_at gives it (naming `path`), when the error is that the disk or the quota is full;
  // every later write is refused too. Any other error is the call's own: false, and nothing
  // changes.
  bool found_no_room(const std::string& path, int err);

  const std::optional<LowSpace>& stopped() const { return stopped_; }

 private:
  void read_space(const std::string& path);

  SpaceProbe probe_;
  uint64_t reserve_;
  std::vector<uint64_t> devices_;
  std::string path_;  // the file of the last reading
  bool guarded_ = false;
  fs::FsSpace space_;      // as last read, for a guarded file system
  uint64_t since_reading_ = 0;  // bytes written to a file system not guarded since its reading
  std::optional<LowSpace> stopped_;
};

}  // namespace fw::collect
