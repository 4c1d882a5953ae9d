// The watch over the database's files: the database removed, replaced by an empty file or by
// another file, its log or the log's index removed or replaced under an open pool, and the copies
// a start finds beside the path. The watch never closes the only connection left to what the
// file held, never creates an empty file in its place, puts a removed file back from the
// connection, writes a removed log into the database, and leaves anyone else's file as it is.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/sha.hpp"
#include "outbox/db_file.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite_repo.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/sql.hpp"

namespace fw::outbox {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

void run(Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

void run(Pool& pool, const std::string& sql) {
  auto l = pool.acquire();
  ASSERT_TRUE(l) << l.error().message;
  run(l->conn(), sql);
}

// Runs `sql` on the database at `path` with a connection of another program's, which it closes;
// `keep_wal` leaves its log beside it, not folded in.
void with_database(const std::string& path, const std::string& sql, bool keep_wal = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (keep_wal) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// Another program's database at `path`, its log beside it when `keep_wal`.
void foreign_database(const std::string& path, bool keep_wal) {
  with_database(path, "PRAGMA journal_mode = WAL; CREATE TABLE other (y); INSERT INTO other VALUES ('theirs')",
                keep_wal);
}

// Name and digest of every file in `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.is_symlink()) out[e.path().filename()] = "link to " + stdfs::read_symlink(e.path()).string();
    else if (!e.is_directory()) out[e.path().filename()] = sha256_hex(test::read_file(e.path()));
  }
  return out;
}

void remove_files(const std::string& db, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes) ASSERT_EQ(::unlink((db + s).c_str()), 0) << db + s;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const std::vector<std::string> kAllThree = {"", "-wal", "-shm"};
const Rows kAtFirst = {{"33", "10", "101"}};
// The store's hidden names for its files, and the names in its directory while it runs.
const std::vector<std::string> kHeld = {".state.db.held", ".state.db.held-shm", ".state.db.held-wal"};
const std::vector<std::string> kRunning = {".state.db.held", ".state.db.held-shm", ".state.db.held-wal",
                                           "state.db",       "state.db-shm",       "state.db-wal"};

// Removes the store's hidden names in `dir` too, as `rm -f .state.db.held*` would: what is then
// removed from the path has no other name.
void drop_held(const std::string& dir) {
  for (const auto& name : kHeld) (void)::unlink((dir + "/" + name).c_str());
}

// How a removed file comes back: from the store's hidden name for it, or, with that removed too,
// from a copy of the open connection.
enum class Way { Held, Copy };
std::string way_name(Way w) { return w == Way::Held ? "from the hidden names" : "from a copy"; }

// The rows of `sql` in the database file `path`, read from a copy of it, so that the file
// itself gets no log or index beside it.
Rows rows_of_copy(const std::string& path, const std::string& sql) {
  const TempDir elsewhere;
  std::filesystem::copy_file(path, elsewhere.file("x.db"));
  return test::query(elsewhere.file("x.db"), sql);
}

// A pool on {dir}/state.db holding table t, watched: rows 1 to 40 of some 3 KiB each were
// folded into the file, rows 1 to 9 deleted again and folded in too, and rows 100 and 101 and a
// change to row 10 written to the log only. Paired with any other file than this one (a
// compacted copy, say), the log's pages land on that file's own and give other rows.
class DbFile : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // `owner`: the watch mends the files; a guest's (`run --once` beside the service) does not.
  void open(PoolOptions options = {}, bool owner = true) {
    auto p = Pool::open(ConnectionSettings{db}, options);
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
    run(*pool, "UPDATE t SET pad = x'01' WHERE x = 10");
    watch = std::make_unique<DbFileWatch>(*pool, DbFileWatch::Options{{}, nullptr, owner});
  }
  // The pool closes first: its hooks report to the watch.
  void close() {
    pool.reset();
    watch.reset();
  }
  // Closes the pool, removes every file and opens afresh.
  void fresh(PoolOptions options = {}, bool owner = true) {
    close();
    for (const auto& [name, sum] : snapshot(dir.path())) stdfs::remove(dir.file(name));
    open(options, owner);
  }

  // Writes the log into the file through the store's own connection.
  void write_log_in() {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->conn().checkpoint_truncate());
  }
  FileCheck check() {
    auto r = watch->check();
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : FileCheck{};
  }
  // A look on a disk as good as full: no file may grow beyond 8 KiB meanwhile (a file size limit
  // fails the writes as a full file system does).
  DbResult<FileCheck> check_with_little_room() {
    struct rlimit before {};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 8192;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = watch->check();
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::signal(SIGXFSZ, old_handler);
    return r;
  }
  // What the file at the path holds, read by a connection of its own.
  Rows at_path(const std::string& sql = "SELECT count(*), min(x), max(x) FROM t") const {
    return test::query(db, sql);
  }
  // What a crash now would leave at `path` (empty: the database's): the file it leads to, as
  // SQLite resolves a link, and the log beside that file, as they are, read in a directory of
  // their own.
  Rows after_a_crash(const std::string& sql = "SELECT count(*), min(x), max(x) FROM t",
                     const std::string& path = "") const {
    std::error_code ec;
    const std::string real = stdfs::canonical(path.empty() ? db : path, ec).string();
    if (ec) return {};
    const TempDir elsewhere;
    for (const char* suffix : {"", "-wal"})
      if (test::file_exists(real + suffix))
        stdfs::copy_file(real + suffix, elsewhere.file(std::string("x.db") + suffix));
    if (!test::file_exists(elsewhere.file("x.db"))) return {};
    return test::query(elsewhere.file("x.db"), sql);
  }
  // The same through the pool.
  Rows through_pool(const std::string& sql = "SELECT count(*), min(x), max(x) FROM t") {
    Rows out;
    auto l = pool->acquire();
    EXPECT_TRUE(l) << l.error().message;
    if (!l) return out;
    auto st = l->conn().prepare(sql);
    EXPECT_TRUE(st) << st.error().message;
    while (st && *st->step()) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) row.emplace_back(st->column_text(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  TempDir dir;
  const std::string db = dir.file("state.db");
  std::unique_ptr<Pool> pool;
  std::unique_ptr<DbFileWatch> watch;
};

TEST_F(DbFile, TheConnectionTellsWhetherThePathStillNamesItsFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> act;
    bool moved;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, false},
      {"removed with its log and index", [](const std::string& p) { remove_files(p, kAllThree); }, true},
      {"the file alone removed", [](const std::string& p) { remove_files(p, {""}); }, true},
      {"renamed", [](const std::string& p) { ASSERT_EQ(std::rename(p.c_str(), (p + ".old").c_str()), 0); }, true},
      {"replaced by a text file",
       [](const std::string& p) {
         remove_files(p, kAllThree);
         test::write_file(p, "not a database\n");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto p = Pool::open(ConnectionSettings{d.file("x.db")});
    ASSERT_TRUE(p);
    run(**p, "CREATE TABLE t (x)");
    c.act(d.file("x.db"));
    auto l = (*p)->acquire();
    ASSERT_TRUE(l);
    auto moved = l->conn().file_moved();
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.moved);
  }
}


