#include "collect/disk_space.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

constexpr uint64_t kReserve = 1000;

SpaceNeed need(uint64_t device, uint64_t free_bytes, uint64_t expected) {
  return SpaceNeed{fs::FsSpace{device, "/fs" + std::to_string(device), free_bytes}, expected};
}

struct GateCase {
  const char* what;
  std::vector<SpaceNeed> needs;
  std::optional<LowSpace> low;  // nullopt: the collection goes ahead
};

TEST(FindLowSpace, Table) {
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
    ASSERT_EQ(low.has_value(), c.low.has_value()) << c.what;
    if (!low) continue;
    EXPECT_EQ(low->mount_point, c.low->mount_point) << c.what;
    EXPECT_EQ(low->free_bytes, c.low->free_bytes) << c.what;
    EXPECT_EQ(low->expected_bytes, c.low->expected_bytes) << c.what;
  }
}

uint64_t allocated(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST(TreeBytes, CountsWhatLiesBelowWithoutFollowingLinks) {
  TempDir dir;
  write_file(dir.file("outside"), std::string(200000, 'o'));
  const std::string root = dir.file("work");
  write_file(root + "/a.json", std::string(50000, 'a'));
  write_file(root + "/sub/b.json", std::string(70000, 'b'));
  ASSERT_EQ(::symlink(dir.file("outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/sub/up").c_str()), 0);

  const uint64_t expected = allocated(root + "/a.json") + allocated(root + "/sub") + allocated(root + "/sub/b.json") +
                            allocated(root + "/link") + allocated(root + "/sub/up");
  EXPECT_EQ(tree_bytes(root), expected);
  EXPECT_GE(tree_bytes(root), 120000u);
  EXPECT_LT(tree_bytes(root), 200000u);
  EXPECT_EQ(tree_bytes(dir.file("missing")), 0u);
}

}  // namespace
}  // namespace fw::collect
