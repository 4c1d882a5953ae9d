#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "outbox/pool.hpp"
#include "outbox/support/outbox_fixture.hpp"
#include "support/clock.hpp"

namespace fw::outbox {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

using test::eventually;

std::unique_ptr<Pool> open_pool(const TempDir& dir, PoolOptions opts = {}) {
  auto p = Pool::open(ConnectionSettings{dir.file("p.db")}, opts);
  EXPECT_TRUE(p) << p.error().message;
  return std::move(*p);
}

TEST(Pool, OpensItsConnectionEagerly) {
  TempDir dir;
  auto pool = open_pool(dir);
  EXPECT_TRUE(pool->is_open());
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_TRUE(test::file_exists(dir.file("p.db")));
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
  TempDir dir;
  auto pool = open_pool(dir);
  std::optional<Lease> held(*pool->acquire());

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued.
    ASSERT_TRUE(eventually([&] { return pool->waiting() == static_cast<size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool->opened_count(), 1u);
}

TEST(Pool, WaitIsBoundedWithTheTimeoutText) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.acquire_timeout = 50ms;
  opts.clock = &clock;
  auto pool = open_pool(dir, opts);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::optional<DbResult<Lease>> waited;
  std::jthread waiter([&] { waited.emplace(pool->acquire()); });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  // The wait is on the pool's clock: it ends when that clock says so, however long it took.
  clock.advance(50ms);
  waiter.join();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST(Pool, TimedOutWaiterDoesNotBlockThoseBehindIt) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.acquire_timeout = 60s;
  opts.clock = &clock;
  auto pool = open_pool(dir, opts);
  // The threads are joined last: should an assertion end the test early, the lease is given
  // back first and both of them are served.
  std::optional<DbResult<Lease>> impatient;
  std::atomic<bool> served{false};
  std::jthread first, behind;
  std::optional<Lease> held(*pool->acquire());

  // The first waiter gives up once the clock has moved 50 ms; the one queued behind it waits the
  // pool's full minute.
  first = std::jthread([&] { impatient.emplace(pool->acquire(50ms)); });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  behind = std::jthread([&] {
    auto l = pool->acquire();
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    served = l.has_value();
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));

  clock.advance(50ms);
  first.join();
  ASSERT_TRUE(impatient);
  ASSERT_FALSE(*impatient);
  EXPECT_EQ(impatient->error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(pool->waiting(), 1u);  // its place in the queue is gone
  EXPECT_FALSE(served);

  held.reset();
  behind.join();
  EXPECT_TRUE(served);
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST(Pool, IdleConnectionIsClosedAndReopenedOnDemand) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.idle_timeout = 10min;
  opts.clock = &clock;
  auto pool = open_pool(dir, opts);
  clock.advance(10min - 1s);
  EXPECT_EQ(pool->reap(), std::optional<std::chrono::nanoseconds>(1s));
  EXPECT_TRUE(pool->is_open());
  clock.advance(1s);
  EXPECT_FALSE(pool->reap());
  EXPECT_FALSE(pool->is_open());
  EXPECT_FALSE(pool->reap());  // nothing left to close
  auto l = pool->acquire();
  ASSERT_TRUE(l);
  EXPECT_TRUE(pool->is_open());
  EXPECT_EQ(pool->opened_count(), 2u);
  // Foreign keys are switched on again on the new connection.
  auto st = l->conn().prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 1);
}

TEST(Pool, TheCleanUpLeavesAFreshConnectionAndNamesWhenToLookAgain) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.idle_timeout = std::chrono::hours(1);
  opts.max_lifetime = std::chrono::hours(2);
  opts.clock = &clock;
  auto pool = open_pool(dir, opts);
  EXPECT_EQ(pool->reap(), std::optional<std::chrono::nanoseconds>(std::chrono::hours(1)));
  // Used now and then, it is looked at again when its lifetime ends.
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::minutes(30));
    ASSERT_TRUE(pool->acquire());
  }
  EXPECT_EQ(pool->reap(), std::optional<std::chrono::nanoseconds>(std::chrono::minutes(30)));
  EXPECT_TRUE(pool->is_open());
  // In use, it is not looked at: it is handed back first.
  auto l = pool->acquire();
  ASSERT_TRUE(l);
  EXPECT_FALSE(pool->reap());
}

