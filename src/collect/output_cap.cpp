/*
 * Splits each read of a captured stream into a logged part, up to the 65536-byte cap, and a part
 * that is only counted.
 */
#include "collect/output_cap.hpp"

#include <algorithm>

#include "common/saturate.hpp"
#include "common/text.hpp"

namespace fw::collect {

OutputCap::Step OutputCap::feed(std::string_view bytes) {
  Step step;
  if (logged_ >= kCapBytes) {
    truncated_ = saturating_add(truncated_, bytes.size());
    return step;
  }
  // With 65000 bytes already logged, a 4096-byte read takes 536 bytes and counts 3560 as
  // truncated.
  size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kCapBytes - logged_));
  std::string text = text::utf8_lossy(bytes.substr(0, take));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  step.chunk = std::move(text);
  logged_ += take;
  truncated_ = saturating_add(truncated_, bytes.size() - take);
  step.cap_reached = logged_ >= kCapBytes;
  return step;
}

}  // namespace fw::collect
