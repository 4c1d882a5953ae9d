// What the log's header and its index's header tell of the log, read from the files alone.

#include "outbox/wal_index.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace fw::outbox {
namespace {

using test::TempDir;

constexpr uint32_t kPage = 4096;
constexpr size_t kFrame = 24 + kPage;

void put_big_endian(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A log of the salts `salt` with frames of the salts given, one per frame.
std::string log_of(uint32_t salt, const std::vector<uint32_t>& frame_salts) {
  std::string b(32, '\0');
  put_big_endian(b, 0, 0x377f0682);
  put_big_endian(b, 4, 3007000);
  put_big_endian(b, 8, kPage);
  put_big_endian(b, 16, salt);
  put_big_endian(b, 20, salt + 1);
  for (uint32_t s : frame_salts) {
    std::string frame(kFrame, '\0');
    put_big_endian(frame, 8, s);
    put_big_endian(frame, 12, s + 1);
    b += frame;
  }
  return b;
}

// An index that lists `frames` of the log of the salts `salt`, `backfilled` of them written in.
std::string index_of(uint32_t salt, uint32_t frames, uint32_t backfilled) {
  std::string b(32768, '\0');
  auto native = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  native(0, 3007000);
  b[12] = 1;  // initialised
  native(16, frames);
  std::string salts(8, '\0');
  put_big_endian(salts, 0, salt);
  put_big_endian(salts, 4, salt + 1);
  std::memcpy(b.data() + 32, salts.data(), 8);
  std::memcpy(b.data() + 48, b.data(), 48);  // the header's second copy
  native(96, backfilled);
  return b;
}

TEST(WalIndex, TellsWhetherTheIndexDescribesTheLogAndWhatOfItIsUnwritten) {
  struct Case {
    const char* name;
    std::string log, index;
    bool describes, unwritten;
  };
  std::string torn = index_of(7, 2, 1);
  torn[48 + 16] = 3;  // the two copies of the header disagree
  const Case cases[] = {
      {"every frame written in", log_of(7, {7, 7}), index_of(7, 2, 2), true, false},
      {"one frame still to write in", log_of(7, {7, 7}), index_of(7, 2, 1), true, true},
      {"frames of an earlier generation after the listed ones", log_of(7, {7, 7, 5, 5}), index_of(7, 2, 1), true,
       true},
      {"a frame of this generation that the index does not list", log_of(7, {7, 7, 7}), index_of(7, 2, 2), false,
       false},
      {"a log begun anew, its header alone, beside the index of the one before", log_of(9, {}), index_of(7, 0, 0),
       false, false},
      {"an index of another generation", log_of(9, {9}), index_of(7, 1, 0), false, false},
      {"an index whose two header copies disagree", log_of(7, {7, 7}), torn, false, false},
      {"an index cut short", log_of(7, {7}), index_of(7, 1, 0).substr(0, 3), false, false},
      {"no log header", std::string(10, '\0'), index_of(7, 0, 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_file(dir.file("db-wal"), c.log);
    test::write_file(dir.file("db-shm"), c.index);
    EXPECT_EQ(index_describes_log(dir.file("db-wal"), dir.file("db-shm")), c.describes);
    EXPECT_EQ(log_holds_unwritten_frames(dir.file("db-wal"), dir.file("db-shm")), c.unwritten);
  }
}

}  // namespace
}  // namespace fw::outbox
