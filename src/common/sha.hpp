// SHA-256 (incremental and one-shot) and SHA-384 digests, with lower-case hex rendering.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace fw {

// A moved-from hasher may only be assigned to or destroyed.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest of everything passed to update(). The hasher is reset afterwards and may be
  // used for a new message.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex of the bytes.
std::string to_hex(std::span<const uint8_t> bytes);

std::string sha256_hex(std::string_view data);
std::string sha384_hex(std::string_view data);

}  // namespace fw
