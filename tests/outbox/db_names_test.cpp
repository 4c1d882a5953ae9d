// The few ways the store changes a name beside its database: publishing a file of its own at a
// name whose holder it checks in the same step, taking a name away only from the file it judged,
// and its hidden second names; and whether another process has a file locked.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "outbox/db_names.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::outbox {
namespace {

using test::TempDir;

FileId id_at(const std::string& path) {
  auto id = identity_of(path);
  EXPECT_TRUE(id && *id) << path;
  return id && *id ? **id : FileId{};
}

class Names : public ::testing::Test {
 protected:
  // The names in the directory: none of the store's scratch names may be left.
  std::vector<std::string> listed() const { return test::list_dir(dir.path()); }

  TempDir dir;
  const std::string mine = dir.file(".state.db.held");
  const std::string to = dir.file("state.db");
};

TEST_F(Names, PublishingIntoAFreeNameNeverReplacesOneTakenMeanwhile) {
  test::write_file(mine, "mine");
  auto put = publish(mine, to, std::nullopt, nullptr, false);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, Published::Done);
  EXPECT_EQ(id_at(to), id_at(mine));  // the same file, under both names
  // Taken by someone else after the look that found it free: left as it is.
  ASSERT_EQ(::unlink(to.c_str()), 0);
  test::write_file(to, "theirs");
  put = publish(mine, to, std::nullopt, nullptr, false);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, Published::Taken);
  EXPECT_EQ(test::read_file(to), "theirs");
  EXPECT_EQ(test::read_file(mine), "mine");
  // Moved in, the file no longer has its old name.
  ASSERT_EQ(::unlink(to.c_str()), 0);
  put = publish(mine, to, std::nullopt, nullptr, true);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, Published::Done);
  EXPECT_EQ(listed(), std::vector<std::string>{"state.db"});
}

// The name held an empty file when it was judged. What holds it at the moment of the exchange is
// looked at: the file judged, still empty, goes; anything else gets its name back at once.
TEST_F(Names, PublishingOverAJudgedFileReplacesOnlyThatFileStillHoldingNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> meanwhile;  // between the look and the exchange
    bool replaced;
  };
  const Case cases[] = {
      {"left as it was", [](const std::string&) {}, true},
      {"written to", [](const std::string& p) { test::write_file(p, "now it holds something"); }, false},
      {"replaced by an operator's file",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         test::write_file(p, "an operator's database");
       },
       false},
      {"replaced by a link",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir d;
    const std::string from = d.file(".state.db.held"), at = d.file("state.db");
    test::write_file(from, "the store's database");
    test::write_file(at, "");
    const FileId judged = id_at(at);
    c.meanwhile(at);
    auto before_link = identity_of(at);
    auto put = publish(from, at, judged, nullptr, false);
    ASSERT_TRUE(put) << os_error_text(put.error());
    EXPECT_EQ(*put, c.replaced ? Published::Done : Published::Taken);
    if (c.replaced) {
      EXPECT_EQ(test::read_file(at), "the store's database");
    } else {
      EXPECT_EQ(identity_of(at).value(), before_link.value());
    }
    EXPECT_EQ(test::read_file(from), "the store's database");
    EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{".state.db.held", "state.db"}));
  }
}

TEST_F(Names, AJudgedLogIsReplacedOnlyWhileItHoldsNothing) {
  const std::string log = to + kLogSuffix;
  test::write_file(mine, "the store's log");
  // A log of its header alone, as another program's look leaves one.
  std::string header(32, '\0');
  header[0] = '\x37', header[1] = '\x7f', header[2] = '\x06', header[3] = '\x82';
  test::write_file(log, header);
  auto put = publish(mine, log, id_at(log), kLogSuffix, false);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, Published::Done);
  EXPECT_EQ(test::read_file(log), "the store's log");
  // One with frames is someone's: never replaced.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  test::write_file(log, header + std::string(4120, 'x'));
  put = publish(mine, log, id_at(log), kLogSuffix, false);
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, Published::Taken);
  EXPECT_EQ(test::read_file(log).size(), 32u + 4120u);
}

