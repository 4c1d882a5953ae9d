/*
 * Opens SQLite connections of its own for tests: query() reads through a short-lived read-only
 * connection, while WriteLock keeps one read-write connection in an immediate transaction until
 * commit() or destruction. Errors become gtest failures rather than exceptions, and calls go on
 * where they can.
 */
#include "support/sql.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace fw::test {

std::vector<std::vector<std::string>> query(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::vector<std::string>> rows;
  // A failed prepare leaves st null, so the loop is skipped and an empty result is returned.
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      auto* t = sqlite3_column_text(st, i);
      // A null pointer marks SQL NULL; every other value comes back as SQLite's text conversion.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

WriteLock::WriteLock(const std::string& db_path) {
  if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "opening " << db_path << ": " << sqlite3_errmsg(db_);
    return;
  }
  // Makes BEGIN IMMEDIATE wait up to 10 s for another writer before failing as busy.
  sqlite3_busy_timeout(db_, 10000);
  // IMMEDIATE takes the write lock at once instead of at the first write.
  held_ = exec("BEGIN IMMEDIATE");
}

WriteLock::~WriteLock() {
  if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

bool WriteLock::exec(const std::string& sql) {
  char* e = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &e);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (e ? e : sqlite3_errmsg(db_));
  sqlite3_free(e);
  return rc == SQLITE_OK;
}

std::string WriteLock::value(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return "(cannot prepare: " + std::string(sqlite3_errmsg(db_)) + ")";
  std::string out = "(no row)";
  // Only the first row is read; any later rows are ignored.
  if (const int rc = sqlite3_step(st); rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "NULL";
  } else if (rc != SQLITE_DONE) {
    out = "(cannot step: " + std::string(sqlite3_errmsg(db_)) + ")";
  }
  sqlite3_finalize(st);
  return out;
}

bool WriteLock::commit() {
  if (!held_) return false;
  const bool ok = exec("COMMIT");
  // A commit that failed leaves the transaction open; the destructor rolls it back.
  held_ = !ok && !sqlite3_get_autocommit(db_);
  return ok;
}

}  // namespace fw::test
