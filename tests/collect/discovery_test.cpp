/*
 * Checks which entries of a directory discover_plugins returns as plugins, the order it returns
 * them in, how blacklist entries remove them, and the path_equal and path_less helpers used for
 * ordering and matching. Results are full paths; names_of strips the directory so that the
 * expected lists read as bare file names.
 */
#include "collect/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collect/support/collect_support.hpp"

namespace fw::collect {
namespace {

using test::TempDir;
using test::write_file;

// Fails the test for any path that does not start with dir plus "/" and keeps the rest; for
// example "/tmp/x/a.py" with dir "/tmp/x" gives "a.py".
std::vector<std::string> names_of(const std::vector<std::string>& paths, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    EXPECT_EQ(p.rfind(dir + "/", 0), 0u) << p;
    out.push_back(p.substr(dir.size() + 1));
  }
  return out;
}

// Byte order puts "B.py" (0x42) before the lowercase names and "a.py" before "a_b.py" because '.'
// (0x2E) is below '_' (0x5F); backend_info.py comes last even though it sorts second.
TEST(Discovery, OrdersByteWiseAndPutsTheSpecialPluginLast) {
  TempDir d;
  for (const char* n : {"z.py", "backend_info.py", "a.py", "B.py", "a_b.py", "x.tar.py"}) write_file(d.file(n), "", 0755);
  auto r = discover_plugins(d.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(names_of(*r, d.path()),
            (std::vector<std::string>{"B.py", "a.py", "a_b.py", "x.tar.py", "z.py", "backend_info.py"}));
}

// Only three entries are kept, and link.py is one of them even though its target has mode 0644; a
// symlink to a directory, a dangling symlink, a FIFO, ".PY", a bare ".py", a name with byte 0xff,
// and infra_check.py, infra_.py and perf_disk.py are all left out.
TEST(Discovery, LeavesOutWhatIsNotAnExecutablePythonScript) {
  TempDir d;
  write_file(d.file("found.py"), "", 0755);
  write_file(d.file("infrastructure.py"), "", 0700);
  write_file(d.file("noexec.py"), "", 0644);
  // Group and others may execute this file but its owner may not, and it is not found.
  write_file(d.file("group_exec_only.py"), "", 0654);
  write_file(d.file("upper.PY"), "", 0755);
  write_file(d.file(".py"), "", 0755);
  write_file(d.file("notes.txt"), "", 0755);
  write_file(d.file("infra_check.py"), "", 0755);
  write_file(d.file("perf_disk.py"), "", 0755);
  write_file(d.file("infra_.py"), "", 0755);
  write_file(d.file("bad\xff.py"), "", 0755);
  ASSERT_EQ(mkdir(d.file("dir.py").c_str(), 0755), 0);
  write_file(d.file("target_noexec"), "", 0644);
  ASSERT_EQ(symlink(d.file("target_noexec").c_str(), d.file("link.py").c_str()), 0);
  ASSERT_EQ(symlink(d.file("dir.py").c_str(), d.file("linkdir.py").c_str()), 0);
  ASSERT_EQ(symlink(d.file("missing").c_str(), d.file("dangling.py").c_str()), 0);
  ASSERT_EQ(mkfifo(d.file("fifo.py").c_str(), 0755), 0);

  auto r = discover_plugins(d.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(names_of(*r, d.path()), (std::vector<std::string>{"found.py", "infrastructure.py", "link.py"}));

  // Once its owner-execute bit is set, the script is found.
  ASSERT_EQ(chmod(d.file("noexec.py").c_str(), 0744), 0);
  auto again = discover_plugins(d.path(), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(names_of(*again, d.path()),
            (std::vector<std::string>{"found.py", "infrastructure.py", "link.py", "noexec.py"}));
}

// An entry removes a plugin when it equals the file name or names the same path after separators
// are normalised; "x" without its extension, another directory, and the plugin directory itself
// remove nothing.
TEST(Discovery, BlacklistMatchesFullPathsOrFileNames) {
  TempDir d;
  for (const char* n : {"x.py", "y.py", "z.py"}) write_file(d.file(n), "", 0755);
  struct Case {
    std::string entry;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"x.py", {"y.py", "z.py"}},
      {d.file("x.py"), {"y.py", "z.py"}},
      {d.path() + "//./x.py", {"y.py", "z.py"}},
      {d.path() + "/x.py/", {"y.py", "z.py"}},
      {"x", {"x.py", "y.py", "z.py"}},
      {"/elsewhere/x.py", {"x.py", "y.py", "z.py"}},
      {d.path(), {"x.py", "y.py", "z.py"}},
  };
  for (const auto& c : cases) {
    auto r = discover_plugins(d.path(), {c.entry, "unrelated.py"});
    ASSERT_TRUE(r);
    EXPECT_EQ(names_of(*r, d.path()), c.expected) << "blacklist entry " << c.entry;
  }
}

TEST(Discovery, EmptyDirectoryIsNoPluginsAndMissingDirectoryIsAnError) {
  TempDir d;
  auto empty = discover_plugins(d.path(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = discover_plugins(d.file("nope"), {});
  ASSERT_FALSE(missing);
  // The message carries the OS error text and errno 2.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

// path_equal ignores repeated slashes, "." and a trailing slash, but it does not resolve ".." and
// it keeps absolute and relative paths apart. path_less compares component by component: "a" sorts
// before "a.py", while the whole text would put '/' (0x2F) after '.'.
TEST(PathComponents, IgnoreRepeatedAndTrailingSeparatorsAndCurrentDirectory) {
  EXPECT_TRUE(path_equal("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(path_equal("/a/b", "a/b"));
  EXPECT_FALSE(path_equal("/a/../b", "/b"));
  EXPECT_TRUE(path_less("/s/a.py", "/s/a_b.py"));
  EXPECT_TRUE(path_less("/s/Z.py", "/s/a.py"));
  EXPECT_TRUE(path_less("/s/a/z", "/s/a.py"));  // components, not the whole text
}

}  // namespace
}  // namespace fw::collect
