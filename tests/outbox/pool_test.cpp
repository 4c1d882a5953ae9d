#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "outbox/pool.hpp"
#include "outbox/support/outbox_fixture.hpp"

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
  PoolOptions opts;
  opts.acquire_timeout = 50ms;
  auto pool = open_pool(dir, opts);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::thread waiter([&] {
    auto l = pool->acquire();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, "pool timed out while waiting for an open connection");
  });
  waiter.join();
  EXPECT_EQ(pool->waiting(), 0u);
}

TEST(Pool, TimedOutWaiterDoesNotBlockThoseBehindIt) {
  TempDir dir;
  PoolOptions opts;
  opts.acquire_timeout = 60s;
  auto pool = open_pool(dir, opts);
  std::optional<Lease> held(*pool->acquire());

  // The first waiter gives up soon; the one queued behind it waits the pool's full time.
  std::optional<DbResult<Lease>> impatient;
  std::thread first([&] { impatient.emplace(pool->acquire(50ms)); });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  std::atomic<bool> served{false};
  std::thread behind([&] {
    auto l = pool->acquire();
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    served = l.has_value();
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));

  first.join();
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
  PoolOptions opts;
  opts.idle_timeout = 20ms;
  auto pool = open_pool(dir, opts);
  ASSERT_TRUE(eventually([&] {
    (void)pool->reap();
    return !pool->is_open();
  }));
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
  PoolOptions opts;
  opts.idle_timeout = std::chrono::hours(1);
  opts.max_lifetime = std::chrono::hours(2);
  auto pool = open_pool(dir, opts);
  const auto before = std::chrono::steady_clock::now();
  const auto next = pool->reap();
  ASSERT_TRUE(next);
  EXPECT_GT(*next, before);
  EXPECT_LE(*next, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(pool->is_open());
  // In use, it is not looked at: it is handed back first.
  auto l = pool->acquire();
  ASSERT_TRUE(l);
  EXPECT_FALSE(pool->reap());
}

TEST(Pool, ConnectionIsRetiredAfterItsLifetimeEvenWhenBusyOften) {
  TempDir dir;
  PoolOptions opts;
  opts.max_lifetime = 30ms;
  auto pool = open_pool(dir, opts);
  // Keep using it: the idle time-out never passes, the lifetime does.
  ASSERT_TRUE(eventually([&] {
    auto l = pool->acquire();
    return l && pool->opened_count() >= 2;
  }));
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
