#include "deliver/payload_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fs.hpp"
#include "common/sha.hpp"

namespace fw::deliver {

bool verify_payload(const std::string& path, const outbox::Sha256Digest& expected) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  Sha256 h;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.finish() == expected;
}

}  // namespace fw::deliver
