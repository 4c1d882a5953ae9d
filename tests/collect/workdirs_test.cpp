/*
 * Tests the guards around the work directories. check_work_dirs resolves dot segments, trailing
 * slashes and links. It then refuses a preliminary or final directory that is the root, that is,
 * holds or lies inside a protected directory, or that holds the other one. reset_work_dirs empties
 * both without following links and names what it could not remove. make_dirs and the calls built
 * on it undo what they made when they fail. The collection lock admits one holder, and dry-run
 * directories are private and made only once.
 */
#include "collect/workdirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "collect/support/collect_support.hpp"
#include "support/env.hpp"

namespace fw::collect {
namespace {

using test::list_dir;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(WorkDirGuard, RefusesDirectoriesThatHoldOrSitInsideOtherState) {
  TempDir d;
  const std::string base = d.path();
  std::filesystem::create_directories(base + "/state/spool");
  std::filesystem::create_directories(base + "/scripts");
  std::filesystem::create_directories(base + "/work");
  ASSERT_EQ(symlink((base + "/state/spool").c_str(), (base + "/work/link").c_str()), 0);
  // The fields are, in order, the spool, the database's directory, the scripts and the exports
  // directory, as the error texts show; the exports directory need not exist to be protected.
  ProtectedDirs dirs{base + "/state/spool/", base + "/state", base + "/scripts", base + "/exports"};
  const std::string fin = base + "/work/final";

  struct Case {
    std::string prelim;
    std::string final_dir;
    std::string error;  // empty: accepted
  };
  // Paths are compared after resolution: base/work/../ is base, which holds the spool, and
  // work/link/x passes through a link into the spool.
  const std::vector<Case> cases = {
      {base + "/work/prelim", fin, ""},
      {base + "/state/work/prelim", base + "/state/work/final", ""},  // inside the database's directory
      {"/", fin, "refusing to clear work directory /: it is the root directory"},
      {base + "/work/../", fin, "it contains the spool directory"},
      {base + "/state/spool", fin, "it is the spool directory " + base + "/state/spool/"},
      {base + "/state/spool/x", fin, "it lies inside the spool directory"},
      {base + "/state/./spool/.tmp/", fin, "it lies inside the spool directory"},
      {base + "/work/link/x", fin, "it lies inside the spool directory"},
      {base + "/work/prelim", base + "/state", "it contains the spool directory"},
      {base + "/work/prelim", base, "it contains the spool directory"},
      {base + "/scripts", fin, "it is the scripts directory"},
      {base + "/scripts/out", fin, "it lies inside the scripts directory"},
      {base + "/work/prelim", base + "/exports/x", "it lies inside the exports directory"},
      {fin, fin, "one of them holds the other"},
      {base + "/work/prelim", base + "/work/prelim/final", "one of them holds the other"},
      {base + "/work/prelim/", base + "/work", "one of them holds the other"},
  };
  for (const auto& c : cases) {
    auto r = check_work_dirs(c.prelim, c.final_dir, dirs);
    const std::string& expected = c.error;
    if (expected.empty()) {
      // r.error() is only read in the message, which gtest evaluates only when the expectation
      // fails.
      EXPECT_TRUE(r) << c.prelim << " / " << c.final_dir << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.prelim << " / " << c.final_dir;
      // Only part of the message is matched, so the wording around it may differ between cases.
      EXPECT_NE(r.error().to_string().find(expected), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(WorkDirGuard, DatabaseDirectoryMayHoldWorkDirectoriesButNotBeOne) {
  ProtectedDirs dirs{"/srv/spool", "/srv/db", "/srv/scripts", "/srv/exports"};
  EXPECT_TRUE(check_work_dirs("/srv/db/work/p", "/srv/db/work/f", dirs));
  // A work directory equal to the database's directory is refused, though one inside it is
  // accepted; the error quotes the given path as written, trailing slash included.
  auto equal = check_work_dirs("/srv/db/", "/srv/work/f", dirs);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().to_string(), "refusing to clear work directory /srv/db/: it is the database's directory /srv/db");
  // A final directory that holds the spool is refused in the same way.
  auto holds = check_work_dirs("/srv/w/p", "/srv/", dirs);
  ASSERT_FALSE(holds);
  EXPECT_EQ(holds.error().to_string(), "refusing to clear work directory /srv/: it contains the spool directory /srv/spool");
}

TEST(WorkDirGuard, DefaultLayoutIsAccepted) {
  // The exports directory is left out of this list.
  ProtectedDirs dirs{"/var/lib/ferrowick/spool/", "/var/lib/ferrowick", "/usr/share/quorvane/qoz-scripts"};
  EXPECT_TRUE(check_work_dirs("/var/lib/ferrowick/work/preliminary", "/var/lib/ferrowick/work/final", dirs));
}

TEST(ResetWorkDirs, ClearsEverythingWithoutFollowingLinks) {
  TempDir d;
  const std::string prelim = d.file("work/prelim"), fin = d.file("work/final");
  write_file(prelim + "/a.json", "{}");
  write_file(prelim + "/deep/er/x.json", "{}");
  write_file(d.file("outside/keep"), "keep");
  // A link and a FIFO inside the preliminary directory are removed as entries, and what the link
  // points to stays.
  ASSERT_EQ(symlink(d.file("outside").c_str(), (prelim + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((prelim + "/fifo.json").c_str(), 0644), 0);
  // A link in place of a work directory is replaced by a directory; its target is left alone.
  std::filesystem::create_directories(d.file("elsewhere"));
  write_file(d.file("elsewhere/result.json"), "{}");
  ASSERT_EQ(symlink(d.file("elsewhere").c_str(), fin.c_str()), 0);

  auto r = reset_work_dirs(prelim, fin);
  ASSERT_TRUE(r) << r.error().to_string();
  // Both directories exist and are empty afterwards, the final one now a real directory rather
  // than the link.
  EXPECT_EQ(test::list_dir(prelim), std::vector<std::string>{});
  EXPECT_EQ(test::list_dir(fin), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(lstat(fin.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(test::read_file(d.file("outside/keep")), "keep");
  EXPECT_EQ(test::read_file(d.file("elsewhere/result.json")), "{}");
  EXPECT_TRUE(reset_work_dirs(d.file("missing/p"), d.file("missing/f")));  // nothing to clear
}

TEST(ResetWorkDirs, WhatCannotBeRemovedFailsTheClearingAndIsNamed) {
  struct Case {
    const char* what;
    std::string locked;     // below the preliminary directory: made read-only or unreadable
    unsigned mode;
    std::string named;      // below the preliminary directory: the entry the error names
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file in a read-only directory", "old", 0555, "old/stale.json", "Permission denied (os error 13)"},
      {"a directory that cannot be listed", "old", 0, "old", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string prelim = d.file("work/prelim"), fin = d.file("work/final");
    write_file(prelim + "/a.json", "{}");
    write_file(prelim + "/old/stale.json", "{}");
    write_file(fin + "/result.json", "{}");
    // The case decides whether unlinking a file under the directory fails or listing the directory
    // itself does.
    ASSERT_EQ(chmod((prelim + "/" + c.locked).c_str(), c.mode), 0);
    Status r;
    {
      // Dropping the bypass capabilities makes the locked modes take effect even when the test
      // runs as root.
      test::FilePermissionsApply as_plain_user;
      r = reset_work_dirs(prelim, fin);
    }
    // Restored before the asserts, so the temporary directory can be removed even when one of them
    // returns early.
    chmod((prelim + "/" + c.locked).c_str(), 0755);
    ASSERT_FALSE(r) << c.what;
    // The error names the entry that could not go: the file under a read-only directory, or the
    // directory that could not be listed.
    EXPECT_EQ(r.error().to_string(),
              "cannot clear work directory " + prelim + ": cannot remove " + prelim + "/" + c.named + ": " + c.error)
        << c.what;
    EXPECT_TRUE(test::file_exists(prelim + "/old/stale.json")) << c.what;
    EXPECT_FALSE(test::file_exists(prelim + "/a.json")) << c.what << ": the rest is removed all the same";
  }
}

// A plugin may leave a directory chain of any depth: it is cleared with a few descriptors, on a
// small stack, and with memory that grows with the depth alone (holding every level's full path
// would take depth^2/2 times the name length: 400 MB here).
TEST(ResetWorkDirs, ClearsAChainOfAnyDepth) {
  struct Case {
    const char* what;
    size_t depth;
    size_t name_length;
    test::ChildLimits limits;
    long max_growth_kib;  // 0: not checked
  };
  // The first case, 200 levels against 32 spare descriptors, fails a walk holding one descriptor
  // per level. The second, 2000 levels on a 256 KiB stack, fails deep recursion. The third, 2000
  // levels of 200-byte names, must stay under 128 MiB of peak growth (128 * 1024 KiB).
  const std::vector<Case> cases = {
      {"deeper than the descriptor limit", 200, 1, {32, 0}, 0},
      {"on a 256 KiB stack", 2000, 1, {std::nullopt, 256 * 1024}, 0},
      {"with long names", 2000, 200, {}, 128 * 1024},
  };
  for (const auto& c : cases) {
    TempDir d;
    const std::string prelim = d.file("work/prelim"), fin = d.file("work/final");
    const std::string name(c.name_length, 'd');
    write_file(prelim + "/a.json", "{}");
    test::make_dir_chain(prelim, name, c.depth);
    auto r = test::run_in_child(
        [&] {
          auto s = reset_work_dirs(prelim, fin);
          // Cut to 300 characters, since a path in this chain can reach about 400,000 bytes.
          return s ? std::string() : s.error().to_string().substr(0, 300);
        },
        c.limits);
    EXPECT_TRUE(r.exited && r.text.empty()) << c.what << ": " << describe(r);
    EXPECT_EQ(test::list_dir(prelim), std::vector<std::string>{}) << c.what;
    if (c.max_growth_kib > 0) {
      EXPECT_LT(r.peak_growth_kib, c.max_growth_kib) << c.what;
    }
    // Removes the chain with the helper whether or not the clearing got through it.
    test::remove_dir_chain(prelim, name);
  }
}

// A call that makes directories and fails part of the way removes those it made, and names the
// one it could not make (here a name longer than any file system takes).
TEST(MakeDirs, AFailureRemovesWhatTheCallMadeAndNamesWhereItStopped) {
  TempDir d;
  const std::string too_long(300, 'n');
  // The 300-byte component is refused after a and b are made; both are then removed, leaving d
  // empty.
  auto made = make_dirs(d.file("a/b/" + too_long + "/c"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().path(), d.file("a/b/" + too_long));
  EXPECT_EQ(made.error().os_error(), ENAMETOOLONG);
  EXPECT_EQ(made.error().to_string(), "File name too long (os error 36)");
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{});

  write_file(d.file("kept/x"), "");
  // Whatever make_work_dirs made under kept is removed when the final directory fails, while kept
  // and its file stay.
  auto work = make_work_dirs(d.file("kept/w/preliminary"), d.file("kept/w/" + too_long));
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().path(), d.file("kept/w/" + too_long));
  EXPECT_EQ(list_dir(d.file("kept")), std::vector<std::string>{"x"});  // what was there before stays

  // The lock's missing parent directories are made, then removed when the lock file cannot be
  // opened.
  auto lock = CollectLock::acquire(d.file("l1/l2/" + too_long));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().path(), d.file("l1/l2/" + too_long));
  EXPECT_EQ(lock.error().to_string(),
            "cannot open the collection lock " + d.file("l1/l2/" + too_long) + ": File name too long (os error 36)");
  // The dry-run directory is the base joined with a fixed prefix and the suffix; after the four
  // failures only kept is left in d, so l1 and t1 are gone too.
  auto dry = create_dry_run_dir(d.file("t1/t2"), too_long);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().path(), d.file("t1/t2/ferrowick-dryrun-" + too_long));
  EXPECT_EQ(list_dir(d.path()), std::vector<std::string>{"kept"});

  // A file where a directory must be is not one; what exists is used as it is.
  write_file(d.file("file"), "");
  auto blocked = make_dirs(d.file("file/x"));
  ASSERT_FALSE(blocked);
  // The error names the existing file that blocks the path, with ENOTDIR.
  EXPECT_EQ(blocked.error().path(), d.file("file"));
  EXPECT_EQ(blocked.error().os_error(), ENOTDIR);
  // The components are walked as written: w is made, .. climbs back to kept and w2 is made, so
  // both appear next to x even though w was removed above.
  EXPECT_TRUE(make_dirs(d.file("kept/./w/../w2/")));
  EXPECT_EQ(list_dir(d.file("kept")), (std::vector<std::string>{"w", "w2", "x"}));
}

TEST(CollectLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir d;
  // The lock file sits in the parent of the preliminary directory.
  const std::string path = collect_lock_path(d.file("work/preliminary"));
  EXPECT_EQ(path, d.file("work/collect.lock"));
  {
    auto first = CollectLock::acquire(path);
    ASSERT_TRUE(first) << first.error().to_string();
    // A second acquire is refused while the first is held, even from the same process.
    auto second = CollectLock::acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "another collection is using the work directories (lock " + path + " is held)");
  }
  // Once the first holder goes out of scope, the lock can be taken again.
  EXPECT_TRUE(CollectLock::acquire(path));
}

TEST(DryRunDir, PrivateModeAndNeverReused) {
  TempDir d;
  // Under umask 022 a default mode would come out 0755, so the 0700 checked below does not come
  // from the umask.
  mode_t old = umask(022);
  auto dir = create_dry_run_dir(d.file("base/nested"), "0190");
  umask(old);
  ASSERT_TRUE(dir) << dir.error().to_string();
  EXPECT_EQ(*dir, d.file("base/nested/ferrowick-dryrun-0190"));
  struct stat st {};
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // An existing directory with the same suffix is refused, not reused.
  EXPECT_FALSE(create_dry_run_dir(d.file("base/nested"), "0190"));
}

TEST(DryRunDir, BaseFollowsTmpdirWhenItExists) {
  TempDir d;
  ScopedEnv tmpdir("TMPDIR", d.path());
  // TMPDIR is used when it names an existing directory; pointing it at a missing path falls back
  // to /var/tmp.
  EXPECT_EQ(dry_run_base(), d.path());
  setenv("TMPDIR", d.file("missing").c_str(), 1);
  EXPECT_EQ(dry_run_base(), "/var/tmp");  // present on every Debian system
}

}  // namespace
}  // namespace fw::collect
