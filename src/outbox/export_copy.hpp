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
//  - the bytes go to "<dst>.partial", created exclusively and without following a link, which
//    receives the source's permission bits and is synced before it is renamed to `dst` (an
//    existing file there is replaced); the directory is synced afterwards.
// On failure the partial file this call created is removed, so that a failed export leaves
// nothing for the operator to clean up and a second attempt is not refused by the exclusive
// create. The error is a text for the operator: the I/O error's own text, or what was refused
// for a refused destination.
Result<void, std::string> export_copy(const std::string& src, const std::string& base, const std::string& dst,
                                      ResolveMode mode = ResolveMode::Auto);

}  // namespace fw::outbox