TEST_F(DbFile, InPlaceChangesNothing) {
  const auto before = snapshot(dir.path());
  EXPECT_TRUE(watch->quiet());
  EXPECT_EQ(check().state, FileState::InPlace);
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(DbFile, ARemovedDatabaseIsPutBackWithEverythingAndTheStoreGoesOnThere) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> act;
    bool over_empty;
  };
  const Case cases[] = {
      {"removed with its log and index", [](const std::string& p) { remove_files(p, kAllThree); }, false},
      // With the log still named beside the path, a copy must not be paired with it.
      {"the file alone removed", [](const std::string& p) { remove_files(p, {""}); }, false},
      {"the file and its log removed", [](const std::string& p) { remove_files(p, {"", "-wal"}); }, false},
      {"the file and its index removed", [](const std::string& p) { remove_files(p, {"", "-shm"}); }, false},
      {"removed, and an empty file made at the path",
       [](const std::string& p) {
         remove_files(p, {""});
         test::write_file(p, "");
       },
       true},
      {"removed, and an empty database in write-ahead mode made at the path",
       [](const std::string& p) {
         remove_files(p, kAllThree);
         with_database(p, "PRAGMA journal_mode = WAL; PRAGMA user_version = 5");
       },
       true},
  };
  for (const Way way : {Way::Held, Way::Copy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", " + way_name(way));
      fresh();
      const ino_t file = inode(db);
      c.act(db);
      if (way == Way::Copy) drop_held(dir.path());
      EXPECT_FALSE(watch->quiet());
      // Written after the removal: only the open connection has it.
      run(*pool, "INSERT INTO t VALUES (102, x'00')");

      const FileCheck state = check();
      EXPECT_EQ(state.state, FileState::Restored);
      EXPECT_EQ(state.path, db);
      EXPECT_EQ(state.over_empty, c.over_empty);
      EXPECT_EQ(state.held, way == Way::Held);
      const Rows expected = {{"34", "10", "102"}};
      EXPECT_EQ(after_a_crash(), expected);
      EXPECT_EQ(after_a_crash("PRAGMA integrity_check"), (Rows{{"ok"}}));
      EXPECT_EQ(through_pool(), expected);
      // From the hidden name, the very file is back, and the connection on it goes on; from a
      // copy, the store has moved over to the copy.
      if (way == Way::Held) {
        EXPECT_EQ(inode(db), file);
        EXPECT_EQ(pool->opened_count(), 1u);
      } else {
        EXPECT_NE(inode(db), file);
        EXPECT_EQ(pool->opened_count(), 2u);
      }

      // The pool is on the file at the path, in WAL mode with foreign keys on.
      {
        auto l = pool->acquire();
        ASSERT_TRUE(l);
        EXPECT_FALSE(*l->conn().file_moved());
      }
      EXPECT_EQ(through_pool("PRAGMA journal_mode"), (Rows{{"wal"}}));
      EXPECT_EQ(through_pool("PRAGMA foreign_keys"), (Rows{{"1"}}));
      run(*pool, "INSERT INTO t VALUES (103, x'00')");
      EXPECT_EQ(after_a_crash("SELECT max(x) FROM t"), (Rows{{"103"}}));
      (void)check();  // notes the checkpoint the insert may have made
      EXPECT_TRUE(watch->quiet());
      EXPECT_EQ(check().state, FileState::InPlace);

      // No copy is left behind, and closing the pool folds everything into the file and lets go
      // of the hidden names.
      EXPECT_EQ(test::list_dir(dir.path()), kRunning);
      close();
      EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"state.db"});
      EXPECT_EQ(at_path(), (Rows{{"35", "10", "103"}}));
    }
  }
}

TEST_F(DbFile, ARemovedLogOrIndexIsPutBackOrWrittenIntoTheDatabaseAndStartedAnew) {
  const std::vector<std::string> removals[] = {{"-wal"}, {"-shm"}, {"-wal", "-shm"}};
  for (const Way way : {Way::Held, Way::Copy}) {
    for (const auto& removed : removals) {
      SCOPED_TRACE(::testing::PrintToString(removed) + ", " + way_name(way));
      fresh();
      const ino_t log = inode(db + "-wal"), index = inode(db + "-shm");
      remove_files(db, removed);
      if (way == Way::Copy) drop_held(dir.path());
      // Written after the removal: only the open connection's log has it.
      run(*pool, "INSERT INTO t VALUES (102, x'00')");
      EXPECT_FALSE(watch->quiet());

      const FileCheck state = check();
      EXPECT_EQ(state.path, db + removed[0]);
      if (way == Way::Held) {
        // The very files are back at their names, and the connection goes on with them.
        EXPECT_EQ(state.state, FileState::LogRestored);
        EXPECT_EQ(inode(db + "-wal"), log);
        EXPECT_EQ(inode(db + "-shm"), index);
        EXPECT_EQ(pool->opened_count(), 1u);
      } else {
        // Everything is written into the database file itself, and the store starts anew.
        EXPECT_EQ(state.state, FileState::LogRenewed);
        EXPECT_EQ(pool->opened_count(), 2u);
      }
      // A crash loses nothing.
      EXPECT_EQ(after_a_crash(), (Rows{{"34", "10", "102"}}));

      // The store goes on with a log and an index at their names.
      run(*pool, "INSERT INTO t VALUES (103, x'00')");
      EXPECT_TRUE(test::file_exists(db + "-wal"));
      EXPECT_TRUE(test::file_exists(db + "-shm"));
      EXPECT_EQ(after_a_crash(), (Rows{{"35", "10", "103"}}));
      (void)check();
      EXPECT_TRUE(watch->quiet());
      EXPECT_EQ(check().state, FileState::InPlace);
      EXPECT_EQ(test::list_dir(dir.path()), kRunning);
      close();
      EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"state.db"});
    }
  }
}

// Another program reading the database, as an operator's shell would: it keeps the log and the
// index it has open, so the store must not start fresh ones beside it.
class OtherReader {
 public:
  explicit OtherReader(const std::string& db) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // with the shell it starts, stopped as one
      ::execlp("sqlite3", "sqlite3", db.c_str(), "SELECT count(*) FROM t;", ".shell sleep 120", nullptr);
      ::_exit(127);
    }
  }
  ~OtherReader() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(DbFile, ARemovedIndexWithAHiddenNameGoesBackUnderAnotherProcessThatHasItOpen) {
  auto index = identity_of(db + "-shm");
  ASSERT_TRUE(index && *index);
  OtherReader reader(db);
  ASSERT_TRUE(test::eventually([&] { return locked_by_another_process(**index); }));
  remove_files(db, {"-shm"});
  run(*pool, "INSERT INTO t VALUES (102, x'00')");
  // The very index both have open goes back to its name: nobody is left with another one.
  EXPECT_EQ(check().state, FileState::LogRestored);
  EXPECT_EQ(identity_of(db + "-shm").value(), index.value());
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_TRUE(locked_by_another_process(**index));
  EXPECT_EQ(through_pool(), (Rows{{"34", "10", "102"}}));
}

TEST_F(DbFile, ARemovedIndexIsNotStartedAnewWhileAnotherProcessHasTheDatabaseOpen) {
  auto index = identity_of(db + "-shm");
  ASSERT_TRUE(index && *index);
  OtherReader reader(db);
  ASSERT_TRUE(test::eventually([&] { return locked_by_another_process(**index); }));
  remove_files(db, {"-shm"});
  drop_held(dir.path());
  run(*pool, "INSERT INTO t VALUES (102, x'00')");

  const FileCheck waiting = check();
  EXPECT_EQ(waiting.state, FileState::LogWaiting);
  EXPECT_EQ(waiting.path, db + "-shm");
  // What was written is in the database file all the same, and so is what is written while the
  // other process keeps it open; that is said once.
  EXPECT_EQ(after_a_crash(), (Rows{{"34", "10", "102"}}));
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_FALSE(watch->quiet());
  run(*pool, "INSERT INTO t VALUES (103, x'00')");
  EXPECT_EQ(check().state, FileState::InPlace);
  EXPECT_EQ(after_a_crash(), (Rows{{"35", "10", "103"}}));
  EXPECT_EQ(pool->opened_count(), 1u);

  reader.stop();
  EXPECT_EQ(check().state, FileState::LogRenewed);
  EXPECT_TRUE(test::file_exists(db + "-shm"));
  EXPECT_EQ(through_pool(), (Rows{{"35", "10", "103"}}));
  EXPECT_TRUE(watch->quiet());
}

