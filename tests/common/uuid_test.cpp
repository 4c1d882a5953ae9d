#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fw {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10b1-426F-9247-BB680e5fe0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* f : forms) {
    auto r = Uuid::parse(f);
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error();
    EXPECT_EQ(r->to_string(), kCanonical) << f;
  }
}

TEST(UuidParse, BytesAreTheDigitsMostSignificantFirst) {
  auto r = Uuid::parse("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(r.has_value());
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(r->bytes()[i], i);
}

struct BadCase {
  std::string text;
  std::string reason;
};

// Positions are 1-based character counts over the whole text (prefix included); groups are
// numbered from 1.
TEST(UuidParse, RefusalReasons) {
  const BadCase cases[] = {
      {"", "invalid length: found 0"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c80", "invalid length: found 46"},
      {std::string(46, 'z'), "invalid length: found 46"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
      {"0", "invalid length: found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"67e5504410b1426f9247bb680e5fe0cX", "invalid character: found `X` at 32"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 45"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `}` at 37"},
      {"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      // Characters, not bytes, are counted: the two-byte é is the 36th character.
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9", "invalid character: found `\xC3\xA9` at 36"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xFF", "invalid character: found `\xEF\xBF\xBD` at 36"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5-fe0c8", "invalid group count: expected 5, found 6"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b-1426f-9247-bb680e5fe0c8",
       "invalid group length in group 2: expected 4, found 3"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 5: expected 12, found 11"},
      {"{67e55044-10b1-426f-92470-bb680e5fe0c}",
       "invalid group length in group 4: expected 4, found 5"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.reason) << c.text;
  }
}

TEST(Uuid, NilAndFormatting) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  Uuid::Bytes b{};
  b[15] = 1;
  EXPECT_FALSE(Uuid(b).is_nil());
  EXPECT_EQ(Uuid(b).to_string(), "00000000-0000-0000-0000-000000000001");
}

TEST(Uuid, V4HasVersionAndVariantBitsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(u.bytes()[8] >> 6, 2);
    seen.insert(u.to_string());
  }
  EXPECT_EQ(seen.size(), 1000u);
}

uint64_t v7_millis(const Uuid& u) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u.bytes()[i];
  return ms;
}

TEST(Uuid, V7CarriesTheCurrentTimeAndVersionBits) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Uuid u = Uuid::new_v7();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_EQ(u.bytes()[6] >> 4, 7);
  EXPECT_EQ(u.bytes()[8] >> 6, 2);
  EXPECT_GE(v7_millis(u), static_cast<uint64_t>(before));
  // The counter may push the timestamp ahead by a millisecond on overflow; never further.
  EXPECT_LE(v7_millis(u), static_cast<uint64_t>(after) + 1);
}

TEST(Uuid, V7StrictlyIncreasesWithinOneThread) {
  // Many of these are drawn within the same millisecond.
  Uuid prev = Uuid::new_v7();
  for (int i = 0; i < 200000; ++i) {
    const Uuid next = Uuid::new_v7();
    ASSERT_LT(prev, next) << prev.to_string() << " then " << next.to_string();
    // The text form sorts the same way, which is what stored ids are compared by.
    ASSERT_LT(prev.to_string(), next.to_string());
    prev = next;
  }
}

TEST(Uuid, V7StrictlyIncreasesAcrossThreadsInDrawOrder) {
  std::mutex mu;
  std::vector<Uuid> drawn;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(mu);
        drawn.push_back(Uuid::new_v7());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(drawn.size(), 80000u);
  for (size_t i = 1; i < drawn.size(); ++i) ASSERT_LT(drawn[i - 1], drawn[i]) << i;
}

TEST(Uuid, V7IdsFromConcurrentThreadsAreDistinct) {
  std::vector<std::vector<Uuid>> per(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&per, t] {
      for (int i = 0; i < 20000; ++i) per[t].push_back(Uuid::new_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Uuid> all;
  for (const auto& v : per) {
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace fw
