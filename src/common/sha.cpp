/*
 * Wraps OpenSSL's EVP digest interface. Sha256 keeps one digest context in its Impl, which
 * update() feeds and finish() reads out and reinitialises. sha256_hex and sha384_hex hash a whole
 * string in one call and render the result with to_hex.
 */
#include "common/sha.hpp"

#include <cstdlib>

#include <openssl/evp.h>

namespace fw {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    // Allocation failure of a few bytes leaves nothing sensible to do.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t len) {
  if (len == 0) return;
  EVP_DigestUpdate(impl_->ctx, data, len);
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &n);
  // Reinitialising here lets the same hasher start a new message without being rebuilt.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return d;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // The high nibble comes first, so the byte 0xA5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {
std::string one_shot_hex(const EVP_MD* md, std::string_view data) {
  // The buffer fits any EVP digest, and n reports the bytes written: 32 for SHA-256 and 48 for
  // SHA-384.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, md, nullptr) != 1) std::abort();
  return to_hex(std::span<const uint8_t>(d, n));
}
}  // namespace

std::string sha256_hex(std::string_view data) { return one_shot_hex(EVP_sha256(), data); }
std::string sha384_hex(std::string_view data) { return one_shot_hex(EVP_sha384(), data); }

}  // namespace fw
