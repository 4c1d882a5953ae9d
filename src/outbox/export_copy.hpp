// Copying a dead letter's archive to a destination beneath a base directory.
#pragma once

#include <string>

#include "common/error.hpp"

namespace fw::outbox {

// How the destination's directory is reached beneath the base directory.
enum class ResolveMode {
  Auto,  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, a component walk where the kernel lacks it
  Walk,  // the component walk only: each directory opened with O_NOFOLLOW beneath the previous one
};

// Copies the file `src` to `dst`, a path relative to the directory `base`:
//  - `dst` must be relative, must name a file and must not contain "..";
//  - its directory is reached from `base` without following any symbolic link (a link to a
//    directory inside `base` is refused as well) and must already exist;
//  - the bytes go to "<dst>.partial", opened without following a link and locked for the
//    whole export, which receives the source's permission bits and is synced before it is
//    renamed to `dst` (an existing file there is replaced); the directory is synced afterwards;
//  - a "<dst>.partial" that an earlier, ended attempt left behind (a crash) is taken over and
//    emptied; one that an export in progress holds is not touched, and this call fails with
//    "another export to this destination is in progress"; a link or anything but a regular
//    file with a single name is refused with the text for EEXIST.
// On failure the partial file this call wrote is removed, so that a failed export leaves
// nothing for the operator to clean up. The error is a text for the operator: the I/O error's
// own text, or what was refused for a refused destination.
Result<void, std::string> export_copy(const std::string& src, const std::string& base, const std::string& dst,
                                      ResolveMode mode = ResolveMode::Auto);

}  // namespace fw::outbox
