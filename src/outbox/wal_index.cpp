#include "outbox/wal_index.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "common/fs.hpp"

namespace fw::outbox {

namespace {

sqlite3_file* file_of(Connection& c) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods)
    return nullptr;
  return f;
}

uint32_t big_endian(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

std::optional<LogListing> read_log_listing(Connection& c) {
  sqlite3_file* f = file_of(c);
  if (!f || f->pMethods->iVersion < 2 || !f->pMethods->xShmMap) return std::nullopt;
  volatile void* region = nullptr;
  // The first region is mapped for as long as the connection is in write-ahead mode; asking for
  // it again neither extends nor locks anything.
  if (f->pMethods->xShmMap(f, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  // The index starts with two copies of its 48-byte header, which a writer updates one after the
  // other: copies that differ are being written. The checkpoint's record follows them.
  unsigned char head[2][48];
  std::memcpy(head, const_cast<const void*>(region), sizeof head);
  if (std::memcmp(head[0], head[1], sizeof head[0]) != 0) return std::nullopt;
  uint32_t version = 0, frames = 0;
  uint16_t page = 0;
  std::memcpy(&version, head[0], 4);
  std::memcpy(&page, head[0] + 14, 2);
  std::memcpy(&frames, head[0] + 16, 4);
  constexpr uint32_t kIndexVersion = 3007000;
  if (version != kIndexVersion || head[0][12] == 0) return std::nullopt;
  LogListing listed;
  std::memcpy(listed.header.data(), head[0], sizeof head[0]);
  std::memcpy(listed.salt.data(), head[0] + 32, 8);
  listed.frames = frames;
  std::memcpy(&listed.commits, head[0] + 8, 4);
  listed.backfilled = *reinterpret_cast<const volatile uint32_t*>(static_cast<const volatile unsigned char*>(region) + 96);
  if (frames == 0) return listed;
  const uint64_t page_bytes = page == 1 ? 65536u : page;
  constexpr uint64_t kLogHeader = 32, kFrameHeader = 24;
  listed.bytes = kLogHeader + uint64_t{frames} * (kFrameHeader + page_bytes);
  return listed;
}

bool DbHeader::valid() const {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero, 16 bytes
  const uint32_t size = page_size();
  return std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0 && size >= 512 && size <= 65536 &&
         (size & (size - 1)) == 0 && bytes[18] == 2 && bytes[19] == 2;
}

uint32_t DbHeader::page_size() const {
  const uint32_t field = uint32_t{bytes[16]} << 8 | bytes[17];
  return field == 1 ? 65536u : field;
}

std::optional<uint64_t> DbHeader::pages() const {
  // The count is kept only by writers that also note the change counter it belongs to.
  const uint32_t count = big_endian(bytes.data() + 28);
  if (count == 0 || big_endian(bytes.data() + 92) != big_endian(bytes.data() + 24)) return std::nullopt;
  return count;
}

DbResult<DbHeader> read_db_header(Connection& c) {
  sqlite3_file* f = file_of(c);
  if (!f) return DbError{"the database file cannot be read: no file", SQLITE_MISUSE};
  DbHeader h;
  const int rc = f->pMethods->xRead(f, h.bytes.data(), static_cast<int>(h.bytes.size()), 0);
  // A short read leaves zeros past the end, which is what is judged.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return DbError::from_code(rc);
  return h;
}

namespace {

// The first `n` bytes of the regular file `path` (fewer when it is shorter); nullopt when it
// cannot be read.
std::optional<std::string> head_of(const std::string& path, size_t n) {
  fs::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = fs::read_some(f.get(), out.data() + got, n - got);
    if (!r) return std::nullopt;
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// What a log's header and its index's header say, when the two belong together.
struct LogAndIndex {
  uint32_t page_size = 0;
  uint32_t frames = 0;      // listed in the index
  uint32_t backfilled = 0;  // of those, written into the database
  std::array<unsigned char, 8> salts{};
};

// The headers of `log` and `index`, or nullopt when either is not sound or the index belongs to
// another generation of the log (other salts).
std::optional<LogAndIndex> log_and_index(const std::string& log, const std::string& index) {
  const auto wal = head_of(log, 32);
  const auto shm = head_of(index, 136);
  if (!wal || !shm || wal->size() < 32 || shm->size() < 136) return std::nullopt;
  const auto* w = reinterpret_cast<const unsigned char*>(wal->data());
  const auto* i = reinterpret_cast<const unsigned char*>(shm->data());
  if (!(w[0] == 0x37 && w[1] == 0x7f && w[2] == 0x06 && (w[3] == 0x82 || w[3] == 0x83))) return std::nullopt;
  if (std::memcmp(i, i + 48, 48) != 0) return std::nullopt;
  LogAndIndex out;
  uint32_t version = 0;
  std::memcpy(&version, i, 4);
  std::memcpy(&out.frames, i + 16, 4);
  std::memcpy(&out.backfilled, i + 96, 4);
  constexpr uint32_t kIndexVersion = 3007000;
  if (version != kIndexVersion || i[12] == 0) return std::nullopt;
  // The index keeps the log header's salts as they stand there.
  if (std::memcmp(i + 32, w + 16, 8) != 0) return std::nullopt;
  out.page_size = big_endian(w + 8);
  std::memcpy(out.salts.data(), w + 16, 8);
  return out;
}

}  // namespace

bool log_holds_unwritten_frames(const std::string& log, const std::string& index) {
  const auto both = log_and_index(log, index);
  return both && both->frames > both->backfilled;
}

bool index_describes_log(const std::string& log, const std::string& index) {
  const auto both = log_and_index(log, index);
  if (!both || both->page_size < 512 || both->page_size > 65536) return false;
  // Frames of an earlier generation may follow the listed ones (a log is written over from its
  // start); one of this generation was written by a commit the index does not list.
  constexpr uint64_t kLogHeader = 32, kFrameHeader = 24;
  const uint64_t next = kLogHeader + uint64_t{both->frames} * (kFrameHeader + both->page_size);
  fs::UniqueFd f(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return false;
  unsigned char frame[kFrameHeader];
  const ssize_t got = ::pread(f.get(), frame, sizeof frame, static_cast<off_t>(next));
  if (got < 0) return false;
  return static_cast<size_t>(got) < sizeof frame || std::memcmp(frame + 8, both->salts.data(), 8) != 0;
}

namespace {

// SQLite's running checksum of the log: pairs of 32-bit words, in the byte order the log's magic
// number names, summed into the two words carried on from before.
struct LogSum {
  uint32_t s0 = 0, s1 = 0;
  void add(const unsigned char* p, size_t n, bool big) {
    auto word = [big](const unsigned char* w) {
      return big ? big_endian(w) : uint32_t{w[0]} | uint32_t{w[1]} << 8 | uint32_t{w[2]} << 16 | uint32_t{w[3]} << 24;
    };
    for (size_t i = 0; i + 8 <= n; i += 8) {
      s0 += word(p + i) + s1;
      s1 += word(p + i + 4) + s0;
    }
  }
  bool is(const unsigned char* stored) const { return big_endian(stored) == s0 && big_endian(stored + 4) == s1; }
};

// Calls `frame` with the page number and the first 100 bytes of each frame of the log file `log`
// that SQLite's recovery reads (a sound header, then frames of its salts whose checksums follow
// on from it, up to the last that ends a commit), in their order, until it returns false. False
// when the log cannot be read.
bool each_frame(const std::string& log, const std::function<bool(uint32_t, const unsigned char*)>& frame) {
  fs::UniqueFd f(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[32];
  if (::pread(f.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const uint32_t magic = big_endian(head);
  const uint32_t page_size = big_endian(head + 8);
  if ((magic & ~1u) != 0x377f0682 || page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return true;
  const bool big = magic & 1;
  LogSum sum;
  sum.add(head, 24, big);
  if (!sum.is(head + 24)) return true;  // a log SQLite does not read at all
  constexpr uint64_t kLogHeader = 32, kFrameHeader = 24;
  const uint64_t step = kFrameHeader + page_size;
  const auto size = static_cast<uint64_t>(st.st_size);
  // First the frames recovery takes: the checksums are read through to the last commit.
  uint64_t taken = 0;
  {
    std::vector<unsigned char> buf(step);
    uint64_t n = 0;
    for (uint64_t off = kLogHeader; off + step <= size; off += step, ++n) {
      if (::pread(f.get(), buf.data(), step, static_cast<off_t>(off)) != static_cast<ssize_t>(step)) return false;
      if (std::memcmp(buf.data() + 8, head + 16, 8) != 0 || big_endian(buf.data()) == 0) break;
      sum.add(buf.data(), 8, big);
      sum.add(buf.data() + kFrameHeader, page_size, big);
      if (!sum.is(buf.data() + 16)) break;
      if (big_endian(buf.data() + 4) != 0) taken = n + 1;
    }
  }
  unsigned char at[kFrameHeader + 100];
  for (uint64_t n = 0; n < taken; ++n) {
    const uint64_t off = kLogHeader + n * step;
    if (::pread(f.get(), at, sizeof at, static_cast<off_t>(off)) != static_cast<ssize_t>(sizeof at)) return false;
    if (!frame(big_endian(at), at + kFrameHeader)) break;
  }
  return true;
}

}  // namespace

bool log_holds_header(const std::string& log, const DbHeader& header) {
  bool found = false;
  (void)each_frame(log, [&](uint32_t page, const unsigned char* bytes) {
    found = page == 1 && std::memcmp(bytes, header.bytes.data(), header.bytes.size()) == 0;
    return !found;
  });
  return found;
}

bool log_fills(const std::string& log, const DbHeader& header, uint64_t file_size) {
  const auto pages = header.pages();
  if (!pages || !header.valid()) return false;
  const uint64_t first_missing = file_size / header.page_size() + 1;
  if (first_missing > *pages) return log_holds_header(log, header);
  // The pages past the end that the log holds, each once; a log has fewer frames than a header
  // that counts too many pages asks for, and no more is kept than it has.
  std::vector<uint32_t> held;
  bool header_held = false;
  const bool read = each_frame(log, [&](uint32_t page, const unsigned char* bytes) {
    if (page == 1 && std::memcmp(bytes, header.bytes.data(), header.bytes.size()) == 0) header_held = true;
    if (page >= first_missing && page <= *pages) held.push_back(page);
    return true;
  });
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return read && header_held && held.size() == *pages - first_missing + 1;
}

std::optional<DbHeader> read_db_header_at(const std::string& path) {
  const auto head = head_of(path, DbHeader{}.bytes.size());
  if (!head) return std::nullopt;
  DbHeader h;  // zeros past the end
  std::copy(head->begin(), head->end(), h.bytes.begin());
  return h;
}

}  // namespace fw::outbox
