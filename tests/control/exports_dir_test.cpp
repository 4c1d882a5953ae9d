// The exports directory is private from the moment it exists: a process killed right after it
// created the directory leaves no directory that others may read.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

TEST(ExportsDirectory, AProcessKilledRightAfterCreatingItLeavesItPrivate) {
  TempDir dir;
  const std::string exports = dir.file("var/lib/ferrowick/exports");
  SpawnOptions o;
  o.inherit_env = false;
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  o.env = {"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + FW_CRASHPOINT,
           // The library comes before an instrumented binary's sanitizer runtime.
           "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0",
           // Killed just after the first directory made at or below the exports directory.
           "FW_CRASH_CALLS=mkdir", "FW_CRASH_WHEN=after", "FW_CRASH_AT=1", "FW_CRASH_PATHS=" + exports,
           "FW_CRASH_REPORT=" + dir.file("report")};
  const ProcessResult r = run_program(CONTROL_EXPORT_WORKER, {exports, "report.tar.gz"}, o);
  ASSERT_FALSE(r.exited) << describe(r);
  ASSERT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(read_file(dir.file("report")), "crash 1 after mkdir " + exports + "\n");

  struct stat st {};
  ASSERT_EQ(::stat(exports.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Its ancestors are ordinary directories.
  ASSERT_EQ(::stat(dir.file("var/lib/ferrowick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace fw::test
