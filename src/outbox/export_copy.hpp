// Copying a dead letter's archive to a destination beneath a base directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "outbox/error.hpp"

namespace fw::outbox {

// Where exports in progress are written: a directory of this name directly beneath the base
// directory. No destination may lie in it, so every file in it was written there by an export,
// and one that no running export holds is what an interrupted export left behind.
inline constexpr std::string_view kPartialDir = ".partial";

// Lexical checks of a destination, shared with the operator service's own refusals:
// whether `dst` names a directory rather than a file (it ends in "/" or its last component is
// "."), and whether its first component ("." components left aside) is kPartialDir.
bool dst_names_directory(std::string_view dst);
bool dst_in_partial_dir(std::string_view dst);

// How the destination's directory is reached beneath the base directory.
enum class ResolveMode {
  Auto,  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, a component walk where the kernel lacks it
  Walk,  // the component walk only: each directory opened with O_NOFOLLOW beneath the previous one
};

// Copies the stored archive `src` of `src_size` bytes (fs::open_stored_file) to `dst`, a path
// relative to the directory `base`:
//  - `dst` must be relative, must name a file, must not contain ".." and must not lie in
//    kPartialDir;
//  - its directory is reached from `base` without following any symbolic link (a link to a
//    directory inside `base` is refused as well) and must already exist;
//  - the bytes go to a new file of a name of its own in `base`/kPartialDir (created 0700 when
//    missing), locked for the whole export, which receives the source's permission bits and is
//    synced; only then is it given the name `dst`, and only if nothing has that name: an
//    existing file (or link, or directory) is never replaced, and the export then fails with
//    `destination_exists` set. The destination's directory is synced afterwards;
//  - files in kPartialDir that no running export holds are removed first.
// On failure the partial file this call wrote is removed. The error's text is for the operator:
// the I/O error's own text, or what was refused.
Result<void, OutboxStoreError::ExportIo> export_copy(const std::string& src, uint64_t src_size,
                                                     const std::string& base, const std::string& dst,
                                                     ResolveMode mode = ResolveMode::Auto);

}  // namespace fw::outbox
