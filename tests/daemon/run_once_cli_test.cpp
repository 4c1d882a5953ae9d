// `ferrowick run --once` as an operator runs it: exit status and the error line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace stdfs = std::filesystem;

using Outcome = fw::test::ProcessResult;

// The program with nothing of this process's environment but what it needs.
Outcome run_binary(const std::vector<std::string>& args) {
  // With inherit_env off, the program sees only the three variables listed here, so its exit
  // status and stderr do not depend on the environment the tests were started from.
  fw::test::SpawnOptions opts;
  opts.inherit_env = false;
  opts.env = {"QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b", "NO_COLOR=1", "PATH=/usr/bin:/bin"};
  return fw::test::ferrowick(args, opts);
}

// Trailing newlines are stripped before the last one is searched for, so "a\nb\n\n" yields "b"
// rather than an empty string. Text with no newline at all comes back whole.
std::string last_line(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class RunOnceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin is a shell script, and python_bin is /bin/sh. It writes a.json into the directory
    // passed as its first argument, which gives the run one output to package.
    fw::test::write_file(dir_ + "/scripts/a.py", "#!/bin/sh\necho '{}' > \"$1/a.json\"\n", 0755);
    write_config("");
  }
  // Each call rewrites config.toml from scratch. outbox_extra lands after spool_dir and before the
  // [plugins] header, so keys passed in, such as disk_quota_bytes, belong to the [outbox] table.
  void write_config(const std::string& outbox_extra) {
    std::ofstream(dir_ + "/config.toml") << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\n"
                                         << "final_dir = \"" << dir_ << "/work/final\"\n"
                                         << "[outbox]\nspool_dir = \"" << dir_ << "/spool/\"\n"
                                         << outbox_extra << "[plugins]\nscripts_dir = \"" << dir_ << "/scripts\"\n"
                                         << "python_bin = \"/bin/sh\"\n"
                                         << "[metrics]\nenabled = false\n[logging]\nformat = \"text\"\n";
  }
  Outcome once() { return run_binary({"--config", dir_ + "/config.toml", "run", "--once"}); }

  fw::test::TempDir tmp_;
  // dir_ is initialised from tmp_, which works only because tmp_ is declared first. Members are
  // built in declaration order.
  const std::string dir_ = tmp_.path();
};

TEST_F(RunOnceCommand, BuildsAndExitsZero) {
  Outcome o = once();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("run --once: built tarball"), std::string::npos) << o.err;
  // directory_iterator does not descend, so only archives directly in spool are counted, not
  // anything under spool/.tmp.
  size_t archives = 0;
  for (const auto& e : stdfs::directory_iterator(dir_ + "/spool"))
    archives += e.path().extension() == ".gz" ? 1 : 0;
  EXPECT_EQ(archives, 1u);
}

TEST_F(RunOnceCommand, NoPluginsExitsZeroWithAWarning) {
  stdfs::remove(dir_ + "/scripts/a.py");
  Outcome o = once();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("run --once: no plugins discovered"), std::string::npos) << o.err;
  EXPECT_FALSE(stdfs::exists(dir_ + "/spool/.tmp")) << "no archive was begun";
}

TEST_F(RunOnceCommand, ExhaustedQuotaExitsOneWithOneLine) {
  // The first run leaves one report in the spool. A one-byte quota then counts as exhausted on the
  // second run.
  ASSERT_EQ(once().status, 0);
  write_config("disk_quota_bytes = 1\n");
  Outcome o = once();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(last_line(o.err), "ferrowick: no report was made: the outbox quota is exhausted");
}

TEST_F(RunOnceCommand, HeldWorkDirectoryLockExitsOneAtOnce) {
  stdfs::create_directories(dir_ + "/work");
  int fd = open((dir_ + "/work/collect.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The descriptor is closed only after the child has exited, so the lock is held for the child's
  // whole run.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Outcome o = once();
  close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(last_line(o.err), "ferrowick: another collection is using the work directories (lock " + dir_ +
                                  "/work/collect.lock is held)");
}

// The line comes once, after the iteration's event and before the built report's.
TEST_F(RunOnceCommand, DryRunKeepTarballNamesTheArchive) {
  Outcome o = run_binary({"--config", dir_ + "/config.toml", "run", "--once", "--dry-run", "--keep-tarball"});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string prefix = "dry-run tarball: ";
  // Searching for "\n" plus the prefix matches the line only where it starts a line. The ++ then
  // moves `at` onto the prefix itself.
  auto at = o.err.find("\n" + prefix);
  ASSERT_NE(at, std::string::npos) << o.err;
  ++at;
  // Searching on from one past the match finds any second occurrence, wherever it sits.
  EXPECT_EQ(o.err.find(prefix, at + 1), std::string::npos) << o.err;
  EXPECT_LT(o.err.find("dry-run tarball preserved (use --keep-tarball)"), at) << o.err;
  const auto built = o.err.find("run --once: built tarball");
  EXPECT_GT(built, at) << o.err;
  // If the built line were missing, npos would still pass the EXPECT_GT above, so its presence is
  // checked separately.
  EXPECT_NE(built, std::string::npos) << o.err;
  // The path runs from the end of the 17-character prefix up to the next newline. For "dry-run
  // tarball: /d/x.tar.gz\n" that is "/d/x.tar.gz".
  std::string path = o.err.substr(at + prefix.size(), o.err.find('\n', at) - at - prefix.size());
  EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
  // Removes the kept archive along with the two directory levels it sits in. The check after it
  // shows the dry run never created the spool directory.
  stdfs::remove_all(stdfs::path(path).parent_path().parent_path());
  EXPECT_FALSE(stdfs::exists(dir_ + "/spool"));
}

}  // namespace
