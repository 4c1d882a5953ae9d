/*
 * Checks that a DirWalk, after going down into root/a/b, comes back on leave to the directory it
 * actually came from, even when the tree is renamed or replaced while the walk is inside. Each
 * case builds a fresh tree and walks down with next and enter. It then applies its change and
 * calls leave. The result is judged by device and inode, not by path, so a different directory
 * that now has the old name does not pass. When the directory entered from no longer has its old
 * name, leave fails with ESTALE rather than landing elsewhere.
 */
#include "collect/dir_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "collect/support/collect_support.hpp"

namespace fw::collect {
namespace {

using test::TempDir;
using test::write_file;

// Matches by device and inode, so a renamed directory still matches its old handle and a new
// directory at the old name does not.
bool same_directory(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The way back from a directory leads to the directory it was entered from, or fails: never to
// another directory that happens to be its parent now or to carry the name.
TEST(DirWalk, WayBackLeadsToTheDirectoryEnteredFrom) {
  struct Case {
    const char* what;
    // Runs after enter("b"), so every change happens under a walk that is two levels deep.
    std::function<void(const std::string& root)> change;  // made while the walk is in root/a/b
    int error;                                            // 0: the walk is back in `back_in`
    std::string back_in;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::string&) {}, 0, "a"},
      {"b moved elsewhere",
       [](const std::string& root) { ASSERT_EQ(std::rename((root + "/a/b").c_str(), (root + "/b").c_str()), 0); }, 0,
       "a"},
      {"a moved with b in it",
       [](const std::string& root) { ASSERT_EQ(std::rename((root + "/a").c_str(), (root + "/a2").c_str()), 0); }, 0,
       "a2"},
      {"b moved elsewhere and a replaced",
       [](const std::string& root) {
         ASSERT_EQ(std::rename((root + "/a/b").c_str(), (root + "/b").c_str()), 0);
         ASSERT_EQ(std::rename((root + "/a").c_str(), (root + "/a2").c_str()), 0);
         ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
       },
       ESTALE, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string root = d.file("root");
    write_file(root + "/a/b/file", "x");
    auto walk = DirWalk::start(fs::UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY)), root);
    ASSERT_TRUE(walk) << c.what;
    ASSERT_EQ(walk->next()->name, "a");
    ASSERT_EQ(walk->enter("a"), 0);
    ASSERT_EQ(walk->next()->name, "b");
    ASSERT_EQ(walk->enter("b"), 0);
    EXPECT_EQ(walk->path(), root + "/a/b");
    EXPECT_EQ(walk->relative(), "a/b/");
    c.change(root);

    auto left = walk->leave();
    if (c.error != 0) {
      ASSERT_FALSE(left) << c.what;
      EXPECT_EQ(left.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(left) << c.what << ": " << left.error();
    EXPECT_EQ(*left, "b") << c.what;
    // The path is still built from the names walked, root/a, even in the case where a was renamed
    // to a2; only the descriptor follows the rename.
    EXPECT_EQ(walk->path(), root + "/a") << c.what;
    EXPECT_EQ(walk->relative(), "a/") << c.what;
    EXPECT_TRUE(same_directory(walk->fd(), root + "/" + c.back_in)) << c.what;
    // b was the only entry of a and was already returned before entering it, so nothing is left to
    // list.
    EXPECT_EQ(walk->next(), nullptr) << c.what;
    ASSERT_TRUE(walk->leave()) << c.what;
    EXPECT_TRUE(walk->at_root()) << c.what;
    EXPECT_TRUE(same_directory(walk->fd(), root)) << c.what;
  }
}

}  // namespace
}  // namespace fw::collect
