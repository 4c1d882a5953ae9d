// The manifest of a report archive: the "manifest" member of the first "result.json" entry of a
// gzip-compressed tar archive held in memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw::control {

// Decompresses `gz` as a stream, walks the tar entries in order and takes the first regular file
// whose last path component is "result.json", at any depth; its content is read as JSON and the
// value of its "manifest" member returned, the members of every object in ascending byte order of
// their keys. nullopt when the data is damaged, no entry qualifies, the entry is not JSON (or
// nests too deep), the value is not an object or it has no "manifest" member. Only that entry's
// content is held in memory, never the whole archive's.
std::optional<nlohmann::json> manifest_from_archive(std::string_view gz);
// The same for the archive file at `path`, read piece by piece with blocking reads (a file that
// cannot be opened or read gives nullopt too).
std::optional<nlohmann::json> manifest_from_archive_file(const std::string& path);

}  // namespace fw::control
