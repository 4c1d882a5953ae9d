/*
 * Tests the file helpers used to collect plugin outputs. copy_regular_file and read_regular_file
 * refuse anything but a regular file with kNotRegular, and a copy can run under a SpaceBudget that
 * stops it short of a reserve. legacy_scoop and clear_scoop_targets move summary, cluster-info and
 * cluster report archives between legacy and work directories. apply_error_file marks Ok plugins
 * failed when qoz_error.json names them as members. Failures are errno codes in a Result, turned
 * into text by file_error_text.
 */
#include "collect/plugin_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "collect/support/collect_support.hpp"
#include "collect/support/log_capture.hpp"
#include "support/mount.hpp"

namespace fw::collect {
namespace {

using test::file_exists;
using test::list_dir;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(CopyRegularFile, CopiesAndReplaces) {
  TempDir d;
  write_file(d.file("src"), "payload");
  write_file(d.file("dst"), "old and longer content");
  auto r = copy_regular_file(d.file("src"), d.file("dst"));
  ASSERT_TRUE(r);
  // The result is the number of bytes copied; the longer old content being gone shows the
  // destination was replaced, not overwritten in place.
  EXPECT_EQ(*r, 7u);
  EXPECT_EQ(read_file(d.file("dst")), "payload");
}

// A copy within a budget: one the budget refuses part way, and one that finds the disk full
// although the budget let it through (room another program took), both fail with ENOSPC, stop
// the budget and leave no truncated copy.
TEST(CopyRegularFile, ACopyStoppedForWantOfRoomLeavesNothing) {
  TempDir d;
  const std::string big(600'000, 'c');
  write_file(d.file("src"), big);
  // A disk with 300 000 bytes above the reserve, which the copy takes as it grows.
  const std::string dst = d.file("dst");
  // The probe reads the destination's current size on each call, so free falls as the copy grows;
  // the 600000-byte source cannot fit in 300000.
  SpaceBudget refusing(
      [dst](const std::string&) -> Result<fs::FsSpace, int> {
        std::error_code ec;
        const uint64_t used = std::filesystem::exists(dst, ec) ? std::filesystem::file_size(dst, ec) : 0;
        return fs::FsSpace{1, "/", kStoreReserveBytes + 300000 - used};
      },
      kStoreReserveBytes, {1});
  auto r = copy_regular_file(d.file("src"), d.file("dst"), &refusing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOSPC);
  EXPECT_TRUE(refusing.stopped());
  // The refused copy leaves no partial destination behind.
  EXPECT_FALSE(file_exists(d.file("dst")));

  // Mounting a tmpfs needs a mount namespace of the test's own; without one, the rest is skipped
  // with the reason given.
  if (const std::string why = test::own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  // 256 KiB is smaller than the 600000-byte source, so the file system itself runs out.
  test::Mount small(d.file("small"), "tmpfs", "tmpfs", 0, "size=256k,mode=0755");
  ASSERT_EQ(small.error(), "");
  // The probe always reports 1 TiB free, so the budget admits every write and only the real disk
  // refuses.
  SpaceBudget trusting([](const std::string&) -> Result<fs::FsSpace, int> { return fs::FsSpace{1, "/", uint64_t{1} << 40}; },
                       kStoreReserveBytes, {1});
  auto full = copy_regular_file(d.file("src"), d.file("small/dst"), &trusting);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ENOSPC);
  ASSERT_TRUE(trusting.stopped());
  // A write failing with ENOSPC stops the budget and names the probe's mount point.
  EXPECT_EQ(trusting.stopped()->mount_point, "/");
  // The tmpfs ends empty: no partial copy remains.
  EXPECT_EQ(list_dir(d.file("small")), std::vector<std::string>{});
}

TEST(RegularFiles, AnythingButARegularFileIsRefusedWithoutBlocking) {
  TempDir d;
  write_file(d.file("secret"), "do not copy");
  ASSERT_EQ(symlink(d.file("secret").c_str(), d.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);  // must not block the reader
  ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
  // Link, FIFO and directory are each refused by both copy and read, and no destination is
  // created.
  for (const char* src : {"link", "fifo", "dir"}) {
    auto r = copy_regular_file(d.file(src), d.file("out"));
    ASSERT_FALSE(r) << src;
    EXPECT_EQ(r.error(), kNotRegular) << src;
    EXPECT_FALSE(file_exists(d.file("out"))) << src;
    auto read = read_regular_file(d.file(src));
    ASSERT_FALSE(read) << src;
    EXPECT_EQ(read.error(), kNotRegular) << src;
  }
  EXPECT_EQ(file_error_text(kNotRegular), "not a regular file");
  // Other codes read as the system's message followed by "(os error N)".
  EXPECT_EQ(file_error_text(EACCES), "Permission denied (os error 13)");

  // A missing source keeps its own ENOENT instead of kNotRegular.
  auto missing = copy_regular_file(d.file("missing"), d.file("out"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto read_missing = read_regular_file(d.file("missing"));
  ASSERT_FALSE(read_missing);
  EXPECT_EQ(read_missing.error(), ENOENT);

  const std::string big(200000, 'x');  // more than one read
  write_file(d.file("big"), big);
  auto read = read_regular_file(d.file("big"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, big);
  write_file(d.file("empty"), "");
  // An empty file reads as an empty string, not as a failure.
  EXPECT_EQ(read_regular_file(d.file("empty")).value(), "");
}

TEST(RegularFiles, ALinkToARegularFileIsReadWhenLinksAreFollowed) {
  TempDir d;
  write_file(d.file("target"), "linked");
  ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);  // must not block the reader
  ASSERT_EQ(mkdir(d.file("dir").c_str(), 0755), 0);
  struct Case {
    const char* link_to;
    int error;  // 0: the target's content is read
  };
  // With links followed, the link's target is judged: a FIFO or a directory is still refused, and
  // a dangling link gives ENOENT.
  const std::vector<Case> cases = {{"target", 0}, {"fifo", kNotRegular}, {"dir", kNotRegular}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    const std::string link = d.file(std::string("to-") + c.link_to);
    ASSERT_EQ(symlink(d.file(c.link_to).c_str(), link.c_str()), 0);
    auto read = read_regular_file(link, Links::Followed);
    if (c.error == 0) {
      ASSERT_TRUE(read) << c.link_to << ": " << read.error();
      EXPECT_EQ(*read, "linked");
    } else {
      ASSERT_FALSE(read) << c.link_to;
      EXPECT_EQ(read.error(), c.error) << c.link_to;
    }
  }
  // Following links does not admit a FIFO named directly.
  auto fifo = read_regular_file(d.file("fifo"), Links::Followed);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), kNotRegular);
}

TEST(CopyRegularFile, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  TempDir d;
  write_file(d.file("src"), "new");
  write_file(d.file("victim"), "keep me");
  ASSERT_EQ(symlink(d.file("victim").c_str(), d.file("dst").c_str()), 0);
  // The destination is a link to victim; the copy must put a regular file in its place.
  ASSERT_TRUE(copy_regular_file(d.file("src"), d.file("dst")));
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  EXPECT_EQ(read_file(d.file("dst")), "new");
  struct stat st {};
  ASSERT_EQ(lstat(d.file("dst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Only summary.json and cluster-info.json come from the preliminary legacy directory. From the
// final one come only names like cluster_<x>_report.tgz, and only as regular files. The .bak copy,
// the unrelated archive and the linked clustL archive stay behind.
TEST(LegacyScoop, CopiesTheExtrasAndMatchingClusterReportsOnly) {
  TempDir d;
  LegacyDirs legacy{d.file("legacy/prelim"), d.file("legacy/final")};
  const std::string prelim = d.file("work/prelim"), fin = d.file("work/final");
  write_file(legacy.preliminary + "/summary.json", "{\"s\":1}");
  write_file(legacy.preliminary + "/cluster-info.json", "{\"c\":2}");
  write_file(legacy.preliminary + "/other.json", "{}");
  write_file(legacy.final_dir + "/cluster_clustA_report.tgz", "A");
  write_file(legacy.final_dir + "/cluster_clustA_report.tgz.bak", "bak");
  write_file(legacy.final_dir + "/unrelated_report.tgz", "u");
  write_file(d.file("outside"), "outside");
  ASSERT_EQ(symlink(d.file("outside").c_str(), (legacy.final_dir + "/cluster_clustL_report.tgz").c_str()), 0);
  write_file(prelim + "/summary.json", "stale");
  write_file(fin + "/result.json", "{}");

  legacy_scoop(legacy, prelim, fin, "backend_info", "run");

  // other.json is absent, and the stale summary.json is replaced by the legacy one.
  EXPECT_EQ(list_dir(prelim), (std::vector<std::string>{"cluster-info.json", "summary.json"}));
  EXPECT_EQ(read_file(prelim + "/summary.json"), "{\"s\":1}");
  EXPECT_EQ(read_file(prelim + "/cluster-info.json"), "{\"c\":2}");
  // result.json, already in the work directory, is kept alongside the scooped archive.
  EXPECT_EQ(list_dir(fin), (std::vector<std::string>{"cluster_clustA_report.tgz", "result.json"}));
}

TEST(LegacyScoop, MissingLegacyDirectoriesChangeNothing) {
  TempDir d;
  LegacyDirs legacy{d.file("none/prelim"), d.file("none/final")};
  write_file(d.file("prelim/a.json"), "{}");
  // With neither legacy directory present, nothing is copied and the final work directory is not
  // even created.
  legacy_scoop(legacy, d.file("prelim"), d.file("final"), "backend_info", "run");
  EXPECT_EQ(list_dir(d.file("prelim")), (std::vector<std::string>{"a.json"}));
  EXPECT_FALSE(file_exists(d.file("final")));
}

TEST(ClearScoopTargets, RemovesWhatAFailedFirstRunLeft) {
  TempDir d;
  // A first run that failed part way leaves the scoop's targets in place alongside other files.
  for (const char* n : {"summary.json", "cluster-info.json", "a.json"}) write_file(d.file("p/") + n, "{}");
  for (const char* n : {"cluster_clustX_report.tgz", "cluster_clustX_report.tgz.bak", "result.json"})
    write_file(d.file("f/") + n, "x");
  clear_scoop_targets(d.file("p"), d.file("f"));
  // Only the scooped names go: summary.json and cluster-info.json in one directory, and
  // cluster_*_report.tgz without a suffix in the other.
  EXPECT_EQ(list_dir(d.file("p")), (std::vector<std::string>{"a.json"}));
  EXPECT_EQ(list_dir(d.file("f")), (std::vector<std::string>{"cluster_clustX_report.tgz.bak", "result.json"}));
  clear_scoop_targets(d.file("missing"), d.file("missing"));  // failures are ignored
}

// Two Ok plugins with exit code 0 and one timed-out plugin with no exit code.
std::vector<RunReport> sample_reports() {
  return {
      {"foo", 0, {}, PluginStatus::Ok},
      {"bar", 0, {}, PluginStatus::Ok},
      {"slow", std::nullopt, {}, PluginStatus::Timeout},
  };
}

// A member's value does not matter, even null. Only Ok plugins change, and they keep their exit
// code. The timed-out "slow" stays Timeout, and "unknown" matches no plugin.
TEST(ErrorFile, MarksOkPluginsNamedInTheObject) {
  TempDir d;
  write_file(d.file("qoz_error.json"), R"({"foo": null, "slow": "x", "unknown": 1})");
  auto reports = sample_reports();
  apply_error_file(reports, d.path());
  EXPECT_EQ(reports[0].status, PluginStatus::FailedRun);
  EXPECT_EQ(reports[0].exit_code, 0);
  EXPECT_EQ(reports[1].status, PluginStatus::Ok);
  EXPECT_EQ(reports[2].status, PluginStatus::Timeout);
}

TEST(ErrorFile, AnythingButAnObjectLeavesStatusesAlone) {
  // An array, an empty file, a truncated object, invalid UTF-8 in a key, a bare string and a
  // byte-order mark before the object all leave statuses alone.
  const std::vector<std::string> contents = {R"(["foo"])", "", "{\"foo\"", "{\"fo\xff\": 1}", "\"foo\"",
                                             "\xEF\xBB\xBF{\"foo\": 1}"};
  for (const auto& content : contents) {
    TempDir d;
    write_file(d.file("qoz_error.json"), content);
    auto reports = sample_reports();
    apply_error_file(reports, d.path());
    EXPECT_EQ(reports, sample_reports()) << content;
  }
  TempDir none;
  auto reports = sample_reports();
  // A missing error file is the same as one naming nobody.
  apply_error_file(reports, none.path());
  EXPECT_EQ(reports, sample_reports());
}

TEST(ErrorFile, OnlyARegularFileIsRead) {
  TempDir d;
  write_file(d.file("elsewhere/errors.json"), R"({"foo": "Traceback"})");
  const std::string link = d.file("link/qoz_error.json"), fifo = d.file("fifo/qoz_error.json");
  std::filesystem::create_directories(d.file("link"));
  std::filesystem::create_directories(d.file("fifo"));
  // The link's target names foo, so reading through the link would change foo's status.
  ASSERT_EQ(symlink(d.file("elsewhere/errors.json").c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);  // would block a reader that waits for a writer
  for (const char* dir : {"link", "fifo"}) {
    test::LogCapture log;
    auto reports = sample_reports();
    apply_error_file(reports, d.file(dir));
    EXPECT_EQ(reports, sample_reports()) << dir;
    // Either kind of entry is logged as a failed read, with kNotRegular's text in the warning's
    // error field.
    auto warn = log.one("failed to read qoz_error.json; plugin statuses left as reported by the runner");
    ASSERT_TRUE(warn) << dir;
    EXPECT_EQ((*warn)["fields"]["error"], "not a regular file");
  }
}

}  // namespace
}  // namespace fw::collect
