// The manifest reading of `dl inspect`: gzip, then tar, then the JSON of "result.json". The first
// input byte picks what the rest is: 0 the compressed archive as stored (damaged gzip streams),
// 1 a tar stream that is compressed here first (damaged tar headers and entries behind a sound
// gzip layer), 2 the same read from a file, piece by piece, which must give what the reading
// from memory gives. Damaged data yields no manifest, never a crash, a hang or memory beyond
// what the data holds.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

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

// The manifest read from a file holding `gz` (a memory file: no disk is touched).
std::optional<nlohmann::json> from_file(const std::string& gz) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  FW_FUZZ_CHECK(fd >= 0);
  for (size_t done = 0; done < gz.size();) {
    const ssize_t n = ::write(fd, gz.data() + done, gz.size() - done);
    FW_FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  auto m = fw::control::manifest_from_archive_file("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string_view rest = fw::fuzz::text_of(data + 1, size - 1);
  const std::string gz = mode == 0 ? std::string(rest) : gzip(rest);
  const auto manifest = fw::control::manifest_from_archive(gz);
  if (mode == 2) FW_FUZZ_CHECK(from_file(gz) == manifest);
  if (manifest) (void)manifest->dump();
  return 0;
}
