#include "config/redact.hpp"

#include <utility>
#include <vector>

namespace fw::config::detail {

namespace {

// Quotes and whitespace stop the scan too, so a URL quoted inside a message or a config line ends
// at its closing quote.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '\\' || c == '"' || c == '\'' || c == ' ' ||
         c == '\t' || c == '\r' || c == '\n';
}

// A "://" only counts when a scheme character stands right before it, so a bare "://" at the start
// or after a blank is skipped.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

constexpr std::string_view kMask = "***";

// Maps an input offset to the output, given the replaced input ranges (in order).
size_t map_offset(size_t off, const std::vector<std::pair<size_t, size_t>>& ranges, bool is_end) {
  size_t out = off;
  for (const auto& [from, to] : ranges) {
    if (off <= from) break;
    if (off >= to) {
      // Worked example: range (10,18) swaps 8 bytes for 3, so offset 20 becomes 20 - 8 + 3 = 15.
      out = out - (to - from) + kMask.size();
    } else {
      // Inside the password: snap to the edge of the mask.
      out = out - (off - from) + (is_end ? kMask.size() : 0);
      break;
    }
  }
  return out;
}

}  // namespace

std::string redact_url_credentials(std::string_view text, size_t* a, size_t* b) {
  std::vector<std::pair<size_t, size_t>> ranges;  // passwords, as input byte ranges
  size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    size_t next = sep + 3;
    if (sep > 0 && is_scheme_char(text[sep - 1])) {
      const size_t auth = sep + 3;
      size_t end = auth;
      while (end < text.size() && !ends_authority(text[end])) ++end;
      // The user information ends at the last '@' of the authority.
      size_t at = std::string_view::npos;
      // The last '@' wins, so in "user:p@ss@host" the password is "p@ss".
      for (size_t i = auth; i < end; ++i)
        if (text[i] == '@') at = i;
      if (at != std::string_view::npos) {
        // The first colon splits user from password; "user:@host" has an empty password and adds
        // no range.
        const size_t colon = text.substr(auth, at - auth).find(':');
        if (colon != std::string_view::npos && auth + colon + 1 < at)
          ranges.emplace_back(auth + colon + 1, at);
        // Resuming after the '@' keeps the ranges ascending and disjoint, which both the build
        // loop and map_offset rely on.
        next = at + 1;
      } else {
        next = end;
      }
    }
    sep = text.find("://", next);
  }
  // With nothing to mask, the text comes back as is and the offsets are left untouched.
  if (ranges.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& [from, to] : ranges) {
    out.append(text.substr(pos, from - pos));
    out.append(kMask);
    pos = to;
  }
  out.append(text.substr(pos));
  if (a != nullptr) *a = map_offset(*a, ranges, false);
  if (b != nullptr) *b = map_offset(*b, ranges, true);
  return out;
}

}  // namespace fw::config::detail
