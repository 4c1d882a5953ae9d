// The manifest reading of `dl inspect`: gzip, then tar, then the JSON of "result.json". The first
// input byte picks what the rest is: 0 the compressed archive as stored (damaged gzip streams),
// 1 a tar stream that is compressed here first (damaged tar headers and entries behind a sound
// gzip layer), 2 the same with the checksum of every header set right here (so that changes to
// the other header fields are read rather than refused), 3 as 2, also read from a file piece by
// piece, which must give what the reading from memory gives. Damaged data yields no manifest,
// never a crash, a hang or memory beyond what the data holds.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "control/archive_manifest.hpp"
#include "fuzz.hpp"

namespace {

std::string gzip(std::string_view raw) {
  z_stream zs{};
  FW_FUZZ_CHECK(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FW_FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A header's numeric field as the reader takes it, loosely: octal digits, or base-256.
uint64_t numeric(const unsigned char* f, size_t len) {
  uint64_t v = 0;
  if (f[0] & 0x80) {
    for (size_t i = 1; i < len; ++i) v = (v << 8) | f[i];
    return v;
  }
  for (size_t i = 0; i < len && f[i] >= '0' && f[i] <= '7'; ++i) v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
  return v;
}

// Walks the headers of a tar stream and writes the right checksum into each.
std::string with_checksums(std::string tar) {
  for (uint64_t at = 0; at + 512 <= tar.size();) {
    auto* h = reinterpret_cast<unsigned char*>(tar.data() + at);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += h[i];
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    const uint64_t size = numeric(h + 124, 12);
    if (size > tar.size()) break;
    at += 512 + (size + 511) / 512 * 512;
  }
  return tar;
}

// The manifest read from a file holding `gz` (a memory file: no disk is touched).
std::optional<nlohmann::json> from_file(const std::string& gz) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  FW_FUZZ_CHECK(fd >= 0);
  for (size_t done = 0; done < gz.size();) {
    const ssize_t n = ::write(fd, gz.data() + done, gz.size() - done);
    FW_FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  FW_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  auto m = fw::control::manifest_from_archive_fd(fd, gz.size());
  ::close(fd);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  const std::string_view rest = fw::fuzz::text_of(data + 1, size - 1);
  const std::string gz = mode == 0   ? std::string(rest)
                         : mode == 1 ? gzip(rest)
                                     : gzip(with_checksums(std::string(rest)));
  const auto manifest = fw::control::manifest_from_archive(gz);
  if (mode == 3) FW_FUZZ_CHECK(from_file(gz) == manifest);
  if (manifest) (void)manifest->dump();
  return 0;
}