// (A file judged is kept open, as the store keeps its files: a removed file's inode that nobody
// has open may be given to the next file made.)
TEST_F(Names, ANameIsTakenAwayOnlyFromTheFileTheJudgeAccepts) {
  test::write_file(to, "judged");
  const FileId judged = id_at(to);
  const fs::UniqueFd open(::open(to.c_str(), O_RDONLY));
  auto gone = take_away(to, [&](const std::string& taken) { return outbox::names(taken, judged); });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  // Free already: nothing to take.
  gone = take_away(to, [](const std::string&) { return true; });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // Another file at the name: it keeps it.
  test::write_file(to, "someone else's");
  gone = take_away(to, [&](const std::string& taken) { return outbox::names(taken, judged); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(test::read_file(to), "someone else's");
  EXPECT_EQ(listed(), std::vector<std::string>{"state.db"});
}

TEST_F(Names, AHiddenNameIsASecondNameOfTheFileAndLetGoOnlyWhileItIsOne) {
  test::write_file(to, "the database");
  const FileId db = id_at(to);
  const fs::UniqueFd open(::open(to.c_str(), O_RDONLY));
  const HeldNames held = held_names(to);
  EXPECT_EQ(held.db, dir.file(".state.db.held"));
  EXPECT_EQ(held.log, dir.file(".state.db.held-wal"));
  EXPECT_EQ(held.index, dir.file(".state.db.held-shm"));
  ASSERT_TRUE(hold(to, held.db, db));
  EXPECT_TRUE(hold(to, held.db, db));  // already one
  EXPECT_EQ(id_at(held.db), db);
  // The path given to another file: no second name is made of that one.
  ASSERT_EQ(::unlink(held.db.c_str()), 0);
  ASSERT_EQ(::unlink(to.c_str()), 0);
  test::write_file(to, "another");
  EXPECT_FALSE(hold(to, held.db, db));
  EXPECT_FALSE(test::file_exists(held.db));
  // Let go only while it leads to the file named.
  ASSERT_TRUE(hold(to, held.db, id_at(to)));
  let_go(held.db, db);
  EXPECT_TRUE(test::file_exists(held.db));
  let_go(held.db, id_at(to));
  EXPECT_FALSE(test::file_exists(held.db));
}

TEST(FollowedLinks, LeadToTheNameALinkAtThePathNamesAsTheKernelFollowsIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
  test::write_file(dir.file("data/state.db"), "");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> what it holds
    std::string path;
    std::string leads_to;
  };
  const std::string abs = dir.file("data/state.db");
  const Case cases[] = {
      {"no link", {}, abs, abs},
      {"nothing at the path", {}, dir.file("none.db"), dir.file("none.db")},
      {"a relative link", {{"rel.db", "data/state.db"}}, dir.file("rel.db"), dir.file("data/state.db")},
      {"an absolute link", {{"abs.db", abs}}, dir.file("abs.db"), abs},
      {"a chain of links", {{"one.db", "two.db"}, {"two.db", "data/state.db"}}, dir.file("one.db"),
       dir.file("data/state.db")},
      {"a link that leads nowhere yet", {{"new.db", "data/new.db"}}, dir.file("new.db"), dir.file("data/new.db")},
      {"links in a loop", {{"a.db", "b.db"}, {"b.db", "a.db"}}, dir.file("a.db"), dir.file("a.db")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
    EXPECT_EQ(followed_links(c.path), c.leads_to);
  }
}

TEST(LockedByAnotherProcess, SaysYesWhenTheListOfLocksCannotBeRead) {
  TempDir dir;
  test::write_file(dir.file("f"), "x");
  const FileId id = id_at(dir.file("f"));
  EXPECT_FALSE(locked_by_another_process(id));
  EXPECT_TRUE(locked_by_another_process(id, "/nonexistent/locks"));
  // Locked by a child: yes; once it has gone: no.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(dir.file("f").c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(locked_by_another_process(id));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(test::eventually([&] { return !locked_by_another_process(id); }));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace fw::outbox
