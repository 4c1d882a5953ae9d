#include "deliver/payload_check.hpp"

#include <algorithm>
#include <memory>

#include "common/fs.hpp"
#include "common/sha.hpp"

namespace fw::deliver {

bool verify_payload(const std::string& path, uint64_t size, const outbox::Sha256Digest& expected) {
  auto fd = fs::open_stored_file(path, size);
  if (!fd) return false;
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  Sha256 h;
  for (uint64_t left = size; left > 0;) {
    const auto n = fs::read_some(fd->get(), buf.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, left)));
    if (!n || *n == 0) return false;  // a read error, or a file cut short since it was opened
    h.update(buf.get(), *n);
    left -= *n;
  }
  return h.finish() == expected;
}

}  // namespace fw::deliver
