// Which spool files the vacuum takes for orphans, and the sweep over the spool directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "daemon/spool_sweep.hpp"
#include "support/files.hpp"

namespace fw::daemon {
namespace {

using test::file_exists;
using test::TempDir;

constexpr const char* kRun = "0190f4a2-7b1c-7d3e-8f40-123456789abc";
constexpr const char* kOther = "0190f4a2-7b1c-7d3e-8f40-cba987654321";
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kGrace = 3600;

TEST(SpoolFileRunId, ArchiveNamesInEveryUuidFormNameTheirRun) {
  struct Case {
    const char* name;
    std::optional<std::string> run;
  };
  const Case cases[] = {
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.tar.gz", kRun},
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.tar.gz.partial", kRun},
      {"0190F4A2-7B1C-7D3E-8F40-123456789ABC.tar.gz", kRun},
      {"0190f4a27b1c7d3e8f40123456789abc.tar.gz", kRun},
      {"{0190f4a2-7b1c-7d3e-8f40-123456789abc}.tar.gz", kRun},
      {"urn:uuid:0190f4a2-7b1c-7d3e-8f40-123456789abc.tar.gz", kRun},
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc", kRun},  // no suffix: still an archive
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.tar", std::nullopt},
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.json", std::nullopt},
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.partial", std::nullopt},
      {"0190f4a2-7b1c-7d3e-8f40-123456789abc.tar.gz.tar.gz", std::nullopt},
      {"notes.txt", std::nullopt},
      {".tar.gz", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe.tar.gz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spool_file_run_id(c.name), c.run) << c.name;
}

TEST(JudgeSpoolFile, OnlyOldArchivesAreCandidates) {
  const std::string other = std::string(kOther) + ".tar.gz";
  struct Case {
    std::string name;
    int64_t mtime;
    SweepDecision want;
  };
  const Case cases[] = {
      {"notes.txt", 0, SweepDecision::NotAnArchive},
      {other, kNow, SweepDecision::TooYoung},
      {other, kNow - kGrace + 1, SweepDecision::TooYoung},
      {other, kNow - kGrace, SweepDecision::Candidate},  // exactly the grace period old
      {other, 0, SweepDecision::Candidate},
      {other, kNow + 86400, SweepDecision::TooYoung},  // modified "in the future": the clock went back
      {other, INT64_MIN, SweepDecision::Candidate},    // extremes do not overflow
      {other, INT64_MAX, SweepDecision::TooYoung},
  };
  for (const Case& c : cases)
    EXPECT_EQ(judge_spool_file(c.name, c.mtime, kNow, kGrace), c.want) << c.name << " " << c.mtime;
}

void set_mtime(const std::string& path, int64_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every candidate of the scan, a few at a time, removed unless referenced.
Result<uint64_t> sweep(const std::vector<std::string>& dirs, const std::unordered_set<std::string>& referenced,
                       size_t per_batch) {
  OrphanScan scan(dirs, kNow, kGrace);
  uint64_t removed = 0;
  for (;;) {
    auto batch = scan.next(per_batch);
    if (!batch) return batch.error();
    if (batch->empty()) return removed;
    EXPECT_LE(batch->size(), per_batch);
    removed += remove_orphans(*batch, referenced);
  }
}

TEST(SweepOrphanFiles, RemovesOldOrphansInBothDirectoriesAndCountsThem) {
  TempDir dir;
  const std::string spool = dir.file("spool");
  const std::string tmp = spool + "/.tmp";
  const std::string referenced_file = spool + "/" + kRun + ".tar.gz";
  const std::string orphan = spool + "/" + kOther + ".tar.gz";
  const std::string orphan_partial = tmp + "/" + kOther + ".tar.gz.partial";
  const std::string young = spool + "/0190f4a2-0000-7000-8000-000000000001.tar.gz";
  const std::string notes = spool + "/notes.txt";
  const std::string subdir = spool + "/0190f4a2-0000-7000-8000-000000000002.tar.gz";
  for (const std::string& f : {referenced_file, orphan, orphan_partial, young, notes}) test::write_file(f, "x");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  for (const std::string& f : {referenced_file, orphan, orphan_partial, notes, subdir}) set_mtime(f, kNow - 2 * kGrace);
  set_mtime(young, kNow - 10);
  // A link named like an archive that points at an old regular file is removed itself, and
  // its target stays.
  const std::string target = dir.file("target.bin");
  test::write_file(target, "t");
  set_mtime(target, kNow - 2 * kGrace);
  const std::string link = spool + "/0190f4a2-0000-7000-8000-000000000003.tar.gz";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  const std::unordered_set<std::string> referenced{kRun};
  // Batches of one: the listing goes on where the batch before stopped, across directories.
  auto n = sweep({spool, tmp, dir.file("absent")}, referenced, 1);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 3u);
  EXPECT_FALSE(file_exists(orphan));
  EXPECT_FALSE(file_exists(orphan_partial));
  EXPECT_FALSE(file_exists(link));
  EXPECT_TRUE(file_exists(target));
  EXPECT_TRUE(file_exists(referenced_file));
  EXPECT_TRUE(file_exists(young));
  EXPECT_TRUE(file_exists(notes));
  EXPECT_TRUE(file_exists(subdir));
}

TEST(SweepOrphanFiles, ADirectoryThatCannotBeListedFailsTheSweep) {
  TempDir dir;
  const std::string not_a_dir = dir.write("plain", "x");
  auto n = sweep({not_a_dir}, {}, 10);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find(not_a_dir), std::string::npos) << n.error().message();
}

// A start that created its database beside archives (the old one removed while the service was
// stopped, say): the archives are old, but the grace period counts from that start, so that an
// operator who puts the database back within it finds them all. Archives are counted for the
// start's warning, whatever their age; other files are not.
TEST(SweepOrphanFiles, ArchivesBesideACreatedDatabaseAreKeptForTheGracePeriodFromTheStart) {
  TempDir dir;
  const std::string spool = dir.file("spool");
  const std::string old_archive = spool + "/" + kOther + ".tar.gz";
  const std::string partial = spool + "/.tmp/" + kRun + ".tar.gz.partial";
  test::write_file(old_archive, "x");
  test::write_file(partial, "x");
  test::write_file(spool + "/notes.txt", "x");
  set_mtime(old_archive, kNow - 30 * 86400);
  set_mtime(partial, kNow - 30 * 86400);
  EXPECT_EQ(count_archives({spool, spool + "/.tmp", dir.file("absent")}), 2u);

  const int64_t started = kNow - kGrace + 1;
  for (const auto& [now, kept] : {std::pair{kNow, true}, std::pair{started + kGrace, false}}) {
    SCOPED_TRACE(now);
    OrphanScan scan({spool, spool + "/.tmp"}, now, kGrace, started);
    auto batch = scan.next(10);
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(batch->empty(), kept);
  }
}

}  // namespace
}  // namespace fw::daemon
