// The vacuum's sweep of archive files that no outbox message names: which files count as
// orphans, and the sweep over the spool directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"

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
  Referenced,    // a message names the run
  TooYoung,      // modified less than the grace period ago (or in the future)
  Remove,
};

// The decision for one regular file of the spool (or its ".tmp") with this name and
// modification time, given the referenced run ids, now and the grace period (Unix seconds).
SweepDecision judge_spool_file(std::string_view name, int64_t mtime, const std::unordered_set<std::string>& referenced,
                               int64_t now, int64_t grace_secs);

// Removes the orphans among the regular files (symbolic links followed for the test, removed
// themselves) of each directory in turn. A directory whose status cannot be read is skipped; a
// failure to list one ends the sweep with that error. The count includes files whose removal
// failed.
Result<uint64_t> sweep_orphan_files(const std::vector<std::string>& dirs,
                                    const std::unordered_set<std::string>& referenced, int64_t now,
                                    int64_t grace_secs);

}  // namespace fw::daemon
