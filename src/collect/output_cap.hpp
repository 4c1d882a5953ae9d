// The accounting of one captured plugin output stream: which bytes of each read are logged,
// which are only counted, and when the cap is reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw::collect {

class OutputCap {
 public:
  static constexpr uint64_t kCapBytes = 65536;
  static constexpr size_t kReadSize = 4096;

  struct Step {
    // The text to log for this read (lossy UTF-8, trailing line feeds removed), when any of
    // its bytes fell below the cap.
    std::optional<std::string> chunk;
    // True for the read that made the logged bytes reach the cap (once per stream).
    bool cap_reached = false;
  };

  Step feed(std::string_view bytes);
  uint64_t logged() const { return logged_; }
  uint64_t truncated() const { return truncated_; }

 private:
  uint64_t logged_ = 0;
  uint64_t truncated_ = 0;
};

}  // namespace fw::collect
