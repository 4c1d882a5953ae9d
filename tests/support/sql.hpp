// Reading a test database directly, without the outbox store; holding its write lock.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace fw::test {

// The rows of `sql` run on the SQLite database at `db_path` (opened read-only), every column as
// text and NULL as "NULL". Failures to open or prepare are reported as test failures.
std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql);

// A write transaction of the test's own on the database at `db_path` (BEGIN IMMEDIATE, after
// waiting up to 10 s for a writer that has the lock): from its start to commit() or its end (a
// rollback) no other connection writes to the database, so what the test does meanwhile comes
// before any write of a running daemon. A daemon's write waits for the lock in the meantime
// (the outbox's own busy wait gives up after 5 s), without writing anything. Failures are
// reported as test failures.
class WriteLock {
 public:
  explicit WriteLock(const std::string& db_path);
  // Rolls back what was not committed.
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // True once the lock is held.
  bool held() const { return held_; }
  // Runs `sql` in the transaction; true when it ran.
  bool exec(const std::string& sql);
  // The first column of the first row of `sql` in the transaction: "NULL" for NULL, "(no row)"
  // when there is none, and "(cannot ...: reason)" on failure.
  std::string value(const std::string& sql);
  // Commits; true when it did. The lock is given back either way.
  bool commit();

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace fw::test