TEST_F(DbFile, AnotherFileAtANameIsLeftAloneACopyIsKeptAndTheStoreRefuses) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> put;
    std::string taken;  // the name that leads to another file
  };
  const Case cases[] = {
      {"a text file at the path",
       [](const std::string& p) {
         remove_files(p, {""});
         test::write_file(p, "notes\n");
       },
       ""},
      {"a link at the path",
       [](const std::string& p) {
         remove_files(p, {""});
         ASSERT_EQ(::symlink("elsewhere.db", p.c_str()), 0);
       },
       ""},
      // Renamed in with nothing of its own beside it: the service's log and index, still
      // named beside the path, must not pair with it.
      {"another database renamed onto the path",
       [](const std::string& p) {
         const TempDir other;
         with_database(other.file("copy.db"), "CREATE TABLE theirs (y); INSERT INTO theirs VALUES (1); "
                                              "PRAGMA user_version = 77");
         ASSERT_EQ(std::rename(other.file("copy.db").c_str(), p.c_str()), 0);
       },
       ""},
      {"another database with its own log and index in their places",
       [](const std::string& p) {
         remove_files(p, kAllThree);
         foreign_database(p, true);
       },
       ""},
      {"another database's log beside the free path",
       [](const std::string& p) {
         remove_files(p, kAllThree);
         const TempDir other;
         foreign_database(other.file("o.db"), true);
         stdfs::copy_file(other.file("o.db-wal"), p + "-wal");
       },
       ""},
      {"a rollback journal beside the free path",
       [](const std::string& p) {
         remove_files(p, {""});
         test::write_file(p + "-journal", "j");
       },
       ""},
      {"another file in the log's place",
       [](const std::string& p) {
         remove_files(p, {"-wal"});
         test::write_file(p + "-wal", "not a log\n");
       },
       "-wal"},
      {"a rollback journal beside the database in its place",
       [](const std::string& p) { test::write_file(p + "-journal", "a journal to play back"); }, "-journal"},
      {"another file in the index's place",
       [](const std::string& p) {
         remove_files(p, {"-shm"});
         test::write_file(p + "-shm", "not an index\n");
       },
       "-shm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const std::set<ino_t> ours = {inode(db + "-wal"), inode(db + "-shm")};
    c.put(db);
    run(*pool, "INSERT INTO t VALUES (102, x'00')");
    // What others have put there stays as it is; the service's own log and index go. Where only
    // a companion was replaced, the database at the path is the service's own, and gets what
    // its log held.
    auto theirs = snapshot(dir.path());
    for (const char* suffix : {"-wal", "-shm"})
      if (ours.count(inode(db + suffix))) theirs.erase(std::string("state.db") + suffix);
    // The store's hidden names are its own too.
    for (const auto& held : kHeld) theirs.erase(held);
    const bool own_database = !c.taken.empty();
    if (own_database) theirs.erase("state.db");

    const FileCheck state = check();
    EXPECT_EQ(state.state, FileState::Replaced);
    EXPECT_EQ(state.path, db + c.taken);
    auto refused = pool->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.taken.empty() ? "the database at " + db + " was replaced by another file"
                                                       : db + c.taken + " beside the database at " + db +
                                                             " was replaced by another file");
    // What the open database held is kept beside the path, in a file of a name of its own.
    const std::string kept = state.copy;
    ASSERT_EQ(kept.rfind(db + ".", 0), 0u) << kept;
    ASSERT_EQ(kept.substr(kept.size() - 5), ".kept");
    EXPECT_EQ(rows_of_copy(kept, "SELECT count(*), min(x), max(x) FROM t"), (Rows{{"34", "10", "102"}}));
    EXPECT_EQ(rows_of_copy(kept, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    const std::string kept_name = kept.substr(kept.rfind('/') + 1);
    auto after = snapshot(dir.path());
    EXPECT_EQ(after.erase(kept_name), 1u);
    for (const auto& held : kHeld) after.erase(held);
    if (own_database) {
      EXPECT_EQ(after.erase("state.db"), 1u);
      const TempDir alone;
      stdfs::copy_file(db, alone.file("x.db"));
      EXPECT_EQ(test::query(alone.file("x.db"), "SELECT count(*), min(x), max(x) FROM t"),
                (Rows{{"34", "10", "102"}}));
    }
    EXPECT_EQ(after, theirs);
    // Looked at again: the same answer, and nothing done.
    EXPECT_EQ(check().copy, kept);
    // Closing the connection writes nothing into anyone's file and removes nothing.
    const auto before_close = snapshot(dir.path());
    close();
    EXPECT_EQ(snapshot(dir.path()), before_close);
  }
}

TEST_F(DbFile, AnotherDatabaseRenamedOntoThePathStaysWhatItIsForTheNextOpener) {
  const TempDir other;
  with_database(other.file("copy.db"), "PRAGMA journal_mode = WAL; CREATE TABLE theirs (y); "
                                       "INSERT INTO theirs VALUES (1); PRAGMA user_version = 77");
  ASSERT_EQ(std::rename(other.file("copy.db").c_str(), db.c_str()), 0);
  EXPECT_EQ(check().state, FileState::Replaced);
  close();
  // The next program to open the path finds exactly what was put there.
  EXPECT_EQ(test::query(db, "PRAGMA user_version"), (Rows{{"77"}}));
  EXPECT_EQ(test::query(db, "SELECT count(*) FROM theirs"), (Rows{{"1"}}));
  EXPECT_EQ(test::query(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
}

TEST_F(DbFile, AConnectionWhoseNamesAreNotItsOwnIsNotClosedBeforeTheWatchLooked) {
  PoolOptions idle;
  idle.idle_timeout = std::chrono::milliseconds(0);
  for (const char* suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    fresh(idle);
    ASSERT_TRUE(pool->acquire());
    remove_files(db, {suffix});
    test::write_file(db + suffix, "someone else's\n");
    // The pool's clean-up comes before anyone looked: the connection stays, and the name is
    // left as it is.
    (void)pool->reap();
    EXPECT_TRUE(pool->is_open());
    EXPECT_EQ(test::read_file(db + suffix), "someone else's\n");
    // Closed at last (the pool going away), it leaves the name as it is all the same.
    close();
    EXPECT_EQ(test::read_file(db + suffix), "someone else's\n");
  }
}

TEST_F(DbFile, AConnectionWhoseFileMovedIsNeverClosed) {
  struct Case {
    std::string name;
    PoolOptions options;
    // Gives the pool its chance to close the connection.
    std::function<void(Pool&)> chance;
  };
  PoolOptions idle;
  idle.idle_timeout = std::chrono::milliseconds(0);
  PoolOptions old;
  old.max_lifetime = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"idle too long, at the clean-up", idle, [](Pool& p) { (void)p.reap(); }},
      {"idle too long, handed out", idle, [](Pool& p) { ASSERT_TRUE(p.acquire()); }},
      {"past its lifetime, at the clean-up", old, [](Pool& p) { (void)p.reap(); }},
      {"past its lifetime, handed out", old, [](Pool& p) { ASSERT_TRUE(p.acquire()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    ASSERT_TRUE(pool->acquire());  // opened again, as the options ask
    const uint64_t opened = pool->opened_count();
    remove_files(db, kAllThree);
    c.chance(*pool);
    EXPECT_TRUE(pool->is_open());
    EXPECT_EQ(pool->opened_count(), opened);
    EXPECT_FALSE(test::file_exists(db));
    // Still all there, and put back.
    EXPECT_EQ(check().state, FileState::Restored);
    EXPECT_EQ(at_path(), kAtFirst);
  }
}

TEST_F(DbFile, AKeptCopyHasTheDatabasesAccess) {
  ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
  }
  EXPECT_TRUE(watch->quiet());  // a look, which notes it
  remove_files(db, {""});
  test::write_file(db, "notes\n");
  const FileCheck state = check();
  ASSERT_EQ(state.state, FileState::Replaced);
  struct stat st {};
  ASSERT_EQ(::stat(state.copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST_F(DbFile, TheDatabasePutBackHasTheRemovedFilesAccess) {
  for (const Way way : {Way::Held, Way::Copy}) {
    SCOPED_TRACE(way_name(way));
    fresh();
    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    EXPECT_TRUE(watch->quiet());  // a look, which notes it
    remove_files(db, kAllThree);
    if (way == Way::Copy) drop_held(dir.path());
    EXPECT_EQ(check().state, FileState::Restored);
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(DbFile, ARetiredConnectionIsReplacedOnTheSameFilesWithoutAGap) {
  PoolOptions old;
  old.max_lifetime = std::chrono::milliseconds(0);
  fresh(old);
  const ino_t log = inode(db + "-wal"), index = inode(db + "-shm");
  const uint64_t opened = pool->opened_count();
  // The fresh connection is opened before the old one closes: the old one is never the last, so
  // SQLite neither folds nor removes the log, and the watch finds the same files in place.
  ASSERT_TRUE(pool->acquire());
  EXPECT_EQ(pool->opened_count(), opened + 1);
  EXPECT_EQ(inode(db + "-wal"), log);
  EXPECT_EQ(inode(db + "-shm"), index);
  EXPECT_TRUE(watch->quiet());
  EXPECT_EQ(through_pool(), kAtFirst);
}

TEST_F(DbFile, ADatabaseRemovedWhileThePoolHadNoConnectionIsPutBackFromItsHiddenName) {
  PoolOptions idle;
  idle.idle_timeout = std::chrono::milliseconds(0);
  for (const Way way : {Way::Held, Way::Copy}) {
    SCOPED_TRACE(way_name(way));
    fresh(idle);
    (void)pool->reap();
    ASSERT_FALSE(pool->is_open());
    EXPECT_TRUE(watch->quiet());
    const ino_t file = inode(db);
    remove_files(db, {""});
    if (way == Way::Copy) drop_held(dir.path());
    EXPECT_FALSE(watch->quiet());
    // Opened again, the pool would find no file, and must create none.
    auto l = pool->acquire();
    ASSERT_FALSE(l);
    EXPECT_FALSE(test::file_exists(db));
    const FileCheck state = check();
    EXPECT_EQ(state.path, db);
    if (way == Way::Held) {
      // The last connection wrote everything into the file: it goes back whole.
      EXPECT_EQ(state.state, FileState::Restored);
      EXPECT_EQ(inode(db), file);
      EXPECT_EQ(through_pool(), kAtFirst);
    } else {
      // Nothing holds it any more.
      EXPECT_EQ(state.state, FileState::Gone);
      EXPECT_EQ(l.error().message, "unable to open database file");
      EXPECT_FALSE(test::file_exists(db));
    }
  }
}

// The store over the pool: reports stored before and after the removal are all there once the
// file is back, also for the next process.
TEST(DbFileStore, ReportsStoredBeforeAndAfterTheRemovalAreKept) {
  TempDir dir;
  const std::string db = dir.file("state.db");
  {
    auto repo = SqliteOutboxRepo::open(db);
    ASSERT_TRUE(repo) << repo.error().to_string();
    const auto first = testing::make_run(100, dir.file("a.tar.gz"));
    ASSERT_TRUE((*repo)->insert_run_and_message(first, testing::make_message(first, dir.file("a.tar.gz"))));
    remove_files(db, kAllThree);
    const auto second = testing::make_run(200, dir.file("b.tar.gz"));
    ASSERT_TRUE((*repo)->insert_run_and_message(second, testing::make_message(second, dir.file("b.tar.gz"))));

    EXPECT_FALSE((*repo)->file_quiet());
    auto state = (*repo)->check_file();
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(state->state, FileState::Restored);
    auto usage = (*repo)->usage();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->pending_count, 2u);
  }
  auto reopened = SqliteOutboxRepo::open(db);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto usage = (*reopened)->usage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->pending_count, 2u);
  EXPECT_EQ(test::query(db, "SELECT count(*) FROM ferrowick_runs"), (Rows{{"2"}}));
}

// The store's lock removed under it (`rm .state.db.lock`, or a glob that takes it): the store takes
// it again; taken meanwhile by another process (a second service started in between), the store
// stops, naming the holder.
TEST(DbFileLock, ARemovedLockIsTakenAgainAndOneTakenByAnotherStopsTheStore) {
  TempDir dir;
  const std::string db = dir.file("state.db"), lock = dir.file(".state.db.lock");
  auto repo = SqliteOutboxRepo::open(db);
  ASSERT_TRUE(repo) << repo.error().to_string();
  ASSERT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  EXPECT_FALSE((*repo)->file_quiet());
  auto again = (*repo)->check_file();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->state, FileState::InPlace);
  EXPECT_EQ(test::read_file(lock), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE((*repo)->file_quiet());

  // Another process's lock at the name.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    (void)!::write(ready[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto lost = (*repo)->check_file();
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(lost) << lost.error().to_string();
  EXPECT_EQ(lost->state, FileState::LockLost);
  EXPECT_EQ(lost->path, lock);
  EXPECT_NE(lost->seen.find(lock + " is held by process " + std::to_string(other)), std::string::npos) << lost->seen;
  EXPECT_FALSE((*repo)->usage());
}

// ---- what a start finds beside the path ----

// A complete copy of an outbox holding one run, at `at`.
void outbox_copy(const std::string& at, int64_t created_at = 100) {
  const TempDir elsewhere;
  {
    auto repo = SqliteOutboxRepo::open(elsewhere.file("state.db"));
    ASSERT_TRUE(repo) << repo.error().to_string();
    ASSERT_TRUE((*repo)->insert_run(testing::make_run(created_at)));
  }
  ASSERT_EQ(std::rename(elsewhere.file("state.db").c_str(), at.c_str()), 0);
}

std::string runs_at(const std::string& db) {
  const Rows r = test::query(db, "SELECT count(*), min(created_at) FROM ferrowick_runs");
  return r.empty() ? "" : r[0][0] + "@" + r[0][1];
}

class StartCopies : public ::testing::Test {
 protected:
  std::string hidden(const std::string& suffix) const {
    return dir.file(".state.db." + Uuid::new_v4().to_string() + suffix);
  }
  std::string kept() const { return dir.file("state.db." + Uuid::new_v4().to_string() + ".kept"); }

  TempDir dir;
  const std::string db = dir.file("state.db");
};

TEST_F(StartCopies, PartialCopiesAreRemovedAndTheStartGoesOn) {
  const std::string restore_cut = hidden(".restore");
  const std::string kept_cut = kept();
  const std::vector<std::string> partial = {
      hidden(".partial"), hidden(".partial-journal"), restore_cut, restore_cut + "-journal",
      hidden(".restore"),  // empty
      kept_cut, kept_cut + "-journal"};
  for (const auto& p : partial) test::write_file(p, p == partial[4] ? "" : "cut short");
  // Not a copy of the service's: left alone.
  test::write_file(dir.file("state.db.backup.kept"), "mine");
  test::write_file(dir.file(".state.db.notes.partial"), "mine");

  auto repo = SqliteOutboxRepo::open(db);
  ASSERT_TRUE(repo) << repo.error().to_string();
  for (const auto& p : partial) EXPECT_FALSE(test::file_exists(p)) << p;
  EXPECT_EQ(test::read_file(dir.file("state.db.backup.kept")), "mine");
  EXPECT_EQ(test::read_file(dir.file(".state.db.notes.partial")), "mine");
  auto first = (*repo)->check_file();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, FileState::InPlace);
}

TEST_F(StartCopies, OneCompleteCopyBesideAPathThatHoldsNothingTakesThePath) {
  struct Case {
    std::string name;
    bool hidden_restore;  // a restore's copy, or a kept one
    std::function<void(const std::string&)> at_path;
  };
  const Case cases[] = {
      {"a restore's copy, the path free", true, [](const std::string&) {}},
      {"a restore's copy, the path free but for the removed database's log and index", true,
       [](const std::string& p) {
         const TempDir other;
         foreign_database(other.file("o.db"), true);
         stdfs::copy_file(other.file("o.db-wal"), p + "-wal");
         stdfs::copy_file(other.file("o.db-shm"), p + "-shm");
       }},
      {"a kept copy, an empty file at the path", false, [](const std::string& p) { test::write_file(p, ""); }},
      {"a kept copy, a database without tables at the path", false,
       [](const std::string& p) { with_database(p, "PRAGMA journal_mode = WAL; PRAGMA user_version = 3"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir d;
    const std::string path = d.file("state.db");
    const std::string copy = d.file(c.hidden_restore ? ".state.db." + Uuid::new_v4().to_string() + ".restore"
                                                     : "state.db." + Uuid::new_v4().to_string() + ".kept");
    outbox_copy(copy, 100);
    c.at_path(path);

    auto repo = SqliteOutboxRepo::open(path);
    ASSERT_TRUE(repo) << repo.error().to_string();
    EXPECT_FALSE(test::file_exists(copy));
    EXPECT_FALSE((*repo)->file_quiet());
    auto first = (*repo)->check_file();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->state, FileState::TakenAtStart);
    EXPECT_EQ(first->copy, copy);
    auto second = (*repo)->check_file();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state, FileState::InPlace);
    auto sent = (*repo)->usage();
    ASSERT_TRUE(sent);
    EXPECT_EQ(runs_at(path), "1@100");
  }
}

TEST_F(StartCopies, ACopyBesideAnotherDatabaseOrSeveralCopiesRefuseTheStart) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&)> make;  // the copies
  };
  const Case cases[] = {
      {"a kept copy beside a database with content",
       [](const TempDir& d) {
         with_database(d.file("state.db"), "CREATE TABLE theirs (y); PRAGMA user_version = 77");
         const std::string k = d.file("state.db." + Uuid::new_v4().to_string() + ".kept");
         outbox_copy(k);
         return std::vector<std::string>{k};
       }},
      {"a restore's copy beside a database with content",
       [](const TempDir& d) {
         with_database(d.file("state.db"), "CREATE TABLE theirs (y)");
         const std::string k = d.file(".state.db." + Uuid::new_v4().to_string() + ".restore");
         outbox_copy(k);
         return std::vector<std::string>{k};
       }},
      {"two kept copies beside a free path",
       [](const TempDir& d) {
         const std::string a = d.file("state.db." + Uuid::new_v4().to_string() + ".kept");
         const std::string b = d.file("state.db." + Uuid::new_v4().to_string() + ".kept");
         outbox_copy(a, 1);
         outbox_copy(b, 2);
         return std::vector<std::string>{a, b};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir d;
    const auto copies = c.make(d);
    const auto before = snapshot(d.path());
    auto repo = SqliteOutboxRepo::open(d.file("state.db"));
    ASSERT_FALSE(repo);
    const std::string text = repo.error().to_string();
    for (const auto& copy : copies) EXPECT_NE(text.find(copy), std::string::npos) << text;
    EXPECT_NE(text.find("move the copy to " + d.file("state.db")), std::string::npos) << text;
    // Nothing but the store's lock is left beside them.
    auto after = snapshot(d.path());
    after.erase(".state.db.lock");
    EXPECT_EQ(after, before);
  }
}

// A link, a directory or a FIFO under a name like a copy's is someone else's: never taken for a
// copy (a planted link would give the path to whatever it leads to), never removed, and said.
TEST_F(StartCopies, ANameLikeACopysThatIsNoRegularFileIsLeftAloneAndSaid) {
  const std::string link = kept(), directory = hidden(".partial"), fifo = hidden(".restore");
  ASSERT_EQ(::symlink("elsewhere.db", link.c_str()), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto repo = SqliteOutboxRepo::open(db);
  ASSERT_TRUE(repo) << repo.error().to_string();
  struct stat st {};
  EXPECT_TRUE(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
  EXPECT_TRUE(::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  auto first = (*repo)->check_file();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, FileState::InPlace);
  std::set<std::string> said;
  for (const LeftAlone& left : first->left_alone) {
    said.insert(left.path);
    EXPECT_EQ(left.reason, "named like a copy of the database, but not a regular file");
  }
  EXPECT_EQ(said, (std::set<std::string>{link, directory, fifo}));
  auto second = (*repo)->check_file();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->left_alone.empty());
}

TEST_F(StartCopies, ARefusalForManyCopiesNamesTheFirstFewAndHowManyMore) {
  std::vector<std::string> copies;
  outbox_copy(kept());
  for (const auto& name : test::list_dir(dir.path())) copies.push_back(dir.file(name));
  for (int i = 1; i < 300; ++i) {
    copies.push_back(kept());
    stdfs::copy_file(copies.front(), copies.back());
  }
  std::sort(copies.begin(), copies.end());
  auto repo = SqliteOutboxRepo::open(db);
  ASSERT_FALSE(repo);
  const std::string text = repo.error().to_string();
  EXPECT_NE(text.find("300 copies of the service's database lie beside it, " + copies[0] + ", " + copies[1] + ", " +
                      copies[2] + " and 297 more;"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(copies[3]), std::string::npos);
  EXPECT_LT(text.size(), 2000u);
}

// What a service killed with reports in its log leaves beside `db`: the files, and its hidden
// names for them.
void killed_service(const std::string& db, int runs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto repo = SqliteOutboxRepo::open(db);
    if (!repo) ::_exit(2);
    for (int i = 0; i < runs; ++i)
      if (!(*repo)->insert_run(testing::make_run(100 + i))) ::_exit(3);
    ::_exit(0);  // as a kill would: nothing closed, nothing folded in
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(test::file_exists(db + "-wal"));
  for (const auto& held : kHeld) ASSERT_TRUE(test::file_exists(stdfs::path(db).parent_path() / held)) << held;
}

// The service killed, then its files handled by an operator: the start puts back from the hidden
// names what the names at the path lost, or puts at the path a copy, read with the log, of a
// file that lives on under another name (the operator's now, left as it is).
TEST_F(StartCopies, WhatAKilledServicesHiddenNamesHoldIsPutBackAtTheStart) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> act;
    std::string taken;  // what the first look says the start put at the path ("held", "copy", "")
  };
  const Case cases[] = {
      {"the database, its log and its index removed",
       [](const std::string& db) { remove_files(db, kAllThree); }, "held"},
      {"the log removed", [](const std::string& db) { remove_files(db, {"-wal"}); }, ""},
      {"the database moved to another name",
       [](const std::string& db) { ASSERT_EQ(std::rename(db.c_str(), (db + ".bak").c_str()), 0); }, "copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir d;
    const std::string path = d.file("state.db");
    killed_service(path, 3);
    c.act(path);
    // A file moved away is the operator's: it is not written.
    const std::string moved = c.taken == "copy" ? test::read_file(path + ".bak") : "";
    {
      auto repo = SqliteOutboxRepo::open(path);
      ASSERT_TRUE(repo) << repo.error().to_string();
      auto first = (*repo)->check_file();
      ASSERT_TRUE(first) << first.error().to_string();
      if (c.taken.empty()) {
        EXPECT_EQ(first->state, FileState::InPlace);
      } else {
        EXPECT_EQ(first->state, FileState::TakenAtStart);
        if (c.taken == "held") {
          EXPECT_EQ(first->copy, d.file(".state.db.held"));
        } else {
          EXPECT_NE(first->copy.find(".restore"), std::string::npos) << first->copy;
        }
      }
      auto usage = (*repo)->usage();
      ASSERT_TRUE(usage);
    }
    // Nothing of the start's work is left: no copy, no hidden name.
    for (const auto& name : test::list_dir(d.path()))
      EXPECT_TRUE(name == "state.db" || name == ".state.db.lock" || name == "state.db.bak") << name;
    EXPECT_EQ(runs_at(path), "3@100");
    EXPECT_EQ(test::query(path, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    if (c.taken == "copy") {
      EXPECT_TRUE(test::read_file(path + ".bak") == moved);
    }
  }
}

TEST_F(StartCopies, AKilledServicesDatabaseBesideAnotherIsKeptAndTheStartRefused) {
  killed_service(db, 3);
  with_database(dir.file("other.db"), "CREATE TABLE theirs (y); PRAGMA user_version = 77");
  remove_files(db, {"-wal", "-shm"});
  ASSERT_EQ(std::rename(dir.file("other.db").c_str(), db.c_str()), 0);
  auto repo = SqliteOutboxRepo::open(db);
  ASSERT_FALSE(repo);
  const std::string text = repo.error().to_string();
  std::string kept_copy;
  for (const auto& name : test::list_dir(dir.path()))
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kept") == 0) kept_copy = dir.file(name);
  ASSERT_FALSE(kept_copy.empty()) << text;
  EXPECT_NE(text.find(kept_copy), std::string::npos) << text;
  EXPECT_EQ(runs_at(kept_copy), "3@100");
  EXPECT_EQ(test::query(db, "PRAGMA user_version"), (Rows{{"77"}}));
  for (const auto& held : kHeld) EXPECT_FALSE(test::file_exists(dir.file(held))) << held;
}

// ---- what a careless operator or a hostile host does beside the database ----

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

// The copies kept in `dir`.
std::vector<std::string> kept_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : test::list_dir(dir))
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kept") == 0) out.push_back(name);
  return out;
}

const Rows kWith102 = {{"34", "10", "102"}};

// `rm state.db-shm` (or -wal), then `sqlite3 state.db "select ..."` to see whether all is well:
// the look leaves a fresh index (or an empty log) of its own at the name, which holds nothing.
// The database at the path is the store's own. Nothing anyone could miss lies at the name, so
// the store must neither stop for it nor leave the path's database without what its log held:
// an operator who follows the stop's advice and goes on with the database at the path must not
// lose those rows.
TEST_F(DbFile, AnotherProgramsLookAfterTheLogOrIndexWasRemovedLosesNothingAndDoesNotStopTheStore) {
  for (const char* removed : {"-shm", "-wal"}) {
    SCOPED_TRACE(removed);
    fresh();
    remove_files(db, {removed});
    run(*pool, "INSERT INTO t VALUES (102, x'00')");
    operator_looks(db, "SELECT count(*) FROM t");
    ASSERT_TRUE(test::file_exists(db + removed)) << "the look made no file at the name";

    auto state = watch->check();
    ASSERT_TRUE(state) << state.error().message;
    // The database at the path holds every row, as the next opener reads it.
    EXPECT_EQ(after_a_crash(), kWith102) << "state " << static_cast<int>(state->state) << ", copy " << state->copy;
    // Nothing at the names held anything: the store goes on.
    EXPECT_NE(state->state, FileState::Replaced) << state->path << ", copy " << state->copy;
    EXPECT_TRUE(pool->acquire());
    EXPECT_EQ(kept_in(dir.path()), std::vector<std::string>{});
  }
}

// The same, with the operator's session open across the watch's look: opened after the
// removal, it writes while the store waits for it to close. Whatever becomes of the operator's
// own write, the rows the store wrote before, during and after it stay, and the store goes on.
TEST_F(DbFile, AnotherProgramsSessionOpenedAfterTheLogOrIndexWasRemovedLosesNothingOfTheStores) {
  for (const char* removed : {"-shm", "-wal"}) {
    SCOPED_TRACE(removed);
    fresh();
    remove_files(db, {removed});
    run(*pool, "INSERT INTO t VALUES (102, x'00')");
    const std::string opened = dir.file("opened"), go = dir.file("go"), script = dir.file("session.sql");
    // Read from its input, the session goes on after an error, as an operator's would.
    {
      std::ofstream(script) << "SELECT count(*) FROM t;\n.shell touch " << opened << "; while [ ! -e " << go
                            << " ]; do sleep 0.05; done\nINSERT INTO t VALUES (200, x'00');\n";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(script.c_str(), "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("sqlite3", "sqlite3", db.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::eventually([&] { return test::file_exists(opened); }));
    auto waiting = watch->check();
    ASSERT_TRUE(waiting) << waiting.error().message;
    EXPECT_EQ(waiting->state, FileState::LogWaiting);
    run(*pool, "INSERT INTO t VALUES (103, x'00')");
    { std::ofstream(go).put('1'); }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::unlink(opened.c_str());
    ::unlink(go.c_str());

    run(*pool, "INSERT INTO t VALUES (104, x'00')");
    for (int i = 0; i < 2; ++i) {
      auto state = watch->check();
      EXPECT_TRUE(state) << state.error().message;
      if (state) {
        EXPECT_NE(state->state, FileState::Replaced) << state->path;
      }
    }
    EXPECT_TRUE(pool->acquire());
    close();
    EXPECT_EQ(at_path("SELECT x FROM t WHERE x BETWEEN 102 AND 104 ORDER BY x"), (Rows{{"102"}, {"103"}, {"104"}}));
    EXPECT_EQ(at_path("PRAGMA integrity_check"), (Rows{{"ok"}}));
  }
}

// Another database renamed onto the path while the copy of the store's database cannot be
// written (a full disk; here a file size limit, which fails the copy's writes all the same):
// the store's own log and index must not stay under the names that pair with the file put
// there while the watch waits to try again, or the next program to open that file reads the
// store's pages into it. The same holds for a crash while the copy is written, which takes as
// long as the copy does.
TEST_F(DbFile, AFilePutAtThePathStaysWhatItIsWhileTheCopyCannotBeWritten) {
  const TempDir other;
  const std::string theirs = other.file("theirs.db");
  with_database(theirs, "CREATE TABLE theirs (y); INSERT INTO theirs VALUES ('kept as it is'); "
                        "PRAGMA user_version = 77");
  // The store's log holds its first page as well (the page every opener reads first).
  run(*pool, "PRAGMA user_version = 5");
  ASSERT_EQ(std::rename(theirs.c_str(), db.c_str()), 0);

  // The copy fails on its first writes beyond 8 KiB; the store writes nothing meanwhile.
  auto state = check_with_little_room();
  ASSERT_FALSE(state && state->state == FileState::Replaced) << "the copy was written after all";

  // The file at the path is what was put there, for whoever opens it next.
  EXPECT_EQ(after_a_crash("PRAGMA user_version"), (Rows{{"77"}}));
  EXPECT_EQ(after_a_crash("SELECT y FROM theirs"), (Rows{{"kept as it is"}}));

  // Once the copy can be written, everything the store held is kept.
  const FileCheck again = check();
  ASSERT_EQ(again.state, FileState::Replaced);
  EXPECT_EQ(test::query(again.copy, "SELECT count(*), min(x), max(x) FROM t"), kAtFirst);
  EXPECT_EQ(after_a_crash("PRAGMA user_version"), (Rows{{"77"}}));
}

// The database moved to another name in its directory and the path made a link to it, as an
// operator moving the file elsewhere would: SQLite resolves the link, so the next program to
// open the path pairs the moved file with a log beside its new name, not with the log the
// store writes under the old one. A crash must not lose what that log holds.
TEST_F(DbFile, ThePathMadeALinkToTheMovedFileLosesNothingInACrash) {
  ASSERT_EQ(std::rename(db.c_str(), dir.file("moved.db").c_str()), 0);
  ASSERT_EQ(::symlink("moved.db", db.c_str()), 0);
  run(*pool, "INSERT INTO t VALUES (102, x'00')");

  const FileCheck state = check();
  if (state.state == FileState::Replaced) {
    // Refused: then the copy holds everything.
    EXPECT_EQ(test::query(state.copy, "SELECT count(*), min(x), max(x) FROM t"), kWith102);
  } else {
    EXPECT_EQ(after_a_crash(), kWith102) << "state " << static_cast<int>(state.state);
    // What is written from now on, too.
    run(*pool, "INSERT INTO t VALUES (103, x'00')");
    (void)check();
    EXPECT_EQ(after_a_crash("SELECT max(x) FROM t"), (Rows{{"103"}}));
  }
}

// `mv state.db state.db.bak`, as an operator making a backup would: the watch puts a copy back
// at the path and the store goes on there. The moved file is the store's own, and all it lacks
// is what the store's log held, which the watch removes from beside the path; left so, the
// "backup" is whatever the last checkpoint wrote (for a young database, not even its tables).
TEST_F(DbFile, ADatabaseMovedToAnotherNameIsLeftWhole) {
  const std::string moved = dir.file("state.db.bak");
  ASSERT_EQ(std::rename(db.c_str(), moved.c_str()), 0);
  run(*pool, "INSERT INTO t VALUES (102, x'00')");

  ASSERT_EQ(check().state, FileState::Restored);
  EXPECT_EQ(after_a_crash(), kWith102);
  close();
  const std::string sql = "SELECT count(*), min(x), max(x) FROM t";
  EXPECT_EQ(after_a_crash(sql, moved), kWith102);
  EXPECT_EQ(after_a_crash("PRAGMA integrity_check", moved), (Rows{{"ok"}}));
}

// `truncate -s 0 state.db-wal` under the store: the log keeps its name and identity, and what it
// held is gone. What the database file held before stays good, unless the store writes the
// log's vanished frames (zeros, as the index still lists them) into it, as a checkpoint does:
// the store must not make the database at the path worse than the truncation left it.
TEST_F(DbFile, ATruncatedLogIsNotWrittenIntoTheDatabase) {
  ASSERT_EQ(::truncate((db + "-wal").c_str(), 0), 0);
  // The store writes on (to another page than those rows 10, 100 and 101 were written to): its
  // frames go after the vanished ones, and the cut-off part of the log reads as zeros.
  run(*pool, "UPDATE t SET pad = x'02' WHERE x = 20");
  (void)watch->check();
  close();
  EXPECT_EQ(after_a_crash("PRAGMA integrity_check"), (Rows{{"ok"}}));
  // Rows 10 to 40 were in the file before the log was cut.
  EXPECT_EQ(after_a_crash("SELECT count(*) FROM t WHERE x BETWEEN 10 AND 40"), (Rows{{"31"}}));
}

// ---- the database file changed in place ----

// Writes `bytes` over the file at `path` in place (the same inode), from `offset` on; with
// `cut`, the file ends after them.
void overwrite(const std::string& path, const std::string& bytes, off_t offset = 0, bool cut = false) {
  fs::UniqueFd f(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(f.valid()) << path;
  ASSERT_EQ(::pwrite(f.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  if (cut) {
    ASSERT_EQ(::ftruncate(f.get(), offset + static_cast<off_t>(bytes.size())), 0);
  }
}

// `: > state.db`, `truncate -s`, `cp backup.db state.db` (the same inode) and the like: nothing
// can undo them, but the store must not go on as if nothing happened. It stops writing at once,
// says what it saw, and writes nothing of its log into the changed file. The log stays beside it,
// unless the file's header is another database's now: the log belongs to the file as it was, and
// whatever opens the file next would play it over the other database, so it is set aside.
TEST_F(DbFile, ADatabaseChangedInPlaceStopsTheStoreWithoutWritingItsLogIntoIt) {
  struct Case {
    std::string name;
    // Changes the file; `earlier` is its content as it was before the last rows were written
    // into it.
    std::function<void(const std::string& db, const std::string& earlier)> change;
    std::string seen;  // part of what the store says it saw
    bool log_set_aside = false;
  };
  const Case cases[] = {
      {"emptied (: > state.db)", [](const std::string& db, const std::string&) { ASSERT_EQ(::truncate(db.c_str(), 0), 0); },
       "its first bytes are no longer a database's header"},
      {"cut to its first two pages", [](const std::string& db, const std::string&) { ASSERT_EQ(::truncate(db.c_str(), 8192), 0); },
       "fewer than the"},
      {"a copy taken before the last checkpoint copied over it",
       [](const std::string& db, const std::string& earlier) { overwrite(db, earlier, 0, true); },
       "while nothing was written into it", true},
      {"a copy taken before the last checkpoint written over its start",
       [](const std::string& db, const std::string& earlier) { overwrite(db, earlier, 0, false); },
       "its header changed while nothing was written into it", true},
      {"a page of rows overwritten with zeros",
       [](const std::string& db, const std::string&) {
         // The first leaf of table t, which holds row 10 and which nothing since wrote into the log.
         const Rows leaf = test::query(db, "SELECT min(pageno) FROM dbstat WHERE name = 't' AND pagetype = 'leaf'");
         ASSERT_EQ(leaf.size(), 1u);
         overwrite(db, std::string(4096, '\0'), (std::stoll(leaf[0][0]) - 1) * 4096);
       },
       "quick check finds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The file as it is now, then more rows written into it by a checkpoint, which the watch notes.
    const std::string earlier = test::read_file(db);
    run(*pool, "INSERT INTO t SELECT 200 + x, randomblob(3000) FROM t WHERE x < 30");
    write_log_in();
    (void)check();
    ASSERT_TRUE(watch->quiet());
    run(*pool, "INSERT INTO t VALUES (300, x'00')");  // in the log only
    const std::string log_before = test::read_file(db + "-wal");

    c.change(db, earlier);
    const std::string changed = test::read_file(db);
    EXPECT_FALSE(watch->quiet());
    const FileCheck state = check();
    EXPECT_EQ(state.state, FileState::Changed);
    EXPECT_EQ(state.path, db);
    EXPECT_NE(state.seen.find(c.seen), std::string::npos) << state.seen;
    // The store writes nothing more, and says why.
    auto refused = pool->acquire();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(db), std::string::npos) << refused.error().message;
    EXPECT_EQ(check().state, FileState::Changed);
    // Closed, it writes nothing into the changed file, and its log is kept as it was.
    close();
    EXPECT_EQ(test::read_file(db), changed);
    if (c.log_set_aside) {
      EXPECT_FALSE(test::file_exists(db + "-wal"));
      EXPECT_FALSE(test::file_exists(db + "-shm"));
      EXPECT_EQ(state.copy.rfind(db + "-wal.", 0), 0u) << state.copy;
      EXPECT_EQ(test::read_file(state.copy), log_before);
      EXPECT_FALSE(test::file_exists(dir.file(".state.db.held-wal")));
    } else {
      EXPECT_EQ(test::read_file(db + "-wal"), log_before);
    }
  }
}

// A guest that finds another database's bytes copied over the file stops as well, but the files
// are the owner's: the log stays at its name.
TEST_F(DbFile, AGuestThatFindsTheDatabaseChangedInPlaceLeavesTheLogWhereItIs) {
  fresh({}, false);
  const std::string earlier = test::read_file(db);
  run(*pool, "INSERT INTO t SELECT 200 + x, randomblob(3000) FROM t WHERE x < 30");
  write_log_in();
  (void)check();
  run(*pool, "INSERT INTO t VALUES (300, x'00')");
  const std::string log_before = test::read_file(db + "-wal");
  overwrite(db, earlier, 0, false);
  const FileCheck state = check();
  EXPECT_EQ(state.state, FileState::Changed);
  EXPECT_EQ(state.copy, "");
  close();
  EXPECT_EQ(test::read_file(db + "-wal"), log_before);
}

// Written in place with its size and header as they were: a backup copied back after rows were
// changed in place (as an acknowledgement does) and written in by a checkpoint, or the file only
// touched. Only a checkpoint writes the file; what else wrote it cannot be told from its bytes
// alone, and the store stops.
TEST_F(DbFile, ADatabaseWrittenInPlaceWithItsSizeAndHeaderAsTheyWereStopsTheStore) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db, const std::string& backup)> act;
  };
  const Case cases[] = {
      {"a backup copied back onto the same file",
       [](const std::string& db, const std::string& backup) { overwrite(db, backup, 0, true); }},
      {"touched",
       [](const std::string& db, const std::string&) {
         const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), now, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    write_log_in();
    (void)check();
    const std::string backup = test::read_file(db);
    run(*pool, "UPDATE t SET pad = x'07' WHERE x BETWEEN 20 AND 30");
    write_log_in();
    (void)check();
    ASSERT_TRUE(watch->quiet());
    const std::string now = test::read_file(db);
    ASSERT_EQ(now.size(), backup.size());
    ASSERT_EQ(now.substr(0, 100), backup.substr(0, 100));
    c.act(db, backup);
    const FileCheck state = check();
    EXPECT_EQ(state.state, FileState::Changed);
    EXPECT_NE(state.seen.find("it was written while nothing was written into it"), std::string::npos) << state.seen;
    EXPECT_FALSE(pool->acquire());
  }
}

// Another program's checkpoint writes into the file before it records that it did: while it
// holds the log index's checkpoint lock, a change of the file is looked at again at the next look
// rather than taken for a change in place; once it has gone without writing, it is one.
TEST_F(DbFile, AChangeWhileAnotherProcessMayBeCheckpointingIsLookedAtAgain) {
  const std::string index = db + "-shm";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::open(index.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(kIndexCheckpointLockByte);
    lock.l_len = 1;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
    (void)!::write(ready[1], "1", 1);
    char c = 0;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), now, 0), 0);
  EXPECT_EQ(check().state, FileState::InPlace);
  EXPECT_FALSE(watch->quiet());  // looked at again
  (void)!::write(release[1], "1", 1);
  ::waitpid(other, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(check().state, FileState::Changed);
}

// An operator's writes with truncating checkpoints, and a VACUUM: each checkpoint writes into the
// file and says so; nothing changed it in place, and the store goes on.
// The store's own writes before the session (which its checkpoint then writes in) or after it
// (which start the log over, so that the session's checkpoint no longer shows in the log's
// index) change nothing of that.
TEST_F(DbFile, AnOperatorsWritesAndTruncatingCheckpointsAreNoChangeInPlace) {
  with_database(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(check().state, FileState::InPlace);
  ASSERT_TRUE(watch->quiet());
  int next = 600;
  for (const bool store_writes : {false, true}) {
    for (const char* sql : {"INSERT INTO t SELECT x + 500, x'00' FROM t WHERE x <= 20; PRAGMA wal_checkpoint(TRUNCATE)",
                            "DELETE FROM t WHERE x >= 500; VACUUM; PRAGMA wal_checkpoint(TRUNCATE)",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      SCOPED_TRACE(std::string(sql) + (store_writes ? ", the store writing before and after" : ""));
      if (store_writes) run(*pool, "INSERT INTO t VALUES (" + std::to_string(next++) + ", x'00')");
      with_database(db, sql);
      if (store_writes)
        for (int i = 0; i < 2; ++i) run(*pool, "INSERT INTO t VALUES (" + std::to_string(next++) + ", x'00')");
      const FileCheck state = check();
      EXPECT_EQ(state.state, FileState::InPlace) << state.seen;
    }
  }
  run(*pool, "INSERT INTO t VALUES (700, x'00')");
  EXPECT_EQ(through_pool("SELECT max(x) FROM t"), (Rows{{"700"}}));
}

// The store's own writes after a change in place explain nothing: they start the log over (its
// last checkpoint wrote all of it in) and are counted as the store's.
TEST_F(DbFile, TheStoresOwnWritesAfterAChangeInPlaceDoNotHideIt) {
  run(*pool, "UPDATE t SET pad = x'07' WHERE x BETWEEN 20 AND 30");
  run(*pool, "PRAGMA wal_checkpoint(PASSIVE)");
  (void)check();
  ASSERT_TRUE(watch->quiet());
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), now, 0), 0);
  for (int i = 0; i < 3; ++i) run(*pool, "UPDATE t SET pad = x'08' WHERE x = " + std::to_string(20 + i));
  const FileCheck state = check();
  EXPECT_EQ(state.state, FileState::Changed);
  EXPECT_NE(state.seen.find("it was written while nothing was written into it"), std::string::npos) << state.seen;
}

// A hidden name that cannot be made (a directory has it) leaves the store without it, and its
// log goes on being written into the database as it grows.
TEST_F(DbFile, AHiddenNameThatCannotBeMadeDoesNotHoldTheLogBack) {
  ASSERT_EQ(::unlink(dir.file(".state.db.held-wal").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file(".state.db.held-wal").c_str(), 0755), 0);
  (void)check();
  for (int i = 0; i < 6 * kAutoCheckpointPages; ++i)
    run(*pool, "UPDATE t SET pad = randomblob(3000) WHERE x = " + std::to_string(10 + i % 30));
  (void)check();
  EXPECT_TRUE(watch->quiet());
  EXPECT_LT(stdfs::file_size(db + "-wal"), 2u * kAutoCheckpointPages * 4120);
  EXPECT_TRUE(stdfs::is_directory(dir.file(".state.db.held-wal")));
}

// Between two looks the log goes on being written into the database: what one of the store's
// own checkpoints wrote into the file is no reason to hold back the next. Nor does the quick look
// take the log SQLite starts over after one for a log cut short: it is not cut back below the
// size a checkpoint's worth of pages gave it.
TEST_F(DbFile, TheStoresOwnCheckpointsFollowOneAnotherBetweenLooks) {
  (void)check();
  int not_quiet = 0;
  for (int i = 0; i < 6 * kAutoCheckpointPages; ++i) {
    run(*pool, "UPDATE t SET pad = randomblob(3000) WHERE x = " + std::to_string(10 + i % 30));
    if (!watch->quiet()) ++not_quiet;
  }
  EXPECT_EQ(not_quiet, 0);
  EXPECT_LT(stdfs::file_size(db + "-wal"), 2u * kAutoCheckpointPages * 4120);
  EXPECT_EQ(check().state, FileState::InPlace);
}

// A call that finds the database damaged or not a database at all stops the store as a change
// seen by a look does.
TEST_F(DbFile, ACallThatFindsTheDatabaseDamagedStopsTheStore) {
  // Another program's rows, written into the file; the store's connection has read none of them.
  with_database(db, "CREATE TABLE theirs (y); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 40) INSERT INTO theirs SELECT randomblob(4000) FROM n; PRAGMA wal_checkpoint(TRUNCATE)");
  (void)check();  // the other program's checkpoint, noted
  const auto size = stdfs::file_size(db);
  ASSERT_EQ(::truncate(db.c_str(), static_cast<off_t>(size - 40 * 4096)), 0);
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->conn().exec("SELECT count(*) FROM sqlite_master; SELECT sum(length(y)) FROM theirs"));
  }
  const FileCheck state = check();
  EXPECT_EQ(state.state, FileState::Changed);
  EXPECT_NE(state.seen.find("SQLite reported: "), std::string::npos) << state.seen;
  EXPECT_FALSE(pool->acquire());
}

// `truncate -s 8272 state.db-wal`: the log's header and first two frames stay, the rest goes,
// and the store writes on past the cut, which leaves a hole that reads as zeros below the end
// its index lists. Neither a look nor the log's own checkpoint may write it into the database.
TEST_F(DbFile, ALogCutPartWayAndWrittenOnIsALogCutShort) {
  write_log_in();
  for (int i = 0; i < 8; ++i) run(*pool, "UPDATE t SET pad = randomblob(3000) WHERE x = " + std::to_string(10 + i));
  (void)check();
  ASSERT_TRUE(watch->quiet());
  ASSERT_EQ(::truncate((db + "-wal").c_str(), 8272), 0);
  run(*pool, "UPDATE t SET pad = x'02' WHERE x = 20");
  EXPECT_FALSE(watch->quiet());
  // Enough writes for the log's own checkpoint to come due: it is not made.
  for (int i = 0; i < 2 * kAutoCheckpointPages; ++i)
    run(*pool, "UPDATE t SET pad = randomblob(3000) WHERE x = " + std::to_string(21 + i % 10));
  EXPECT_EQ(after_a_crash("PRAGMA integrity_check", db), (Rows{{"ok"}})) << "the database, read with its log";

  const FileCheck state = check();
  EXPECT_EQ(state.state, FileState::LogCutShort);
  EXPECT_EQ(state.path, db + "-wal");
  close();
  // The database file alone is as the last checkpoint left it.
  EXPECT_EQ(rows_of_copy(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(rows_of_copy(db, "SELECT count(*) FROM t"), (Rows{{"33"}}));
}

// ---- the pool's renewals and the watch ----

// The log removed (and its hidden name with it), and the connection past its idle time or its
// lifetime before the watch looked: the pool must not close or renew it (the fresh connection
// would be opened first, the old one would not be the last, and what only its log held would go).
TEST_F(DbFile, AConnectionPastItsTimeIsNotRenewedBeforeTheWatchHasMendedItsFiles) {
  test::TestClock clock;
  PoolOptions options;
  options.idle_timeout = std::chrono::minutes(10);
  options.max_lifetime = std::chrono::minutes(30);
  options.clock = &clock;
  for (const char* removed : {"-wal", "-shm"}) {
    SCOPED_TRACE(removed);
    fresh(options);
    remove_files(db, {removed});
    drop_held(dir.path());
    run(*pool, "INSERT INTO t VALUES (102, x'00')");
    clock.advance(std::chrono::minutes(10));
    (void)pool->reap();
    EXPECT_TRUE(pool->is_open());
    clock.advance(std::chrono::minutes(30));
    run(*pool, "INSERT INTO t VALUES (103, x'00')");
    EXPECT_EQ(pool->opened_count(), 1u);

    const FileCheck state = check();
    EXPECT_EQ(state.state, FileState::LogRenewed);
    EXPECT_EQ(after_a_crash(), (Rows{{"35", "10", "103"}}));
    // Mended, the connection is renewed as usual when its time comes.
    EXPECT_EQ(pool->opened_count(), 2u);
    clock.advance(std::chrono::minutes(31));
    run(*pool, "INSERT INTO t VALUES (104, x'00')");
    EXPECT_EQ(pool->opened_count(), 3u);
    EXPECT_EQ(check().state, FileState::InPlace);
  }
}

// Another program's log renamed onto the store's log, and the copy the store keeps cannot be
// written yet (a full disk; here a file size limit): the store refuses, and its connection, the
// only way left to what it held, is neither closed by the pool's clean-up nor replaced by one
// opened on the path, which would play the other log into the database at the path.
TEST_F(DbFile, ARefusedStoreNeverOpensTheDatabaseAgainWhileItsCopyIsStillToBeKept) {
  test::TestClock clock;
  PoolOptions options;
  options.idle_timeout = std::chrono::minutes(10);
  options.clock = &clock;
  fresh(options);
  // Everything of the store's in the database file, its pages beyond the limit below.
  run(*pool, "INSERT INTO t SELECT 200 + x, randomblob(3000) FROM t");
  write_log_in();
  (void)check();
  const TempDir other;
  foreign_database(other.file("o.db"), true);
  const std::string theirs = test::read_file(other.file("o.db-wal"));
  ASSERT_EQ(std::rename(other.file("o.db-wal").c_str(), (db + "-wal").c_str()), 0);
  const std::string ours = test::read_file(db);

  auto first = check_with_little_room();
  ASSERT_FALSE(first && first->state == FileState::Replaced) << "the copy was written after all";

  clock.advance(std::chrono::minutes(10));
  (void)pool->reap();
  EXPECT_TRUE(pool->is_open());
  EXPECT_EQ(pool->opened_count(), 1u);
  const FileCheck kept = check();
  ASSERT_EQ(kept.state, FileState::Replaced);
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_EQ(rows_of_copy(kept.copy, "SELECT count(*) FROM t"), (Rows{{"66"}}));
  close();
  // Neither the database at the path nor the other program's log was written or removed.
  EXPECT_EQ(test::read_file(db), ours);
  EXPECT_EQ(test::read_file(db + "-wal"), theirs);
}

}  // namespace
}  // namespace fw::outbox
