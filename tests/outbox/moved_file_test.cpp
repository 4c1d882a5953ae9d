// The database file removed or replaced under an open pool: the pool notices, never closes the
// only connection left to what the file held, never creates an empty file in its place, puts a
// removed file back from the connection, and leaves a file that took the path alone.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha.hpp"
#include "outbox/pool.hpp"
#include "outbox/sqlite_repo.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/files.hpp"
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

// The database at `path` written and closed by another program; `keep_wal` leaves its log
// beside it, not folded in.
void foreign_database(const std::string& path, bool keep_wal) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE other (y); INSERT INTO other VALUES ('theirs')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  if (keep_wal) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(db);
}

// Name and digest of every file in `dir`.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out[e.path().filename()] = sha256_hex(test::read_file(e.path()));
  return out;
}

void remove_files(const std::string& db, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes) ASSERT_EQ(::unlink((db + s).c_str()), 0) << db + s;
}

const std::vector<std::string> kAllThree = {"", "-wal", "-shm"};

// A pool on {dir}/state.db holding table t: rows 1 to 40 of some 3 KiB each were folded into
// the file, rows 1 to 9 deleted again and folded in too, and rows 100 and 101 and a change to
// row 10 written to the log only. Paired with any other file than this one (a compacted copy,
// say), the log's pages land on that file's own and give other rows.
class MovedFile : public ::testing::Test {
 protected:
  void SetUp() override { pool = open_pool(); }