TEST(Pool, ConnectionIsRetiredAfterItsLifetimeEvenWhenBusyOften) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.max_lifetime = 30min;
  opts.clock = &clock;
  auto pool = open_pool(dir, opts);
  // Kept in use every minute: the idle time-out never passes, the lifetime does.
  for (int minute = 1; minute < 30; ++minute) {
    clock.advance(1min);
    ASSERT_TRUE(pool->acquire());
  }
  EXPECT_EQ(pool->opened_count(), 1u);
  clock.advance(1min);
  ASSERT_TRUE(pool->acquire());
  EXPECT_EQ(pool->opened_count(), 2u);
}

// A keeper whose answers the test sets, and which counts what it is told.
struct Keeper final : PoolKeeper {
  std::atomic<bool> close_ok{true}, open_ok{true}, checkpoint_ok{true};
  std::atomic<int> opens{0}, closes{0}, checkpoints_asked{0};
  std::optional<DbError> damage;
  void opened(Connection&) override { ++opens; }
  void closing(Connection&) override { ++closes; }
  bool may_close(Connection&) override { return close_ok; }
  bool may_open() override { return open_ok; }
  void damaged(Connection&, const DbError& e) override { damage = e; }
  void committed(Connection& c, int pages) override {
    if (pages < kAutoCheckpointPages) return;
    ++checkpoints_asked;
    if (checkpoint_ok) c.checkpoint_passive();
  }
};

TEST(PoolKeeper, NoConnectionIsClosedRenewedOrOpenedWithoutTheKeepersWord) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.idle_timeout = 10min;
  opts.max_lifetime = 30min;
  opts.clock = &clock;
  Keeper keeper;  // outlives the pool, which tells it of its last close
  auto pool = open_pool(dir, opts);
  pool->set_keeper(&keeper);
  EXPECT_EQ(keeper.opens, 1);  // told of the connection it has

  keeper.close_ok = false;
  // Idle past its time: kept, and looked at again an idle time later rather than at once.
  clock.advance(10min);
  EXPECT_EQ(pool->reap(), std::optional<std::chrono::nanoseconds>(10min));
  EXPECT_TRUE(pool->is_open());
  // Past its lifetime: served on, not renewed.
  clock.advance(30min);
  ASSERT_TRUE(pool->acquire());
  EXPECT_EQ(pool->opened_count(), 1u);
  EXPECT_EQ(keeper.closes, 0);

  // With the keeper's word it is renewed: the fresh one is told of first, the old one's close
  // after it.
  keeper.close_ok = true;
  ASSERT_TRUE(pool->acquire());
  EXPECT_EQ(pool->opened_count(), 2u);
  EXPECT_EQ(keeper.opens, 2);
  EXPECT_EQ(keeper.closes, 1);

  // Closed when idle; not opened again while the keeper says no.
  clock.advance(10min);
  EXPECT_FALSE(pool->reap());
  EXPECT_FALSE(pool->is_open());
  keeper.open_ok = false;
  EXPECT_FALSE(pool->acquire());
  EXPECT_FALSE(pool->is_open());
  keeper.open_ok = true;
  EXPECT_TRUE(pool->acquire());
  EXPECT_EQ(keeper.opens, 3);
}

TEST(PoolKeeper, ARefusedPoolOpensNothingOnThePath) {
  TempDir dir;
  test::TestClock clock;
  PoolOptions opts;
  opts.idle_timeout = 10min;
  opts.clock = &clock;
  Keeper keeper;  // outlives the pool, which tells it of its last close
  auto pool = open_pool(dir, opts);
  pool->set_keeper(&keeper);
  clock.advance(10min);
  (void)pool->reap();
  ASSERT_FALSE(pool->is_open());
  pool->refuse(DbError{"stopped", 0});
  // Not even the one caller a refused pool still serves gets a fresh connection.
  EXPECT_FALSE(pool->acquire_even_refused());
  EXPECT_FALSE(pool->is_open());
  EXPECT_EQ(keeper.opens, 1);
}

TEST(PoolKeeper, AConnectionThatFindsItsDatabaseDamagedIsReportedWhenGivenBack) {
  TempDir dir;
  Keeper keeper;  // outlives the pool, which tells it of its last close
  auto pool = open_pool(dir);
  pool->set_keeper(&keeper);
  // Another program's rows, written into the file; the pool's connection has read none of them.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("p.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 40) INSERT INTO t SELECT randomblob(4000) FROM n; PRAGMA wal_checkpoint(TRUNCATE)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // The file cut to its first pages under the connection: the next read finds it damaged.
  ASSERT_EQ(::truncate(dir.file("p.db").c_str(), 8192), 0);
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    auto read = l->conn().exec("SELECT count(*) FROM sqlite_master; SELECT sum(length(x)) FROM t");
    EXPECT_FALSE(read);
    EXPECT_FALSE(keeper.damage);  // told when the connection comes back
  }
  ASSERT_TRUE(keeper.damage);
  EXPECT_NE(keeper.damage->message.find("malformed"), std::string::npos) << keeper.damage->message;
}

