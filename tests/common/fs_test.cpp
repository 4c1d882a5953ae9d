/*
 * Tests for the file helpers: reading whole files, opening a stored file only when it is a regular
 * file of the recorded size, and syncing directories. They also cover the owning descriptor
 * UniqueFd, write_all, and the free-space lookup space_of with the error text built on it. Plain
 * string path splitting and joining are tested last. Failures come back either as errno values or
 * as texts ending in the errno number in parentheses, as the expected strings show. Tests that
 * create files work inside a TempDir.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/files.hpp"

namespace fw::fs {
namespace {

using test::TempDir;
using test::write_file;

TEST(ReadFile, WholeContentIncludingNulBytes) {
  TempDir dir;
  const std::string p = dir.path() + "/f";
  // 200000 bytes, with a NUL early on and a line feed at the end. A reader that stopped at a NUL
  // or trimmed the last line would come up short.
  std::string data(200000, 'x');
  data[5] = '\0';
  data.back() = '\n';
  write_file(p, data);
  auto r = read_file(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, data);

  // An empty file yields an empty string, not an error.
  write_file(p, "");
  auto e = read_file(p);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "");
}

TEST(ReadFile, ErrorsAreErrnoValues) {
  TempDir dir;
  auto missing = read_file(dir.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);

  auto is_dir = read_file(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(), EISDIR);

  write_file(dir.path() + "/file", "x");
  auto not_dir = read_file(dir.path() + "/file/below");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), ENOTDIR);

  if (::geteuid() != 0) {  // root reads anything
    const std::string p = dir.path() + "/locked";
    write_file(p, "secret");
    ::chmod(p.c_str(), 0);
    // Mode 0 clears every permission bit, so the open fails with EACCES.
    auto denied = read_file(p);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), EACCES);
  }
}

TEST(OpenStoredFile, OnlyARegularFileOfTheRecordedSizeAtTheName) {
  TempDir dir;
  // dir.write returns the full path of the ten-byte file it created.
  const std::string stored = dir.write("stored", "0123456789");
  auto ok = open_stored_file(stored, 10);
  ASSERT_TRUE(ok) << ok.error();
  char buf[16];
  // The opened descriptor reads back all ten bytes.
  EXPECT_EQ(read_some(ok->get(), buf, sizeof buf).value(), 10u);

  // The link points at the valid stored file yet must still be refused, because the check is on
  // what sits at the name itself.
  ASSERT_EQ(::symlink(stored.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"stored", "10 bytes, not the recorded 9"},
      {"link", "a symbolic link, not a regular file"},
      {"fifo", "not a regular file"},  // and no wait for a writer
      {"dir", "not a regular file"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, error] : cases) {
    // Every case is opened with a recorded size of 9, so even the real ten-byte file fails, on its
    // size.
    auto r = open_stored_file(dir.file(name), 9);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name;
  }
}

TEST(FsyncDir, SucceedsOnADirectoryAndReportsOsErrors) {
  TempDir dir;
  EXPECT_TRUE(fsync_dir(dir.path()).has_value());

  auto missing = fsync_dir(dir.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  // The message ends with the errno in parentheses: 2 for the missing directory, and 20 below for
  // a path that is a regular file.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos)
      << missing.error().message();

  write_file(dir.path() + "/file", "x");
  auto file = fsync_dir(dir.path() + "/file");
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().message().find("(os error 20)"), std::string::npos)
      << file.error().message();
}

// fcntl with F_GETFD fails on a descriptor number that is not open, which shows whether UniqueFd
// closed it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsAndNothingElse) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd fa(a);
    // Moving out leaves the source empty, so a has a single owner to close it.
    UniqueFd moved(std::move(fa));
    EXPECT_FALSE(fa.valid());
    EXPECT_EQ(moved.get(), a);
    UniqueFd fb(b);
    moved = std::move(fb);  // the descriptor held before is closed, the new one kept
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    // release hands the descriptor back without closing it and leaves the UniqueFd empty.
    EXPECT_EQ(moved.release(), b);
    EXPECT_FALSE(moved.valid());
  }
  EXPECT_TRUE(is_open(b));  // released: the caller owns it again
  // Ownership is taken again so that reset closes b and the test leaks no descriptor.
  UniqueFd fb(b);
  fb.reset();
  EXPECT_FALSE(is_open(b));
  EXPECT_FALSE(fb.valid());
}

TEST(WriteAll, DeliversABufferLargerThanThePipeWhole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  // 1 MiB, more than the pipe holds, so write_all must keep writing while the reader drains. The
  // i*7 pattern makes a lost or reordered chunk show up as a mismatch.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) != 0;) {
      // A read interrupted by a signal is retried; any other error ends the loop, and the
      // comparison below then fails.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(write_all(wr.get(), data), 0);
  // Closing the write end gives the reader end of file; without it, join would wait forever.
  wr.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ReportsTheErrnoOfTheFailingWrite) {
  UniqueFd ro(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  // Writing to a descriptor opened read-only fails with EBADF, and write_all returns that errno.
  EXPECT_EQ(write_all(ro.get(), "x"), EBADF);
  EXPECT_EQ(write_all(ro.get(), ""), 0);  // nothing to write: no call is made
}

TEST(SpaceOf, AMissingPathIsOnTheFileSystemOfItsNearestExistingAncestor) {
  // procfs offers no room at all, whatever else the machine does meanwhile.
  for (const std::string path : {"/proc", "/proc/", "/proc/no/such/dir", "/proc/version/below/a/file"}) {
    // Every path resolves to /proc. That covers a trailing slash, missing directories below it,
    // and components below the file /proc/version, each walked back up to the nearest existing
    // directory.
    auto space = space_of(path);
    ASSERT_TRUE(space) << path << ": " << os_error_text(space.error());
    EXPECT_EQ(space->mount_point, "/proc") << path;
    EXPECT_EQ(space->free_bytes, 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat("/proc", &st), 0);
    // The device id must equal what stat reports for /proc, which ties the result to that file
    // system.
    EXPECT_EQ(space->device, static_cast<uint64_t>(st.st_dev)) << path;
  }
}

TEST(SpaceOf, TheMountPointIsTheTopmostDirectoryOnTheSameDevice) {
  TempDir dir;
  // spool/.tmp does not exist, so the lookup has to climb to the TempDir.
  auto space = space_of(dir.file("spool/.tmp"));
  ASSERT_TRUE(space) << os_error_text(space.error());
  struct stat here {}, mount {}, above {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  EXPECT_EQ(space->device, static_cast<uint64_t>(here.st_dev));
  ASSERT_EQ(::stat(space->mount_point.c_str(), &mount), 0) << space->mount_point;
  EXPECT_EQ(mount.st_dev, here.st_dev);
  // The mount point's parent lies on another device, which makes it the topmost directory on this
  // one; / has no parent to compare.
  if (space->mount_point != "/") {
    ASSERT_EQ(::stat((space->mount_point + "/..").c_str(), &above), 0);
    EXPECT_NE(above.st_dev, here.st_dev) << space->mount_point;
  }
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  // rfind starting at 0 tests that the resolved TempDir path begins with the mount point. realpath
  // resolves links first, so the prefix is checked on the real path.
  EXPECT_EQ(std::string(real).rfind(space->mount_point, 0), 0u) << real << " " << space->mount_point;
  std::free(real);
}

TEST(WriteErrorText, AFullFileSystemIsNamedWithTheFile) {
  TempDir dir;
  const std::string file = dir.file("spool/.tmp/x.partial");
  // The expected mount point comes from space_of itself, so this test checks the wording rather
  // than the lookup.
  const std::string mount = space_of(file)->mount_point;
  EXPECT_EQ(write_error_text(ENOSPC, file),
            "writing " + file + " on the file system mounted at " + mount + ": " + os_error_text(ENOSPC));
  EXPECT_EQ(write_error_text(EDQUOT, file),
            "writing " + file + " on the file system mounted at " + mount + ": " + os_error_text(EDQUOT));
  // Any other errno gets only the plain OS text, with no file or mount named.
  EXPECT_EQ(write_error_text(EIO, file), os_error_text(EIO));
}

using Opt = std::optional<std::string>;

// One path with its expected parent, file name, stem and extension; nullopt means the part is
// absent, which differs from an empty string.
struct PathCase {
  std::string path;
  Opt parent, name, stem, ext;
};

TEST(PathParts, Table) {
  const Opt none;
  // Trailing slashes and a final . are ignored, and a final .. leaves no file name. A leading dot
  // starts no extension, so .bashrc has none, yet a. has an empty one.
  const PathCase cases[] = {
      // path                          parent                 file_name   stem        extension
      {"/var/lib/ferrowick/spool/", Opt("/var/lib/ferrowick"), "spool", "spool", none},
      {"/var/lib/ferrowick/spool", Opt("/var/lib/ferrowick"), "spool", "spool", none},
      {"spool", Opt(""), "spool", "spool", none},
      {"/", none, none, none, none},
      {"", none, none, none, none},
      {"/a", Opt("/"), "a", "a", none},
      {"a/b", Opt("a"), "b", "b", none},
      {"a//b//", Opt("a"), "b", "b", none},
      {"/x//y/z", Opt("/x//y"), "z", "z", none},
      {"a/b/.", Opt("a"), "b", "b", none},
      {"./a", Opt("."), "a", "a", none},
      {".", Opt(""), none, none, none},
      {"..", Opt(""), none, none, none},
      {"a/..", Opt("a"), none, none, none},
      {"/spool/run.tar.gz", Opt("/spool"), "run.tar.gz", "run.tar", "gz"},
      {"/etc/.bashrc", Opt("/etc"), ".bashrc", ".bashrc", none},
      {".x.toml", Opt(""), ".x.toml", ".x", "toml"},
      {"a.", Opt(""), "a.", "a", Opt("")},
      {"..x", Opt(""), "..x", ".", "x"},
      {"/dir.d/file", Opt("/dir.d"), "file", "file", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent(c.path), c.parent) << '"' << c.path << '"';
    EXPECT_EQ(file_name(c.path), c.name) << '"' << c.path << '"';
    EXPECT_EQ(file_stem(c.path), c.stem) << '"' << c.path << '"';
    EXPECT_EQ(extension(c.path), c.ext) << '"' << c.path << '"';
  }
}

TEST(PathParts, Join) {
  // An absolute second part replaces the first, an empty first part adds nothing, and an empty
  // second part leaves a trailing slash.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/var/lib", "spool", "/var/lib/spool"},
      {"/var/lib/", "spool", "/var/lib/spool"},
      {"/var/lib", "/etc/x", "/etc/x"},
      {"", "spool", "spool"},
      {"/", "spool", "/spool"},
      {"a", "b/c", "a/b/c"},
      {"a", "", "a/"},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(join(a, b), want) << a << " + " << b;
}

}  // namespace
}  // namespace fw::fs
