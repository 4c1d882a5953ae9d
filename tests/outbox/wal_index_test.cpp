// What the log's header and its index's header tell of the log, read from the files alone.

#include "outbox/wal_index.hpp"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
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

struct Frame {
  uint32_t page = 0;
  uint32_t salt = 0;
  std::string head;     // the page's first bytes
  bool commit = false;  // the last frame of a transaction
};

// A log of the salts `salt` with the frames given.
std::string log_with(uint32_t salt, const std::vector<Frame>& frames) {
  std::string b(32, '\0');
  put_big_endian(b, 0, 0x377f0682);
  put_big_endian(b, 4, 3007000);
  put_big_endian(b, 8, kPage);
  put_big_endian(b, 16, salt);
  put_big_endian(b, 20, salt + 1);
  for (const Frame& f : frames) {
    std::string frame(kFrame, '\0');
    put_big_endian(frame, 0, f.page);
    put_big_endian(frame, 4, f.commit ? 4 : 0);
    put_big_endian(frame, 8, f.salt);
    put_big_endian(frame, 12, f.salt + 1);
    frame.replace(24, f.head.size(), f.head);
    b += frame;
  }
  return b;
}

// The log with SQLite's checksums written in (little-endian words, as its magic number says),
// running from its header through every frame; those from frame `torn` on are left wrong.
std::string checksummed(std::string log, size_t torn = SIZE_MAX) {
  uint32_t s0 = 0, s1 = 0;
  auto add = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; i += 8) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, log.data() + i, 4);
      std::memcpy(&b, log.data() + i + 4, 4);
      s0 += a + s1;
      s1 += b + s0;
    }
  };
  add(0, 24);
  put_big_endian(log, 24, s0);
  put_big_endian(log, 28, s1);
  for (size_t n = 0, at = 32; at + kFrame <= log.size(); ++n, at += kFrame) {
    add(at, 8);
    add(at + 24, kPage);
    put_big_endian(log, at + 16, n >= torn ? s0 + 1 : s0);
    put_big_endian(log, at + 20, s1);
  }
  return log;
}

// A log of the salts `salt` with frames of the salts given, one per frame.
std::string log_of(uint32_t salt, const std::vector<uint32_t>& frame_salts) {
  std::vector<Frame> frames;
  for (uint32_t s : frame_salts) frames.push_back({2, s, {}});
  return log_with(salt, frames);
}

// The header of a database of `pages` pages, marked with `mark`.
DbHeader header_of(uint32_t pages, char mark) {
  DbHeader h;
  const std::string magic = "SQLite format 3";
  std::copy(magic.begin(), magic.end(), h.bytes.begin());
  h.bytes[16] = kPage >> 8;
  h.bytes[18] = h.bytes[19] = 2;
  std::string counts(8, '\0');
  put_big_endian(counts, 0, 5);  // change counter
  put_big_endian(counts, 4, pages);
  std::copy(counts.begin(), counts.end(), h.bytes.begin() + 24);
  std::copy(counts.begin(), counts.begin() + 4, h.bytes.begin() + 92);  // the count is valid for it
  h.bytes[60] = static_cast<unsigned char>(mark);
  return h;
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

TEST(WalIndex, TellsWhetherTheLogMakesAFileCutShortByItsCheckpointWhole) {
  const DbHeader four = header_of(4, 'a');
  const std::string head(four.bytes.begin(), four.bytes.end());
  const DbHeader another = header_of(4, 'b');
  const std::string other(another.bytes.begin(), another.bytes.end());
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    uint64_t file_size;
    bool fills;
  };
  const Case cases[] = {
      {"the first page and every page past the end", {{1, 7, head}, {3, 7, {}}, {4, 7, {}, true}}, 2 * kPage, true},
      {"the file as long as its header counts", {{1, 7, head, true}}, 4 * kPage, true},
      {"a page past the end missing", {{1, 7, head}, {3, 7, {}, true}}, 2 * kPage, false},
      {"the first page with another header", {{1, 7, other}, {3, 7, {}}, {4, 7, {}, true}}, 2 * kPage, false},
      {"the pages of an earlier generation", {{1, 5, head}, {3, 5, {}}, {4, 5, {}, true}}, 2 * kPage, false},
      {"a page past the end only in a transaction never committed",
       {{1, 7, head}, {3, 7, {}, true}, {4, 7, {}}}, 2 * kPage, false},
      {"a header counting more pages than the log has frames", {{1, 7, head, true}}, kPage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_file(dir.file("db-wal"), checksummed(log_with(7, c.frames)));
    EXPECT_EQ(log_fills(dir.file("db-wal"), four, c.file_size), c.fills);
  }
  // Frames whose checksums do not follow on from the ones before are not read, nor is anything
  // after them: recovery stops there.
  TempDir dir;
  const std::vector<Frame> whole{{1, 7, head}, {3, 7, {}}, {4, 7, {}, true}};
  test::write_file(dir.file("db-wal"), checksummed(log_with(7, whole), 2));
  EXPECT_FALSE(log_fills(dir.file("db-wal"), four, 2 * kPage));
  test::write_file(dir.file("db-wal"), checksummed(log_with(7, whole)));
  EXPECT_TRUE(log_fills(dir.file("db-wal"), four, 2 * kPage));
  // A header that counts four billion pages is judged by the log's few frames.
  const DbHeader huge = header_of(0xFFFFFFFF, 'a');
  const std::string huge_head(huge.bytes.begin(), huge.bytes.end());
  test::write_file(dir.file("db-wal"), checksummed(log_with(7, {{1, 7, huge_head, true}})));
  EXPECT_FALSE(log_fills(dir.file("db-wal"), huge, 2 * kPage));
}

}  // namespace
}  // namespace fw::outbox
