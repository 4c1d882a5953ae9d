// The vacuum's sweep of archive files that no outbox message names: which files count as
// orphans, and the listing of the spool directories a few files at a time.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace fw::daemon {

// Archives younger than this are spared: a collection may still be writing one, or have
// renamed it into the spool without having stored its message yet.
inline constexpr int64_t kOrphanGraceSecs = 3600;

// The run an archive file name stands for, as lower-case hyphenated UUID text: the name
// without ".tar.gz.partial" (or else ".tar.gz"), read as a UUID in any of its text forms.
// nullopt when the rest is no UUID.
std::optional<std::string> spool_file_run_id(std::string_view name);

enum class SweepDecision {
  NotAnArchive,  // the name names no run: left alone
  TooYoung,      // modified less than the grace period ago (or in the future)
  Candidate,     // removed unless a message names its run
};

// The decision for one regular file of the spool (or its ".tmp") with this name and
// modification time, given now and the grace period (Unix seconds).
SweepDecision judge_spool_file(std::string_view name, int64_t mtime, int64_t now, int64_t grace_secs);

// An archive that is an orphan unless a message names its run.
struct OrphanCandidate {
  std::string path;
  std::string run_id;
};

// Lists the candidates among the regular files (symbolic links followed for the test) of each
// directory in turn, a few at a time, so that neither the listing nor the question which runs
// messages name grows with the spool. A directory whose status cannot be read is skipped; a
// failure to list one is an error. One caller at a time.
class OrphanScan {
 public:
  // A file modified before `spared_since` (Unix seconds) is taken as modified then, so that
  // the grace period counts from that moment at the earliest.
  OrphanScan(std::vector<std::string> dirs, int64_t now, int64_t grace_secs, int64_t spared_since = 0);

  // The next at most `max` candidates; empty once every directory has been listed.
  Result<std::vector<OrphanCandidate>> next(size_t max);

 private:
  std::vector<std::string> dirs_;
  int64_t now_;
  int64_t grace_;
  int64_t spared_since_;
  size_t dir_ = 0;  // the directory listed now, or next
  fs::UniqueDir listing_;
};

// How many regular files in `dirs` are named like archives (whatever their age); a directory that
// cannot be listed counts none.
uint64_t count_archives(const std::vector<std::string>& dirs);

// Removes the candidates whose run is not in `referenced` (a symbolic link is removed itself,
// not its target). The count includes files whose removal failed.
uint64_t remove_orphans(const std::vector<OrphanCandidate>& candidates,
                        const std::unordered_set<std::string>& referenced);

}  // namespace fw::daemon
