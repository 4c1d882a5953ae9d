// The tar header blocks of the report archive (GNU layout, "ustar " magic).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fw::collect {

inline constexpr size_t kTarBlock = 512;
using TarHeader = std::array<unsigned char, kTarBlock>;

// The longest entry name the archive takes (the name field without a prefix or extension).
inline constexpr size_t kMaxTarName = 99;

// True for a name of 1 to 99 bytes without a zero byte.
bool tar_name_ok(std::string_view name);

// A numeric field of `len` bytes: len-1 octal digits, zero-padded, then a zero byte; a value
// that does not fit is written in base-256 (big-endian, high bit of the first byte set).
void put_tar_numeric(unsigned char* field, size_t len, uint64_t value);

// Directory entry: mode 0755, owner 0/0, size 0, the given mtime, type "5", device fields zero.
TarHeader tar_dir_header(std::string_view name, uint64_t mtime);

struct TarFileMeta {
  uint32_t mode;   // the whole mode word, type bits included
  uint64_t uid;
  uint64_t gid;
  uint64_t size;
  uint64_t mtime;
};
// File entry: type "0", device fields "0".
TarHeader tar_file_header(std::string_view name, const TarFileMeta& meta);

}  // namespace fw::collect
