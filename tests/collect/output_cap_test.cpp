/*
 * Tests OutputCap, which takes a program's output in reads of up to kReadSize bytes and passes on
 * at most 65536 bytes as log chunks. It counts every byte after that as truncated and flags the
 * cap once, on the read that reaches it.
 */
#include "collect/output_cap.hpp"

#include <gtest/gtest.h>

namespace fw::collect {
namespace {

TEST(OutputCap, LogsExactlyTheCapAndCountsTheRest) {
  OutputCap cap;
  const std::string data(70000, 'x');
  uint64_t logged = 0;
  int cap_events = 0;
  for (size_t off = 0; off < data.size(); off += OutputCap::kReadSize) {
    auto step = cap.feed(std::string_view(data).substr(off, OutputCap::kReadSize));
    if (step.chunk) logged += step.chunk->size();
    if (step.cap_reached) ++cap_events;
  }
  // 70000 bytes fed: 65536 are logged and 70000 - 65536 = 4464 truncated.
  EXPECT_EQ(logged, 65536u);
  EXPECT_EQ(cap_events, 1);
  EXPECT_EQ(cap.truncated(), 4464u);
}

TEST(OutputCap, ReadStraddlingTheCapIsSplit) {
  OutputCap cap;
  auto first = cap.feed(std::string(65000, 'a'));
  EXPECT_FALSE(first.cap_reached);
  auto second = cap.feed(std::string(1000, 'b'));
  ASSERT_TRUE(second.chunk);
  // 65000 + 536 = 65536, so the read is cut at the cap and its other 464 bytes are truncated.
  EXPECT_EQ(second.chunk->size(), 536u);
  EXPECT_TRUE(second.cap_reached);
  EXPECT_EQ(cap.truncated(), 464u);
  auto third = cap.feed("more");
  EXPECT_FALSE(third.chunk);
  EXPECT_FALSE(third.cap_reached);
  // Once the cap is reached, reads yield no chunk and no further flag; they only add to the count,
  // 464 + 4 = 468.
  EXPECT_EQ(cap.truncated(), 468u);
}

TEST(OutputCap, ChunkTextRules) {
  struct Case {
    std::string in;
    std::string chunk;
  };
  // Trailing newlines are dropped but a carriage return stays, inner newlines stay, and an invalid
  // byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"done\n\n", "done"},
      {"line\r\n", "line\r"},
      {"a\nb\n", "a\nb"},
      {"\n\n", ""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    OutputCap cap;
    auto step = cap.feed(c.in);
    ASSERT_TRUE(step.chunk);
    EXPECT_EQ(*step.chunk, c.chunk);
  }
}

}  // namespace
}  // namespace fw::collect
