// The statements the store runs on its connection while a log is open: their text and how much
// work each run of one did, for tests of what the store's statements read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "outbox/sqlite_repo.hpp"

namespace fw::outbox::testing {

struct StatementRun {
  std::string sql;      // as prepared, with its parameters unbound
  int64_t vm_steps = 0;  // virtual machine steps of this run
  int64_t sorts = 0;     // sorts this run made (a temporary B-tree for ORDER BY or the like)
};

// Records every statement run on the store's connection from its making to its end. The
// statements may run on any thread; read the log once they have ended.
class StatementLog {
 public:
  explicit StatementLog(SqliteOutboxRepo& repo);
  ~StatementLog();
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  std::vector<StatementRun> runs();
  // Stops recording (also done on destruction).
  void stop();

 private:
  static int on_event(unsigned, void* ctx, void* stmt, void*);

  SqliteOutboxRepo& repo_;
  bool on_ = false;
  std::mutex mu_;
  std::vector<StatementRun> runs_;
};

// The detail rows of EXPLAIN QUERY PLAN for `sql` on the store's database, in order ("SEARCH
// outbox_messages USING INDEX ...").
std::vector<std::string> query_plan(SqliteOutboxRepo& repo, const std::string& sql);

}  // namespace fw::outbox::testing
