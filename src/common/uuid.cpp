#include "common/uuid.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sys/random.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace fw {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kMaxLen = 45;  // "urn:uuid:" + 36
constexpr size_t kGroupLens[5] = {8, 4, 4, 4, 12};

// 32 hex digits, optionally with hyphens after the 8th, 12th, 16th and 20th digit.
bool decode(std::string_view s, bool hyphenated, Uuid::Bytes& out) {
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    const int hi = text::hex_value(s[pos]);
    const int lo = text::hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

// Describes why `text` (1..=45 bytes, in none of the accepted forms) was refused.
//
// Reckoning: a leading "urn:uuid:", or a leading "{" together with a trailing "}", is set
// aside, and the rest is scanned. Character positions are 1-based and count characters (not
// bytes) from the start of the whole text, prefix included; an ill-formed UTF-8 sequence
// counts as one character and is shown as U+FFFD. Groups are the runs between hyphens,
// numbered from 1. Checks, in order: the first character that is neither a hex digit nor a
// hyphen; then, for a text with no hyphen and no prefix, its length; then the number of
// groups; then the first group whose length is wrong.
std::string describe_error(std::string_view text) {
  std::string_view body = text;
  size_t prefix_chars = 0;
  bool bare = false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    prefix_chars = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    prefix_chars = kUrnPrefix.size();
  } else {
    bare = true;
  }

  size_t groups[5] = {0, 0, 0, 0, 0};
  size_t hyphens = 0;
  size_t chars = 0;
  for (size_t i = 0; i < body.size();) {
    const text::Utf8Step st = text::decode_utf8_at(body, i);
    ++chars;
    if (st.ok && st.cp == U'-') {
      ++hyphens;
    } else if (st.ok && st.cp < 0x80 && text::hex_value(static_cast<char>(st.cp)) >= 0) {
      if (hyphens < 5) ++groups[hyphens];
    } else {
      std::string c;
      text::append_utf8(c, st.ok ? st.cp : U'\uFFFD');
      return fmt::format("invalid character: found `{}` at {}", c, prefix_chars + chars);
    }
    i += st.len;
  }
  if (bare && hyphens == 0) return fmt::format("invalid length: found {}", text.size());
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  for (size_t g = 0; g < 5; ++g) {
    if (groups[g] != kGroupLens[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                         kGroupLens[g], groups[g]);
    }
  }
  // Every group is right yet the text is in no accepted form: only its length can be off.
  return fmt::format("invalid length: found {}", text.size());
}

void fill_random(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is unavailable: nothing sound to fall back to
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  const size_t n = text.size();
  if (n == 0 || n > kMaxLen) return fmt::format("invalid length: found {}", n);
  Bytes b{};
  bool ok = false;
  if (n == 32) {
    ok = decode(text, false, b);
  } else if (n == 36) {
    ok = decode(text, true, b);
  } else if (n == 38 && text.front() == '{' && text.back() == '}') {
    ok = decode(text.substr(1, 36), true, b);
  } else if (n == 45 && text.starts_with(kUrnPrefix)) {
    ok = decode(text.substr(kUrnPrefix.size()), true, b);
  }
  if (ok) return Uuid(b);
  return describe_error(text);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b_[i] >> 4]);
    out.push_back(kDigits[b_[i] & 0x0F]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (const uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// Layout: 48-bit Unix milliseconds, version 7, then a 42-bit counter (the 12 bits of rand_a
// and the top 30 bits of rand_b), then 32 random bits. Each new millisecond seeds the counter
// with a random value below 2^41; within one millisecond (or when the clock steps back) the
// counter is incremented, and when it runs out the timestamp is advanced by one. Ids drawn in
// one process are therefore strictly increasing, across threads too.
Uuid Uuid::new_v7() {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint64_t counter = 0;
  constexpr uint64_t kCounterBits = 42;
  constexpr uint64_t kCounterLimit = uint64_t{1} << kCounterBits;

  struct {
    uint64_t seed;
    uint32_t tail;
  } rnd;
  fill_random(&rnd, sizeof rnd);

  const auto now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());

  uint64_t ms, ctr;
  {
    std::lock_guard lock(mu);
    if (now_ms > last_ms) {
      last_ms = now_ms;
      counter = rnd.seed & ((kCounterLimit >> 1) - 1);
    } else if (++counter >= kCounterLimit) {
      ++last_ms;
      counter = rnd.seed & ((kCounterLimit >> 1) - 1);
    }
    ms = last_ms & 0xFFFF'FFFF'FFFF;
    ctr = counter;
  }

  Bytes b;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  const uint64_t rand_a = ctr >> 30;               // 12 bits
  const uint64_t ctr_low = ctr & ((1u << 30) - 1);  // 30 bits
  b[6] = static_cast<uint8_t>(0x70 | (rand_a >> 8));
  b[7] = static_cast<uint8_t>(rand_a & 0xFF);
  // rand_b: 62 bits = ctr_low (30) then tail (32); the variant takes the top two bits of b[8].
  const uint64_t rand_b = (ctr_low << 32) | rnd.tail;
  b[8] = static_cast<uint8_t>(0x80 | ((rand_b >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) b[i] = static_cast<uint8_t>(rand_b >> (8 * (15 - i)));
  return Uuid(b);
}

}  // namespace fw
