/*
 * Builds the 512-byte tar header blocks. base_header sets the name and magic, each public builder
 * adds its numeric fields and type byte, and seal must run last because its checksum covers every
 * other byte. Numbers are written in octal when they fit, and in base-256 otherwise.
 */
#include "collect/tar_format.hpp"

#include <cstring>

namespace fw::collect {

namespace {

// Offsets and lengths of the header fields.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kSize = 124, kMtime = 136, kChksum = 148;
constexpr size_t kType = 156, kMagic = 257, kVersion = 263, kDevMajor = 329, kDevMinor = 337;

TarHeader base_header(std::string_view name) {
  TarHeader h{};
  // Names over 100 bytes are cut to fit the field; a name of 99 bytes or fewer stays followed by a
  // zero byte.
  std::memcpy(h.data() + kName, name.data(), name.size() < kNameLen ? name.size() : kNameLen);
  std::memcpy(h.data() + kMagic, "ustar ", 6);
  std::memcpy(h.data() + kVersion, " \0", 2);
  return h;
}

void seal(TarHeader& h) {
  // The checksum counts its own field as eight spaces while summing; the largest sum, 512 × 255 =
  // 130560, still fits in 7 octal digits.
  std::memset(h.data() + kChksum, ' ', 8);
  uint64_t sum = 0;
  for (unsigned char c : h) sum += c;
  put_tar_numeric(h.data() + kChksum, 8, sum);
}

}  // namespace

bool tar_name_ok(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTarName && name.find('\0') == std::string_view::npos;
}

void put_tar_numeric(unsigned char* f, size_t len, uint64_t v) {
  const unsigned digits = static_cast<unsigned>(len - 1);
  // The first test keeps the shift under 64 bits. With len 8 there are 7 digits and a limit of 8^7
  // = 2097152, so mode 0755 becomes "0000755" and a zero byte.
  if (digits * 3 >= 64 || v < (uint64_t{1} << (3 * digits))) {
    for (size_t i = digits; i-- > 0;) {
      f[i] = static_cast<unsigned char>('0' + (v & 7));
      v >>= 3;
    }
    f[digits] = 0;
    return;
  }
  std::memset(f, 0, len);
  for (size_t i = len; i-- > 0 && v != 0;) {
    f[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  f[0] |= 0x80;
}

TarHeader tar_dir_header(std::string_view name, uint64_t mtime) {
  TarHeader h = base_header(name);
  put_tar_numeric(h.data() + kMode, 8, 0755);
  put_tar_numeric(h.data() + kUid, 8, 0);
  put_tar_numeric(h.data() + kGid, 8, 0);
  put_tar_numeric(h.data() + kSize, 12, 0);
  put_tar_numeric(h.data() + kMtime, 12, mtime);
  h[kType] = '5';
  seal(h);
  return h;
}

TarHeader tar_file_header(std::string_view name, const TarFileMeta& m) {
  TarHeader h = base_header(name);
  put_tar_numeric(h.data() + kMode, 8, m.mode);
  put_tar_numeric(h.data() + kUid, 8, m.uid);
  put_tar_numeric(h.data() + kGid, 8, m.gid);
  put_tar_numeric(h.data() + kSize, 12, m.size);
  put_tar_numeric(h.data() + kMtime, 12, m.mtime);
  h[kType] = '0';
  put_tar_numeric(h.data() + kDevMajor, 8, 0);
  put_tar_numeric(h.data() + kDevMinor, 8, 0);
  seal(h);
  return h;
}

}  // namespace fw::collect
