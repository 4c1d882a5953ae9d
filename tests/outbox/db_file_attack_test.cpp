// The watch over the database's files under what a careless operator or a hostile host does
// beside it: another program looks at the database after its log or index was removed, a file
// takes the path while the copy of the database cannot be written, the path is made a link to
// the moved file. Whatever the watch does, no row the store wrote is lost to the next opener of
// the path, and a file that others put there stays what they put there.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outbox/db_file.hpp"
#include "outbox/pool.hpp"
#include "support/files.hpp"
#include "support/sql.hpp"

namespace fw::outbox {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

void run(Pool& pool, const std::string& sql) {
  auto l = pool.acquire();
  ASSERT_TRUE(l) << l.error().message;
  auto r = l->conn().exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// `sqlite3 {db} {sql}` run to its end, its output discarded, as an operator's look at the
// database would be: another process, which opens the database's files by their names.
void operator_looks(const std::string& db, const std::string& sql) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("sqlite3", "sqlite3", db.c_str(), sql.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "sqlite3 not found";
}

// What the next program to open `path` reads, were the service killed now: the file the path
// leads to (through a link, as SQLite resolves it) with the log beside that file, read in a
// directory of their own.
Rows next_opener(const std::string& path, const std::string& sql) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(path, ec);
  if (ec) return {};
  const TempDir elsewhere;
  for (const char* suffix : {"", "-wal"}) {
    const std::string from = real.string() + suffix;
    if (test::file_exists(from)) stdfs::copy_file(from, elsewhere.file(std::string("x.db") + suffix));
  }
  return test::query(elsewhere.file("x.db"), sql);
}

const char* const kRows = "SELECT count(*), min(x), max(x) FROM t";
// Rows 10 to 40 and 100 to 102, the last three only in the store's log.
const Rows kAll = {{"34", "10", "102"}};

// A pool on {dir}/state.db holding table t, watched: rows 1 to 40 of some 3 KiB each were
// folded into the file, rows 1 to 9 deleted again and folded in too, and rows 100 and 101 were
// written to the log only.
class DbFileAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Pool::open(ConnectionSettings{db});
    ASSERT_TRUE(p) << p.error().message;
    pool = std::move(*p);
    run(*pool, "CREATE TABLE t (x INTEGER PRIMARY KEY, pad BLOB)");
    run(*pool,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO t SELECT i, randomblob(3000) FROM n");
    run(*pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    run(*pool, "DELETE FROM t WHERE x < 10");
    run(*pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    run(*pool, "INSERT INTO t VALUES (100, x'00'), (101, x'00')");
    watch = std::make_unique<DbFileWatch>(*pool);
  }
  // The pool closes first: its hooks report to the watch.
  void TearDown() override {
    pool.reset();
    watch.reset();
  }

  std::vector<std::string> kept_copies() const {
    std::vector<std::string> out;
    for (const auto& name : test::list_dir(dir.path()))
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kept") == 0) out.push_back(dir.file(name));
    return out;
  }

  TempDir dir;
  const std::string db = dir.file("state.db");
  std::unique_ptr<Pool> pool;
  std::unique_ptr<DbFileWatch> watch;
};

// `rm state.db-shm` (or -wal), then `sqlite3 state.db "select ..."` to see whether all is well:
// the look leaves a fresh index (or an empty log) of its own at the name, which holds nothing.
// The database at the path is the store's own. Nothing anyone could miss lies at the name, so
// the store must neither stop for it nor leave the path's database without what its log held:
// an operator who follows the stop's advice and goes on with the database at the path must not
// lose those rows.
TEST_F(DbFileAttack, AnotherProgramsLookAfterTheLogOrIndexWasRemovedLosesNothingAndDoesNotStopTheStore) {
  for (const char* removed : {"-shm", "-wal"}) {
    SCOPED_TRACE(removed);
    TearDown();
    for (const auto& name : test::list_dir(dir.path())) stdfs::remove(dir.file(name));
    SetUp();
    ASSERT_EQ(::unlink((db + removed).c_str()), 0);
    run(*pool, "INSERT INTO t VALUES (102, x'00')");
    operator_looks(db, "SELECT count(*) FROM t");
    ASSERT_TRUE(test::file_exists(db + removed)) << "the look made no file at the name";

    auto state = watch->check();
    ASSERT_TRUE(state) << state.error().message;
    // The database at the path holds every row, as the next opener reads it.
    EXPECT_EQ(next_opener(db, kRows), kAll) << "state " << static_cast<int>(state->state) << ", copy " << state->copy;
    // Nothing at the names held anything: the store goes on.
    EXPECT_NE(state->state, FileState::Replaced) << state->path << ", copy " << state->copy;
    EXPECT_TRUE(pool->acquire());
    EXPECT_TRUE(kept_copies().empty());
  }
}

// Another database renamed onto the path while the copy of the store's database cannot be
// written (a full disk; here a file size limit, which fails the copy's writes all the same): the
// store's own log and index must not stay under the names that pair with the file put there
// while the watch waits to try again, or the next program to open that file reads the store's
// pages into it. The same holds for a crash while the copy is written, which takes as long as
// the copy does.
TEST_F(DbFileAttack, AFilePutAtThePathStaysWhatItIsWhileTheCopyCannotBeWritten) {
  const TempDir other;
  const std::string theirs = other.file("theirs.db");
  {
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(theirs.c_str(), &c), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE theirs (y); INSERT INTO theirs VALUES ('kept as it is'); "
                              "PRAGMA user_version = 77",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(c);
  }
  // The store's log holds its first page as well (the page every opener reads first).
  run(*pool, "PRAGMA user_version = 5");
  ASSERT_EQ(std::rename(theirs.c_str(), db.c_str()), 0);

  // The copy fails on its first writes beyond 8 KiB; the store writes nothing meanwhile.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto state = watch->check();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(state && state->state == FileState::Replaced) << "the copy was written after all";

  // The file at the path is what was put there, for whoever opens it next.
  EXPECT_EQ(next_opener(db, "PRAGMA user_version"), (Rows{{"77"}}));
  EXPECT_EQ(next_opener(db, "SELECT y FROM theirs"), (Rows{{"kept as it is"}}));

  // Once the copy can be written, everything the store held is kept.
  auto again = watch->check();
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(again->state, FileState::Replaced);
  EXPECT_EQ(test::query(again->copy, kRows), (Rows{{"33", "10", "101"}}));
  EXPECT_EQ(next_opener(db, "PRAGMA user_version"), (Rows{{"77"}}));
}

// The database moved to another name in its directory and the path made a link to it, as an
// operator moving the file elsewhere would: SQLite resolves the link, so the next program to
// open the path pairs the moved file with a log beside its new name, not with the log the
// store writes under the old one. A crash must not lose what that log holds.
TEST_F(DbFileAttack, ThePathMadeALinkToTheMovedFileLosesNothingInACrash) {
  ASSERT_EQ(std::rename(db.c_str(), dir.file("moved.db").c_str()), 0);
  ASSERT_EQ(::symlink("moved.db", db.c_str()), 0);
  run(*pool, "INSERT INTO t VALUES (102, x'00')");

  auto state = watch->check();
  ASSERT_TRUE(state) << state.error().message;
  if (state->state == FileState::Replaced) {
    // Refused: then the copy holds everything.
    EXPECT_EQ(test::query(state->copy, kRows), kAll);
  } else {
    EXPECT_EQ(next_opener(db, kRows), kAll) << "state " << static_cast<int>(state->state);
    // What is written from now on, too.
    run(*pool, "INSERT INTO t VALUES (103, x'00')");
    (void)watch->check();
    EXPECT_EQ(next_opener(db, "SELECT max(x) FROM t"), (Rows{{"103"}}));
  }
}

// `mv state.db state.db.bak`, as an operator making a backup would: the watch puts a copy back
// at the path and the store goes on there. The moved file is the store's own, and all it lacks
// is what the store's log held, which the watch removes from beside the path; left so, the
// "backup" is whatever the last checkpoint wrote (for a young database, not even its tables).
TEST_F(DbFileAttack, ADatabaseMovedToAnotherNameIsLeftWhole) {
  const std::string moved = dir.file("state.db.bak");
  ASSERT_EQ(std::rename(db.c_str(), moved.c_str()), 0);
  run(*pool, "INSERT INTO t VALUES (102, x'00')");

  auto state = watch->check();
  ASSERT_TRUE(state) << state.error().message;
  ASSERT_EQ(state->state, FileState::Restored);
  EXPECT_EQ(next_opener(db, kRows), kAll);
  TearDown();
  EXPECT_EQ(next_opener(moved, kRows), kAll);
  EXPECT_EQ(next_opener(moved, "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// `truncate -s 0 state.db-wal` under the store: the log keeps its name and identity, and what it
// held is gone. What the database file held before stays good, unless the store writes the
// log's vanished frames (zeros, as the index still lists them) into it, as a checkpoint at the
// close does: the store must not make the database at the path worse than the truncation left
// it.
TEST_F(DbFileAttack, ATruncatedLogIsNotWrittenIntoTheDatabase) {
  ASSERT_EQ(::truncate((db + "-wal").c_str(), 0), 0);
  // The store writes on (to another page than the one rows 100 and 101 were written to): its
  // frames go after the vanished ones, and the cut-off part of the log reads as zeros.
  run(*pool, "UPDATE t SET pad = x'01' WHERE x = 10");
  (void)watch->check();
  TearDown();
  EXPECT_EQ(next_opener(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  // Rows 10 to 40 were in the file before the log was cut.
  EXPECT_EQ(next_opener(db, "SELECT count(*) FROM t WHERE x BETWEEN 10 AND 40"), (Rows{{"31"}}));
}

}  // namespace
}  // namespace fw::outbox
