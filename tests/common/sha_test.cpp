/*
 * Checks the SHA-256 and SHA-384 helpers against fixed expected digests. It also checks that a
 * Sha256 fed in uneven pieces, reused after finish, or moved gives the same digest as the one-shot
 * sha256_hex.
 */
#include "common/sha.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fw {
namespace {

// finish both returns the digest and, as the tests below show, readies the hasher for a new
// message.
std::string hex_of(Sha256& h) {
  const auto d = h.finish();
  return to_hex(d);
}

TEST(Sha, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha384_hex("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
            "8086072ba1e7cc2358baeca134c825a7");
}

TEST(Sha, IncrementalMatchesOneShotForAnySplit) {
  // One million 'a': the classic long-message vector, fed in uneven pieces.
  const std::string msg(1'000'000, 'a');
  Sha256 h;
  // The piece sizes grow as 1, 4, 13, 40 and so on, and wrap back to 7 past 70000. This makes
  // pieces cross the 64-byte block boundaries at varied offsets.
  size_t pos = 0, step = 1;
  while (pos < msg.size()) {
    const size_t n = std::min(step, msg.size() - pos);
    h.update(msg.data() + pos, n);
    pos += n;
    step = step * 3 + 1;
    if (step > 70000) step = 7;
  }
  // An update with a null pointer and zero length is accepted and leaves the digest unchanged.
  h.update(nullptr, 0);
  EXPECT_EQ(hex_of(h), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha, FinishResetsForTheNextMessage) {
  Sha256 h;
  h.update(std::string_view("ab"));
  h.update(std::string_view("c"));
  EXPECT_EQ(hex_of(h), sha256_hex("abc"));
  // A second finish with no input in between gives the digest of the empty message.
  EXPECT_EQ(hex_of(h), sha256_hex(""));
  h.update(std::string_view("abc"));
  // Input buffered before the move is carried into the moved-to hasher.
  Sha256 moved = std::move(h);
  EXPECT_EQ(hex_of(moved), sha256_hex("abc"));
}

TEST(Sha, BinaryInputAndHex) {
  const std::string bin("\x00\xff\x10", 3);
  Sha256 h;
  h.update(bin.data(), bin.size());
  EXPECT_EQ(hex_of(h), sha256_hex(bin));
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  // An empty span gives an empty string.
  EXPECT_EQ(to_hex(std::span<const uint8_t>()), "");
}

}  // namespace
}  // namespace fw