  std::unique_ptr<Pool> open_pool(PoolOptions options = {}) {
    auto p = Pool::open(ConnectionSettings{db}, options);
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return nullptr;
    run(**p, "CREATE TABLE t (x INTEGER PRIMARY KEY, pad BLOB)");
    run(**p,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO t SELECT i, randomblob(3000) FROM n");
    run(**p, "PRAGMA wal_checkpoint(TRUNCATE)");
    run(**p, "DELETE FROM t WHERE x < 10");
    run(**p, "PRAGMA wal_checkpoint(TRUNCATE)");
    run(**p, "INSERT INTO t VALUES (100, x'00'), (101, x'00')");
    run(**p, "UPDATE t SET pad = x'01' WHERE x = 10");
    return std::move(*p);
  }

  // Closes the pool, removes its files and opens it afresh.
  void fresh_pool(PoolOptions options = {}) {
    pool.reset();
    for (const auto& [name, sum] : snapshot(dir.path())) stdfs::remove(dir.file(name));
    pool = open_pool(options);
  }

  // What the file at the path holds, read by a connection of its own.
  Rows at_path(const std::string& sql = "SELECT count(*), min(x), max(x) FROM t") const {
    return test::query(db, sql);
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
};

TEST_F(MovedFile, TheConnectionTellsWhetherThePathStillNamesItsFile) {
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

TEST_F(MovedFile, InPlaceChangesNothing) {
  const auto before = snapshot(dir.path());
  auto state = pool->restore_if_moved();
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->state, FileState::InPlace);
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(MovedFile, ARemovedFileIsPutBackWithEverythingAndTheStoreGoesOnThere) {
  // Which of the files were removed: with the log still named beside the path, the copy must
  // not be paired with it.
  const std::vector<std::string> removals[] = {kAllThree, {""}, {"", "-wal"}, {"", "-shm"}};
  for (const auto& removed : removals) {
    SCOPED_TRACE(::testing::PrintToString(removed));
    fresh_pool();
    ASSERT_TRUE(pool);
    remove_files(db, removed);
    // Written after the removal: only the open connection has it.
    run(*pool, "INSERT INTO t VALUES (102, x'00')");

    auto state = pool->restore_if_moved();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->state, FileState::Restored);
    const Rows expected = {{"34", "10", "102"}};
    EXPECT_EQ(at_path(), expected);
    EXPECT_EQ(at_path("PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(through_pool(), expected);
    EXPECT_EQ(through_pool("PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(pool->opened_count(), 2u);

    // The pool is on the file at the path now, in WAL mode with foreign keys on.
    {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      EXPECT_FALSE(*l->conn().file_moved());
    }
    EXPECT_EQ(through_pool("PRAGMA journal_mode"), (Rows{{"wal"}}));
    EXPECT_EQ(through_pool("PRAGMA foreign_keys"), (Rows{{"1"}}));
    run(*pool, "INSERT INTO t VALUES (103, x'00')");
    EXPECT_EQ(at_path("SELECT max(x) FROM t"), (Rows{{"103"}}));
    auto again = pool->restore_if_moved();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, FileState::InPlace);

    // No copy is left behind, and closing the pool folds everything into the file.
    pool.reset();
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"state.db"});
    EXPECT_EQ(at_path(), (Rows{{"35", "10", "103"}}));
  }
}

TEST_F(MovedFile, AFileThatTookThePathIsLeftAloneAndTheStoreRefuses) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> put;
  };
  const Case cases[] = {
      {"a text file", [](const std::string& p) { test::write_file(p, "notes\n"); }},
      {"an empty file", [](const std::string& p) { test::write_file(p, ""); }},
      {"another database, its log not folded in", [](const std::string& p) { foreign_database(p, true); }},
      {"another database's log beside the free path",
       [](const std::string& p) {
         const TempDir other;
         foreign_database(other.file("o.db"), true);
         stdfs::copy_file(other.file("o.db-wal"), p + "-wal");
       }},
      {"a rollback journal beside the free path", [](const std::string& p) { test::write_file(p + "-journal", "j"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pool();
    ASSERT_TRUE(pool);
    remove_files(db, kAllThree);
    c.put(db);
    const auto before = snapshot(dir.path());

    auto state = pool->restore_if_moved();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->state, FileState::Replaced);
    auto refused = pool->acquire();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the database at " + db + " was replaced by another file");
    // What the open database held is kept beside the path, in a file of a name of its own.
    const std::string kept = state->kept_copy;
    ASSERT_EQ(kept.rfind(db + ".", 0), 0u) << kept;
    ASSERT_EQ(kept.substr(kept.size() - 5), ".kept");
    EXPECT_EQ(test::query(kept, "SELECT count(*), min(x), max(x) FROM t"), (Rows{{"33", "10", "101"}}));
    auto after = snapshot(dir.path());
    EXPECT_EQ(after.erase(kept.substr(kept.rfind('/') + 1)), 1u);
    EXPECT_EQ(after, before);
    // Closing the moved connection folds nothing into the other file and removes nothing.
    pool.reset();
    after = snapshot(dir.path());
    after.erase(kept.substr(kept.rfind('/') + 1));
    EXPECT_EQ(after, before);
  }
}

TEST_F(MovedFile, AConnectionWhoseFileMovedIsNeverClosed) {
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
    fresh_pool(c.options);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->acquire());  // opened again, as the options ask
    const uint64_t opened = pool->opened_count();
    remove_files(db, kAllThree);
    c.chance(*pool);
    EXPECT_TRUE(pool->is_open());
    EXPECT_EQ(pool->opened_count(), opened);
    EXPECT_FALSE(test::file_exists(db));
    // Still all there, and put back.
    auto state = pool->restore_if_moved();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->state, FileState::Restored);
    EXPECT_EQ(at_path(), (Rows{{"33", "10", "101"}}));
  }
}

TEST_F(MovedFile, AConnectionOpenedAgainNeverCreatesTheFile) {
  PoolOptions idle;
  idle.idle_timeout = std::chrono::milliseconds(0);
  fresh_pool(idle);
  ASSERT_TRUE(pool);
  (void)pool->reap();
  ASSERT_FALSE(pool->is_open());
  remove_files(db, {""});
  auto l = pool->acquire();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "unable to open database file");
  EXPECT_FALSE(test::file_exists(db));
}

// The store over the pool: reports stored before and after the removal are all there once the
// file is back, also for the next process.
TEST(MovedStore, ReportsStoredBeforeAndAfterTheRemovalAreKept) {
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

    auto state = (*repo)->restore_if_moved();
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

}  // namespace
}  // namespace fw::outbox
