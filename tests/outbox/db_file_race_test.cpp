// The watch's look at the log while another store on the same database (a run of the service's
// own beside the daemon, or an operator's checkpoint) writes: whatever that store does to the log
// between two of the watch's reads, a log it started over or cut back as SQLite does is never
// taken for one cut short under the store.
//
// The test stands between two of the watch's reads of the log's name by taking the place of
// lstat in this test program; the hook is inert until armed.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "outbox/db_file.hpp"
#include "outbox/pool.hpp"
#include "support/files.hpp"

namespace {

// Armed: the hook runs `g_between` once, at the lstat of `g_log` that follows the
// `g_after`-th lstat of `g_journal` (the watch's closer look reads the log's size after it looks
// for a rollback journal; its quick look gives up before that on a database file written since
// the last look).
std::string g_log, g_journal;
int g_after = 0;
int g_journals_seen = 0;
bool g_armed = false;
std::function<void()> g_between;

}  // namespace

extern "C" int lstat(const char* path, struct stat* buf) {
  using Fn = int (*)(const char*, struct stat*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "lstat"));
  if (g_armed) {
    if (path == g_journal) {
      ++g_journals_seen;
    } else if (path == g_log && g_journals_seen == g_after) {
      g_armed = false;
      g_between();
    }
  }
  return real(path, buf);
}

namespace fw::outbox {
namespace {

using test::TempDir;

void run(Pool& pool, const std::string& sql) {
  auto l = pool.acquire();
  ASSERT_TRUE(l) << l.error().message;
  auto r = l->conn().exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

uint64_t size_of(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return static_cast<uint64_t>(st.st_size);
}

class DbFileRace : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("state.db");
    auto p = Pool::open(ConnectionSettings{db_});
    ASSERT_TRUE(p) << p.error().message;
    pool_ = std::move(*p);
    run(*pool_, "CREATE TABLE t (x)");
    // A large write: the log grows to about 1.2 MB, and the checkpoint after it writes all of it
    // into the database.
    run(*pool_, "INSERT INTO t VALUES (randomblob(1200000))");
    watch_.emplace(*pool_);
    auto first = watch_->check();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->state, FileState::InPlace);
    // The next write starts the log over, cut back to 512 KiB; the one after it makes it grow
    // to about 800 KB again, all of it checkpointed. The database file was written since the
    // last look, so the next look is a closer one, with the index listing 800 KB of the log.
    run(*pool_, "INSERT INTO t VALUES (1)");
    run(*pool_, "INSERT INTO t VALUES (randomblob(800000))");
    ASSERT_GT(size_of(db_ + "-wal"), 409600u);
    g_log = db_ + "-wal";
    g_journal = db_ + "-journal";
  }
  void TearDown() override {
    g_armed = false;
    // The pool calls the watch as its connection closes.
    pool_.reset();
    watch_.reset();
  }
  void arm(std::function<void()> between) {
    g_between = std::move(between);
    g_journals_seen = 0;
    g_after = 1;
    g_armed = true;
  }

  TempDir dir_;
  std::string db_;
  std::unique_ptr<Pool> pool_;
  std::optional<DbFileWatch> watch_;
};

TEST_F(DbFileRace, AnotherStoreStartingTheLogOverDuringTheLookIsNotALogCutShort) {
  // The service's own store in another process (run --once beside the daemon) opens the database
  // with the same settings and writes once: its write starts the log over and cuts it back to
  // 400 KiB, as SQLite does. The store's connection lives in this process here; to SQLite and to
  // the files it is another connection all the same.
  auto other = Pool::open(ConnectionSettings{db_});
  ASSERT_TRUE(other) << other.error().message;
  bool wrote = false;
  arm([&] {
    auto l = (*other)->acquire();
    wrote = l && l->conn().exec("INSERT INTO t VALUES (2)").has_value();
  });
  auto r = watch_->check();
  ASSERT_TRUE(wrote) << "the closer look was not reached";
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->state, FileState::InPlace) << r->path;
  // And the store goes on.
  auto l = pool_->acquire();
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->conn().exec("INSERT INTO t VALUES (3)"));
}

TEST_F(DbFileRace, AnOperatorsTruncatingCheckpointDuringTheLookIsNotALogCutShort) {
  // sqlite3 state.db "PRAGMA wal_checkpoint(TRUNCATE)", the usual way to give a log's room back.
  bool checkpointed = false;
  arm([&] {
    sqlite3* h = nullptr;
    if (sqlite3_open(db_.c_str(), &h) == SQLITE_OK)
      checkpointed = sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
  });
  auto r = watch_->check();
  ASSERT_TRUE(checkpointed) << "the closer look was not reached";
  ASSERT_EQ(size_of(db_ + "-wal"), 0u);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->state, FileState::InPlace) << r->path;
  auto l = pool_->acquire();
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->conn().exec("INSERT INTO t VALUES (3)"));
}

}  // namespace
}  // namespace fw::outbox
