// The file work around plugin runs: the legacy scoop after the special plugin succeeds, the
// clean-up before its retry, and the rules of the shared error file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collect/disk_space.hpp"
#include "collect/plugin.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace fw::collect {

// The error of reading or copying a file a plugin left: an errno value, or kNotRegular.
inline constexpr int kNotRegular = -1;
// "not a regular file" for kNotRegular, else os_error_text(err).
std::string file_error_text(int err);

// A file a plugin left is read only when it is a regular file: it is opened without blocking
// (a FIFO would hold the reader for ever) and, unless links are followed, without following a
// symbolic link; its type is checked on the open descriptor. Anything else is kNotRegular;
// ENOENT means nothing is there.
enum class Links { NotFollowed, Followed };

// The whole content of the regular file at `path`.
Result<std::string, int> read_regular_file(const std::string& path, Links links = Links::NotFollowed);

// Creates `path` as a new file for writing, whatever was there removed first; created
// exclusively without following a link, so a link left there is replaced, never written through.
Result<fs::UniqueFd, int> create_replacing(const std::string& path);

// Copies the regular file `src` to `dst`, replacing what `dst` was (a link there is replaced,
// not written through). Returns the number of bytes copied. With a `budget`, every write asks
// it first; a refused write, or a disk found full, fails with ENOSPC (budget->stopped() names
// the file system). A copy that fails once `dst` was created removes it: no truncated copy is
// left.
Result<uint64_t, int> copy_regular_file(const std::string& src, const std::string& dst, SpaceBudget* budget = nullptr);

// Copies "summary.json" and "cluster-info.json" from the legacy preliminary directory, and
// every "cluster_clust*_report.tgz" of the legacy final directory, into the work directories,
// within `budget` when there is one. Failures are logged and never change the plugin's report.
void legacy_scoop(const LegacyDirs& legacy, const std::string& preliminary_dir, const std::string& final_dir,
                  const std::string& plugin, const std::string& run_id, SpaceBudget* budget = nullptr);

// Removes what a failed first run of the special plugin may have scooped, before its retry.
// Every failure is ignored.
void clear_scoop_targets(const std::string& preliminary_dir, const std::string& final_dir);

// Reads the preliminary directory's "qoz_error.json" and turns every `Ok` report whose name is
// a key of its object into `FailedRun`. A missing file changes nothing; an unreadable, malformed
// or non-object file, or anything but a regular file, is logged and changes nothing.
void apply_error_file(std::vector<RunReport>& reports, const std::string& preliminary_dir);

// True for the legacy final outputs: "cluster_clust" ... "_report.tgz".
bool is_cluster_report_name(const std::string& file_name);

}  // namespace fw::collect
