// The manifest of a report archive: the "manifest" member of the first "result.json" entry of a
// gzip-compressed tar archive held in memory.
#pragma once

#include <cstdint>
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
// The same for the stored archive of `size` bytes at `path` (fs::open_stored_file: a regular
// file of that size, opened without waiting and without following a link), read piece by piece
// with blocking reads and never past `size`. Anything else at the path, or a read error, gives
// nullopt too.
std::optional<nlohmann::json> manifest_from_archive_file(const std::string& path, uint64_t size);
// The same for the first `size` bytes (at most) that the open descriptor `fd` yields.
std::optional<nlohmann::json> manifest_from_archive_fd(int fd, uint64_t size);

}  // namespace fw::control
