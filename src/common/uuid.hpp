// 128-bit UUIDs: parsing of the four accepted text forms, the 36-character lower-case form,
// random (version 4) and time-ordered (version 7) generation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fw {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() : b_{} {}
  constexpr explicit Uuid(const Bytes& b) : b_(b) {}

  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
  // "urn:uuid:" followed by it; digits of either case. The error text is the bare reason
  // ("invalid character: found `x` at 3", "invalid length: found 7",
  //  "invalid group count: expected 5, found 4",
  //  "invalid group length in group 2: expected 4, found 3").
  // Character positions are 1-based and count characters from the start of the whole text
  // (a "{" or "urn:uuid:" prefix included); groups are numbered from 1. An empty text or
  // one longer than 45 bytes always gets the length reason.
  static Result<Uuid, std::string> parse(std::string_view text);

  // Version 4: random.
  static Uuid new_v4();
  // Version 7: time-ordered; ids drawn by one process are strictly increasing.
  static Uuid new_v7();

  // 36 lower-case characters, hyphenated 8-4-4-4-12.
  std::string to_string() const;
  const Bytes& bytes() const { return b_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes b_;
};

}  // namespace fw
