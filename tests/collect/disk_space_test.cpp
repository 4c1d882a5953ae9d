/*
 * Tests the disk-space guard in three parts. find_low_space sums the expected report bytes per
 * device and checks them against each file system's free bytes and a reserve. tree_bytes counts
 * the bytes allocated below a directory. SpaceBudget admits or refuses each write by reading a
 * probe of free space. The budget tests hand it a FakeDisks probe and change that probe's free
 * counts between steps, as the budget's own writes and other programs would. The expected LowSpace
 * then shows which file system stopped the work, with what figures.
 */
#include "collect/disk_space.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace fw::collect {
namespace {

using test::TempDir;
using test::write_file;

// Reserve for the find_low_space table: a file system passes when free >= reserve + expected, so
// 1500 free with 500 expected passes and 1499 does not.
constexpr uint64_t kReserve = 1000;

// The mount point is "/fs" plus the device number, which is where names like "/fs2" in the table
// come from; the device is what needs are summed by.
SpaceNeed need(uint64_t device, uint64_t free_bytes, uint64_t expected) {
  return SpaceNeed{fs::FsSpace{device, "/fs" + std::to_string(device), free_bytes}, expected};
}

// One row of the find_low_space table: a label for failures, the needs in the order given, and the
// finding expected.
struct GateCase {
  const char* what;
  std::vector<SpaceNeed> needs;
  std::optional<LowSpace> low;  // nullopt: the collection goes ahead
};

TEST(FindLowSpace, Table) {
  // In the summing row, device 1 appears twice at 300 each, so 600 is expected and 1500 < 1000 +
  // 600. In the first-short row, /fs3 is also short (0 < 1000), but /fs2 comes first and is the
  // one named. In the overflow row, reserve + UINT64_MAX would wrap, yet the need must still read
  // as low.
  const GateCase cases[] = {
      {"nothing to check", {}, std::nullopt},
      {"exactly the reserve, nothing expected", {need(1, 1000, 0)}, std::nullopt},
      {"one byte short of the reserve", {need(1, 999, 0)}, LowSpace{"/fs1", 999, 0}},
      {"the reserve and the expected report", {need(1, 1500, 500)}, std::nullopt},
      {"one byte short of the expected report", {need(1, 1499, 500)}, LowSpace{"/fs1", 1499, 500}},
      {"what one file system holds is summed",
       {need(1, 1500, 300), need(2, 5000, 0), need(1, 1500, 300)},
       LowSpace{"/fs1", 1500, 600}},
      {"the first file system short of room is named",
       {need(1, 5000, 100), need(2, 1099, 100), need(3, 0, 0)},
       LowSpace{"/fs2", 1099, 100}},
      {"an expectation beyond any disk does not overflow", {need(1, UINT64_MAX - 1, UINT64_MAX)},
       LowSpace{"/fs1", UINT64_MAX - 1, UINT64_MAX}},
      {"four directories on one roomy file system", {need(7, 1u << 30, 10), need(7, 1u << 30, 20),
       need(7, 1u << 30, 30), need(7, 1u << 30, 0)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<LowSpace> low = find_low_space(c.needs, kReserve);
    // ASSERT ends the test on a presence mismatch, so c.low is never dereferenced while empty
    // below.
    ASSERT_EQ(low.has_value(), c.low.has_value()) << c.what;
    // Both sides empty: nothing more to compare.
    if (!low) continue;
    EXPECT_EQ(low->mount_point, c.low->mount_point) << c.what;
    EXPECT_EQ(low->free_bytes, c.low->free_bytes) << c.what;
    EXPECT_EQ(low->expected_bytes, c.low->expected_bytes) << c.what;
  }
}

// Bytes the disk holds for an entry rather than its length; lstat reports a symbolic link itself,
// and st_blocks counts 512-byte units.
uint64_t allocated(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Two links sit below root: one to a 200000-byte file outside, and "sub/up" back to the temp
// directory, which would reach root again if followed.
TEST(TreeBytes, CountsWhatLiesBelowWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir.file("outside"), std::string(200000, 'o'));
  const std::string root = dir.file("work");
  write_file(root + "/a.json", std::string(50000, 'a'));
  write_file(root + "/sub/b.json", std::string(70000, 'b'));
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/sub/up").c_str()), 0);

  // Root's own blocks are not part of the sum, but the subdirectory's are, and so are the two
  // links' own entries.
  const uint64_t expected = allocated(root + "/a.json") + allocated(root + "/sub") + allocated(root + "/sub/b.json") +
                            allocated(root + "/link") + allocated(root + "/sub/up");
  EXPECT_EQ(tree_bytes(root), expected);
  // The two files hold 120000 bytes of content, a floor for any count.
  EXPECT_GE(tree_bytes(root), 120000u);
  // Below 200000 shows the linked outside file was not counted.
  EXPECT_LT(tree_bytes(root), 200000u);
  // A missing root counts as zero rather than failing.
  EXPECT_EQ(tree_bytes(dir.file("missing")), 0u);
}

// Two file systems, "/a" (device 1) and "/b" (device 2), whose free bytes the steps change as
// the budget's writer and other programs would.
struct FakeDisks {
  uint64_t free_a = 0;
  uint64_t free_b = 0;
  // When false, each probe call fails with EIO.
  bool readable = true;
  // Number of probe calls, which shows how often the budget reads a file system.
  int readings = 0;
  // The probe captures this, so FakeDisks must outlive the budget it is given to; paths starting
  // with "/a/" are device 1 mounted at "/a", all others device 2 at "/b".
  SpaceProbe probe() {
    return [this](const std::string& path) -> Result<fs::FsSpace, int> {
      ++readings;
      if (!readable) return EIO;
      if (path.rfind("/a/", 0) == 0) return fs::FsSpace{1, "/a", free_a};
      return fs::FsSpace{2, "/b", free_b};
    };
  }
  // Same prefix rule as the probe, returned by reference so a test can change the count the probe
  // reports.
  uint64_t& free_of(const std::string& path) { return path.rfind("/a/", 0) == 0 ? free_a : free_b; }
};

struct BudgetStep {
  std::string path;
  uint64_t bytes;
  // Whether admit is expected to let this write through.
  bool admitted;
  int64_t others = 0;  // bytes other programs take (or, negative, free) on the step's file system first
};

struct BudgetCase {
  const char* what;
  uint64_t free_a, free_b;
  // Devices the budget guards; writes elsewhere are not held to the reserve.
  std::vector<uint64_t> guarded;
  bool readable;
  std::vector<BudgetStep> steps;
  // What stopped() should hold after the last step; nullopt means it never stopped.
  std::optional<LowSpace> stopped;
};

TEST(SpaceBudget, Table) {
  constexpr uint64_t R = 1 << 20;  // the reserve
  // From the rows, a write of n bytes fits when free >= R + n + S: with R + 5000 + S free, 5000 is
  // admitted, while 5001 is refused and reported as expecting 5001 + S.
  constexpr uint64_t S = SpaceBudget::kSlackBytes;
  // In the row on room taken, free starts at R + 4M and M is admitted; others then take 3M -
  // 10000, leaving R + 10000, and the 1000-byte write is refused with 1000 + S expected.
  constexpr uint64_t M = SpaceBudget::kRecheckBytes;
  const std::vector<uint64_t> both{1, 2};
  const BudgetCase cases[] = {
      {"writes up to the room above the reserve", R + 300000, 0, both, true,
       {{"/a/f", 100000, true}, {"/a/f", 100000, true}, {"/a/f", 100000 - S, true}, {"/a/f", 1, false}},
       LowSpace{"/a", R + S, S + 1, R}},
      {"exactly the room is enough, a byte more is not", R + 5000 + S, 0, both, true,
       {{"/a/f", 5001, false}}, LowSpace{"/a", R + 5000 + S, 5001 + S, R}},
      {"exactly the room is enough", R + 5000 + S, 0, both, true, {{"/a/f", 5000, true}}, std::nullopt},
      {"room freed meanwhile is found when a write does not fit", R + 100000, 0, both, true,
       {{"/a/f", 30000, true}, {"/a/f", 50000, true, -200000}}, std::nullopt},
      {"room taken meanwhile is found after a megabyte at the latest", R + 4 * M, 0, both, true,
       {{"/a/f", M, true}, {"/a/f", 1000, false, static_cast<int64_t>(3 * M - 10000)}},
       LowSpace{"/a", R + 10000, 1000 + S, R}},
      {"another file is judged by its own file system", R + 200000, R + 10000, both, true,
       {{"/a/f", 100000, true}, {"/b/g", 1000, false}}, LowSpace{"/b", R + 10000, 1000 + S, R}},
      {"once stopped, every write is refused", R, R + 10 * M, both, true,
       {{"/a/f", 1, false}, {"/b/g", 1, false}}, LowSpace{"/a", R, 1 + S, R}},
      {"a file system that is not guarded takes any write", 0, 0, {2}, true, {{"/a/f", 10 * M, true}}, std::nullopt},
      {"a file system that cannot be read takes any write", 0, 0, both, false, {{"/a/f", 10 * M, true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Aggregate order is free_a, free_b, readable.
    FakeDisks disks{c.free_a, c.free_b, c.readable};
    SpaceBudget budget(disks.probe(), R, c.guarded);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const BudgetStep& step = c.steps[i];
      uint64_t& free = disks.free_of(step.path);
      // Other programs act before the write; the round trip through int64_t lets a negative others
      // add room.
      free = static_cast<uint64_t>(static_cast<int64_t>(free) - step.others);
      const bool admitted = budget.admit(step.path, step.bytes);
      EXPECT_EQ(admitted, step.admitted) << "step " << i;
      // Clamped so a write larger than the count, such as 10 MiB admitted on an unguarded disk
      // with 0 free, leaves 0 instead of wrapping.
      if (admitted) free -= std::min(free, step.bytes);  // the write takes its bytes
    }
    // ASSERT here keeps the dereferences below from running on an empty stopped().
    ASSERT_EQ(budget.stopped().has_value(), c.stopped.has_value());
    if (!c.stopped) continue;
    EXPECT_EQ(budget.stopped()->mount_point, c.stopped->mount_point);
    EXPECT_EQ(budget.stopped()->free_bytes, c.stopped->free_bytes);
    EXPECT_EQ(budget.stopped()->expected_bytes, c.stopped->expected_bytes);
    EXPECT_EQ(budget.stopped()->reserve_bytes, c.stopped->reserve_bytes);
  }
}

// A file system that is not guarded is read again as the writes go (it may be a mount that
// comes or goes), not before each one.
TEST(SpaceBudget, AFileSystemNotGuardedIsReadAboutOncePerMegabyte) {
  FakeDisks disks{uint64_t{1} << 40, 0};
  // Only device 2 is guarded, so every "/a/" write is unguarded.
  SpaceBudget budget(disks.probe(), 1 << 20, {2});
  // 1024 writes of 32 KiB make 32 MiB.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(budget.admit("/a/f", 32 * 1024));  // 32 MiB
  EXPECT_GE(disks.readings, 32);
  // 32 or 33 calls means one reading per megabyte written, plus at most one more at the start.
  EXPECT_LE(disks.readings, 33);
}

// Another program takes the room between two writes of the report (a disk that flaps): the
// next write is refused, rather than up to a megabyte of writes later, each of them below the
// reserve.
TEST(SpaceBudget, RoomTakenBetweenTwoWritesStopsTheNextOne) {
  constexpr uint64_t R = 1 << 20;
  constexpr uint64_t chunk = 32 * 1024;
  // Eight recheck spans of room, so the budget's own count alone would admit the second write.
  FakeDisks disks{R + 8 * SpaceBudget::kRecheckBytes, 0};
  SpaceBudget budget(disks.probe(), R, {1, 2});
  ASSERT_TRUE(budget.admit("/a/f", chunk));
  disks.free_a = R + chunk;  // room for the write, not for the write and its slack
  // Refused although far less than a megabyte has gone since the first write: R + chunk free lacks
  // the slack on top of the chunk and the reserve.
  EXPECT_FALSE(budget.admit("/a/f", chunk));
  ASSERT_TRUE(budget.stopped());
  // The finding keeps the free bytes as the probe read them.
  EXPECT_EQ(budget.stopped()->free_bytes, R + chunk);
}

// A call that makes an entry and finds no room (blocks or inodes) stops the budget naming the
// entry's path, with the free bytes as read, the reserve where it is kept, nothing expected;
// another error is the call's own.
TEST(SpaceBudget, NoRoomToMakeAnEntryNamesItsPath) {
  constexpr uint64_t R = 1 << 20;
  struct Case {
    const char* what;
    std::vector<uint64_t> guarded;
    bool readable;
    int err;
    std::optional<LowSpace> stopped;
  };
  // The reserve is reported only where it is kept: R on guarded device 1, 0 on unguarded device 2.
  // An unreadable probe reports 0 free and 0 reserve. EDQUOT counts as no room, just as ENOSPC
  // does.
  const Case cases[] = {
      {"no inode on a guarded file system", {1}, true, ENOSPC, LowSpace{"/a/dir", 5 * R, 0, R}},
      {"the quota spent on one that is not guarded", {2}, true, EDQUOT, LowSpace{"/a/dir", 5 * R, 0, 0}},
      {"a file system that cannot be read", {1}, false, ENOSPC, LowSpace{"/a/dir", 0, 0, 0}},
      {"another error", {1}, true, EACCES, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisks disks{5 * R, 0, c.readable};
    SpaceBudget budget(disks.probe(), R, c.guarded);
    // The return value says whether the call stopped the budget.
    EXPECT_EQ(budget.found_no_room("/a/dir", c.err), c.stopped.has_value());
    ASSERT_EQ(budget.stopped().has_value(), c.stopped.has_value());
    if (!c.stopped) {
      // Any other error leaves the budget open to writes.
      EXPECT_TRUE(budget.admit("/a/f", 1));
      continue;
    }
    EXPECT_EQ(budget.stopped()->mount_point, c.stopped->mount_point);
    EXPECT_EQ(budget.stopped()->free_bytes, c.stopped->free_bytes);
    EXPECT_EQ(budget.stopped()->expected_bytes, 0u);
    EXPECT_EQ(budget.stopped()->reserve_bytes, c.stopped->reserve_bytes);
    // Every later write is refused, and the first finding stays.
    EXPECT_FALSE(budget.admit("/a/f", 1));
    // After a stop, found_no_room keeps reporting true, but the mount point stays the one from the
    // first call.
    EXPECT_TRUE(budget.found_no_room("/b/other", ENOSPC));
    EXPECT_EQ(budget.stopped()->mount_point, "/a/dir");
  }
}

TEST(LowSpaceText, NamesTheFileSystemAndItsFigures) {
  // The reserve comes before the expected figure in the text, although LowSpace lists it last.
  EXPECT_EQ(low_space_text(LowSpace{"/var/lib", 1234, 56, 8388608}),
            "low disk space on /var/lib: 1234 bytes free, 8388608 kept in reserve, 56 expected");
}

}  // namespace
}  // namespace fw::collect
