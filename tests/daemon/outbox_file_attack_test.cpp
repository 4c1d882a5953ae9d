// The daemon's watch over the outbox database's files while an operator's sqlite3 shell keeps
// the database open and the log was removed under both (its hidden name too): the store's log
// cannot be started anew then, and what is written goes into the removed log until the watch
// writes it into the database. That must happen about every second, however long the shell stays
// open, also past the pool's idle time and lifetime, which must not renew the connection then.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/outbox_file.hpp"
#include "outbox/db_copies.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/sql.hpp"

namespace fw::daemon {
namespace {

namespace asio = boost::asio;

outbox::NewRun a_run() {
  outbox::NewRun r;
  r.id = Uuid::new_v7();
  r.host_uuid = Uuid::new_v4();
  r.created_at = 1;
  return r;
}

// An operator's sqlite3 shell on the database, idle after one query, as long as it lives.
class OperatorShell {
 public:
  explicit OperatorShell(const std::string& db) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // with the shell it starts, stopped as one
      ::execlp("sqlite3", "sqlite3", db.c_str(), "SELECT count(*) FROM ferrowick_runs;", ".shell sleep 600",
               nullptr);
      ::_exit(127);
    }
  }
  ~OperatorShell() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OperatorShell(const OperatorShell&) = delete;
  OperatorShell& operator=(const OperatorShell&) = delete;

 private:
  pid_t pid_ = -1;
};

// Whether the run is in the database as a crash now would leave it: the database file and the
// log at their names, read in a directory of their own.
bool durable(const std::string& db, const Uuid& run) {
  const test::TempDir elsewhere;
  for (const char* suffix : {"", "-wal"})
    if (test::file_exists(db + suffix))
      std::filesystem::copy_file(db + suffix, elsewhere.file(std::string("x.db") + suffix));
  return test::query(elsewhere.file("x.db"), "SELECT count(*) FROM ferrowick_runs WHERE id = '" + run.to_string() +
                                                 "'") == std::vector<std::vector<std::string>>{{"1"}};
}

TEST(OutboxFileAttack, WhileAnOperatorsShellKeepsTheDatabaseOpenTheRemovedLogIsWrittenIntoItEverySecond) {
  test::TempDir dir;
  const std::string db = dir.file("state.db");
  test::TestClock clock;
  outbox::SqliteRepoOptions options;
  options.clock = &clock;
  auto opened = outbox::SqliteOutboxRepo::open(db, options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto repo = *opened;
  ASSERT_TRUE(repo->insert_run(a_run()));

  auto index = outbox::identity_of(db + "-shm");
  ASSERT_TRUE(index && *index);
  OperatorShell shell(db);
  ASSERT_TRUE(test::eventually([&] { return outbox::locked_by_another_process(**index); }));
  ASSERT_EQ(::unlink((db + "-wal").c_str()), 0);
  ASSERT_EQ(::unlink(dir.file(".state.db.held-wal").c_str()), 0);

  ShutdownToken shutdown;
  const FatalStop fatal;
  asio::io_context io;
  std::atomic<bool> ended{false};
  asio::co_spawn(io, outbox_file_task(outbox::AsyncOutbox(repo), db, fatal, shutdown, clock),
                 [&](std::exception_ptr) { ended = true; });
  std::thread runner([&io] { io.run(); });
  // Moves the clock on by a second and waits until the watch sleeps again, its look (if one was
  // due) done.
  auto second = [&] {
    clock.advance(std::chrono::seconds(1));
    return test::eventually(
        [&] { return clock.sleepers() == 1 && clock.next_deadline() && *clock.next_deadline() > clock.steady(); });
  };
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));

  // The shell stays open for minutes, as a shell left open does.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(second()) << i;
  // A report stored now goes into the removed log...
  const outbox::NewRun late = a_run();
  ASSERT_TRUE(repo->insert_run(late));
  // ...and is in the database file within a couple of seconds, so that a crash loses nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(second());
  EXPECT_TRUE(durable(db, late.id)) << "stored 3 s ago and still only in the removed log";

  // Past the pool's idle time and its lifetime, a minute at a time (a look each), with reports
  // stored between: the connection stays, and each report reaches the database file.
  for (int minute = 0; minute < 35; ++minute) {
    clock.advance(std::chrono::minutes(1));
    (void)repo->pool().reap();
    const outbox::NewRun run = a_run();
    ASSERT_TRUE(repo->insert_run(run));
    ASSERT_TRUE(second());
    EXPECT_TRUE(durable(db, run.id)) << "minute " << minute;
  }
  EXPECT_EQ(repo->pool().opened_count(), 1u);

  shutdown.cancel();
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fatal.error());
}

}  // namespace
}  // namespace fw::daemon