TEST(PoolKeeper, TheLogIsWrittenIntoTheDatabaseOnlyWhenTheKeeperLetsIt) {
  TempDir dir;
  Keeper keeper;  // outlives the pool, which tells it of its last close
  auto pool = open_pool(dir);
  pool->set_keeper(&keeper);
  keeper.checkpoint_ok = false;
  auto l = pool->acquire();
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->conn().exec("CREATE TABLE t (x BLOB)"));
  const std::string wal = dir.file("p.db-wal");
  // Well past the pages at which the log is written into the database.
  for (int i = 0; i < 3 * kAutoCheckpointPages; ++i)
    ASSERT_TRUE(l->conn().exec("INSERT INTO t VALUES (randomblob(4000))"));
  EXPECT_GT(keeper.checkpoints_asked, 0);
  const auto unwritten = std::filesystem::file_size(wal);
  EXPECT_GT(unwritten, 3u * kAutoCheckpointPages * 4096);
  // Let through, the next commit writes it in, and the log starts over from its beginning.
  keeper.checkpoint_ok = true;
  ASSERT_TRUE(l->conn().exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(l->conn().exec("INSERT INTO t VALUES (2)"));
  auto st = l->conn().prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(st && *st->step());
  EXPECT_LE(st->column_int64(1), 2);  // frames in the log: only what came after the checkpoint
}

TEST(Pool, LeftoverTransactionIsRolledBackWhenTheConnectionComesBack) {
  TempDir dir;
  auto pool = open_pool(dir);
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l->conn().exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE(l->conn().exec("BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto l = pool->acquire();
  EXPECT_FALSE(l->conn().in_transaction());
  auto st = l->conn().prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 0);
}

TEST(Tx, HoldsTheConnectionUntilCommitAndRollsBackWhenDropped) {
  TempDir dir;
  PoolOptions opts;
  opts.acquire_timeout = 30s;
  auto pool = open_pool(dir, opts);
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l->conn().exec("CREATE TABLE t (x INTEGER)"));
  }
  std::atomic<bool> got{false};
  std::thread other;
  {
    auto tx = Tx::begin(*pool, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec("INSERT INTO t VALUES (1)"));
    other = std::thread([&] {
      auto l = pool->acquire();
      got = true;
      auto st = l->conn().prepare("SELECT COUNT(*) FROM t");
      ASSERT_TRUE(st && *st->step());
      EXPECT_EQ(st->column_int64(0), 1);  // sees the committed row, never a half state
    });
    ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
    EXPECT_FALSE(got);
    ASSERT_TRUE(tx->commit());
  }  // the transaction gives the connection back here
  other.join();
  EXPECT_TRUE(got);
  {
    auto tx = Tx::begin(*pool);
    ASSERT_TRUE((*tx)->exec("INSERT INTO t VALUES (2)"));
  }  // dropped without commit
  auto l = pool->acquire();
  auto st = l->conn().prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 1);
}

TEST(Tx, ATransactionSqliteHasEndedByItselfIsNotRolledBackAgain) {
  TempDir dir;
  auto pool = open_pool(dir);
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l->conn().exec("CREATE TABLE t (x INTEGER)"));
  }
  // SQLite ends a transaction by itself when a statement in it fails on a full disk; here it
  // is ended from inside. Neither dropping the Tx nor rolling it back then fails a ROLLBACK
  // (which SQLite would report as an error: "cannot rollback - no transaction is active").
  sqlite3* db = nullptr;
  {
    auto tx = Tx::begin(*pool, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    db = (*tx)->handle();
    ASSERT_TRUE((*tx)->exec("INSERT INTO t VALUES (1); ROLLBACK"));
  }
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_OK) << sqlite3_errmsg(db);
  {
    auto tx = Tx::begin(*pool, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec("INSERT INTO t VALUES (2); ROLLBACK"));
    auto r = tx->rollback();
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_OK) << sqlite3_errmsg(db);
  // A transaction still open is rolled back as before.
  {
    auto tx = Tx::begin(*pool, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->exec("INSERT INTO t VALUES (3)"));
  }
  auto l = pool->acquire();
  auto st = l->conn().prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 0);
}

}  // namespace
}  // namespace fw::outbox
