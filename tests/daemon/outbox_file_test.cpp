// The daemon's look after the outbox database's files: what it logs, how it stops the daemon
// when another file has taken a name, and how long it waits between looks.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "collect/support/fakes.hpp"
#include "collect/support/log_capture.hpp"
#include "daemon/outbox_file.hpp"
#include "daemon/support/daemon_support.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/sql.hpp"

namespace fw::daemon {
namespace {

namespace asio = boost::asio;

class OutboxFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = outbox::SqliteOutboxRepo::open(db);
    ASSERT_TRUE(r) << r.error().to_string();
    repo = *r;
    ASSERT_TRUE(repo->insert_run(run()));
  }
  static outbox::NewRun run() {
    outbox::NewRun r;
    r.id = Uuid::new_v7();
    r.host_uuid = Uuid::new_v4();
    r.created_at = 1;
    return r;
  }
  void remove_db() {
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::unlink((db + suffix).c_str()), 0) << suffix;
  }
  FileLook check() { return test::run_coro(keep_outbox_file(outbox::AsyncOutbox(repo), db, fatal)); }
  // The one event with this message: an error of the vacuum's that names the database.
  std::optional<nlohmann::json> error_event(const test::LogCapture& log, const std::string& message,
                                            const std::string& suffix = "") const {
    auto e = log.one(message);
    if (e) {
      EXPECT_EQ((*e)["level"], "ERROR") << message;
      EXPECT_EQ((*e)["target"], "ferrowick.outbox.file") << message;
      EXPECT_EQ((*e)["fields"]["path"], db + suffix) << message;
    }
    return e;
  }

  test::TempDir dir;
  const std::string db = dir.file("state.db");
  std::shared_ptr<outbox::SqliteOutboxRepo> repo;
  ShutdownToken wake;
  FatalStop fatal{wake};
};

TEST_F(OutboxFile, ARemovedFileIsPutBackAndSaidSo) {
  test::LogCapture log;
  remove_db();
  ASSERT_TRUE(repo->insert_run(run()));
  EXPECT_EQ(check(), FileLook::Fine);
  const auto put = error_event(log, "outbox database was removed; put it back from its hidden name");
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["fields"]["from"], dir.file(".state.db.held"));
  EXPECT_EQ(test::query(db, "SELECT count(*) FROM ferrowick_runs"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_FALSE(fatal.error());
  EXPECT_FALSE(wake.is_cancelled());
  // The next look finds it in place, and says nothing.
  const size_t said = log.events().size();
  EXPECT_EQ(check(), FileLook::Fine);
  EXPECT_EQ(log.events().size(), said);
}

TEST_F(OutboxFile, WhatTheLookMendedIsSaid) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> act;
    bool held;  // the hidden names left in place
    std::string message;
    std::string suffix;  // of the name the event gives
  };
  auto empty_at_path = [](const std::string& p) {
    ASSERT_EQ(::unlink(p.c_str()), 0);
    test::write_file(p, "");
  };
  auto remove = [](const std::string& suffix) {
    return [suffix](const std::string& p) { ASSERT_EQ(::unlink((p + suffix).c_str()), 0); };
  };
  const Case cases[] = {
      {"an empty file in the database's place", empty_at_path, true,
       "outbox database was replaced by an empty file; put it back from its hidden name", ""},
      {"the database removed, without its hidden name", remove(""), false,
       "outbox database was removed; restored it from the open connection", ""},
      {"an empty file in the database's place, without its hidden name", empty_at_path, false,
       "outbox database was replaced by an empty file; restored it from the open connection", ""},
      {"the log removed", remove("-wal"), true, "outbox database log was removed; put it back", "-wal"},
      {"the index removed", remove("-shm"), true, "outbox database log was removed; put it back", "-shm"},
      {"the log removed, without its hidden name", remove("-wal"), false,
       "outbox database log was removed; wrote it into the database and started anew", "-wal"},
      {"the index removed, without its hidden name", remove("-shm"), false,
       "outbox database log was removed; wrote it into the database and started anew", "-shm"},
  };
  int stored = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    c.act(db);
    if (!c.held)
      for (const char* held : {".state.db.held", ".state.db.held-wal", ".state.db.held-shm"})
        ::unlink(dir.file(held).c_str());
    ASSERT_TRUE(repo->insert_run(run()));
    ++stored;
    EXPECT_EQ(check(), FileLook::Fine);
    EXPECT_TRUE(error_event(log, c.message, c.suffix));
    EXPECT_FALSE(fatal.error());
    EXPECT_EQ(test::query(db, "SELECT count(*) FROM ferrowick_runs"),
              (std::vector<std::vector<std::string>>{{std::to_string(stored)}}));
  }
}

TEST_F(OutboxFile, AnotherFileAtThePathStopsTheDaemon) {
  test::LogCapture log;
  remove_db();
  test::write_file(db, "someone else's\n");
  EXPECT_EQ(check(), FileLook::Stopping);
  const auto taken = error_event(log, "outbox database path names another file; stopping");
  ASSERT_TRUE(taken);
  // Everything stored is kept in a copy beside the path, which the event and the error name.
  const std::string kept = (*taken)["fields"]["copy"];
  EXPECT_EQ(test::query(kept, "SELECT count(*) FROM ferrowick_runs"), (std::vector<std::vector<std::string>>{{"1"}}));
  ASSERT_TRUE(fatal.error());
  EXPECT_EQ(fatal.error()->to_string(), "outbox database at " + db +
                                            ": the path names another file than the open database; what it held is "
                                            "kept in " + kept);
  EXPECT_TRUE(wake.is_cancelled());
  EXPECT_EQ(test::read_file(db), "someone else's\n");
  // The store serves nothing more.
  EXPECT_FALSE(repo->usage());
  EXPECT_EQ(check(), FileLook::Stopping);
}

TEST_F(OutboxFile, AnotherFileInTheLogsPlaceStopsTheDaemonNamingIt) {
  test::LogCapture log;
  ASSERT_EQ(::unlink((db + "-wal").c_str()), 0);
  test::write_file(db + "-wal", "someone else's\n");
  EXPECT_EQ(check(), FileLook::Stopping);
  const auto taken = error_event(log, "outbox database path names another file; stopping", "-wal");
  ASSERT_TRUE(taken);
  const std::string kept = (*taken)["fields"]["copy"];
  ASSERT_TRUE(fatal.error());
  EXPECT_EQ(fatal.error()->to_string(), "outbox database at " + db + ": " + db +
                                            "-wal names another file than the open database's own; what it held is "
                                            "kept in " + kept);
  EXPECT_EQ(test::read_file(db + "-wal"), "someone else's\n");
}

TEST_F(OutboxFile, ALogCutShortStopsTheDaemonWithoutWritingIt) {
  test::LogCapture log;
  // What the database file holds before the cut: the run stored at the start, written into it.
  {
    auto l = repo->pool().acquire();
    ASSERT_TRUE(l);
    auto written = l->conn().checkpoint_truncate();
    ASSERT_TRUE(written && *written);
  }
  // A second run goes into the log only, and the log is cut.
  ASSERT_TRUE(repo->insert_run(run()));
  ASSERT_EQ(::truncate((db + "-wal").c_str(), 0), 0);
  // Written on after the cut: its frames go after the vanished ones, which read as zeros.
  (void)repo->insert_run(run());
  EXPECT_EQ(check(), FileLook::Stopping);
  EXPECT_TRUE(error_event(log, "outbox database log was cut short; stopping without writing it into the database",
                          "-wal"));
  ASSERT_TRUE(fatal.error());
  EXPECT_EQ(fatal.error()->to_string(), "outbox database at " + db + ": its log " + db +
                                            "-wal was cut short under the service; the database keeps what was last "
                                            "written into it");
  EXPECT_TRUE(wake.is_cancelled());
  EXPECT_FALSE(repo->usage());
  // Closed, the store writes nothing of the cut log into the database, which keeps what it held.
  repo.reset();
  EXPECT_EQ(test::query(db, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(test::query(db, "SELECT count(*) FROM ferrowick_runs"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(OutboxFileStart, ACopyTheOpeningTookIsReportedOnce) {
  test::TempDir dir;
  const std::string db = dir.file("state.db");
  {
    auto made = outbox::SqliteOutboxRepo::open(dir.file("made.db"));
    ASSERT_TRUE(made);
  }
  const std::string copy = dir.file(".state.db." + Uuid::new_v4().to_string() + ".restore");
  ASSERT_EQ(::rename(dir.file("made.db").c_str(), copy.c_str()), 0);
  auto repo = outbox::SqliteOutboxRepo::open(db);
  ASSERT_TRUE(repo) << repo.error().to_string();
  const FatalStop fatal;
  test::LogCapture log;
  EXPECT_EQ(test::run_coro(keep_outbox_file(outbox::AsyncOutbox(*repo), db, fatal)), FileLook::Fine);
  const auto taken = log.one("outbox database put back from a copy left beside it");
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["level"], "WARN");
  EXPECT_EQ((*taken)["fields"]["path"], db);
  EXPECT_EQ((*taken)["fields"]["copy"], copy);
  const size_t said = log.events().size();
  EXPECT_EQ(test::run_coro(keep_outbox_file(outbox::AsyncOutbox(*repo), db, fatal)), FileLook::Fine);
  EXPECT_EQ(log.events().size(), said);
}

TEST(OutboxFileWait, TheWatchLooksEverySecondAndBacksOffWhileItFails) {
  using std::chrono::seconds;
  struct Case {
    seconds wait;
    bool failed;
    seconds next;
  };
  const Case cases[] = {
      {seconds(1), false, seconds(1)},  {seconds(1), true, seconds(2)},   {seconds(2), true, seconds(4)},
      {seconds(8), true, seconds(16)}, {seconds(16), true, seconds(16)}, {seconds(16), false, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wait.count() << "s " << c.failed);
    EXPECT_EQ(next_look_wait(c.wait, c.failed, kOutboxFilePeriod), c.next);
  }
}

// The stop's wait for the watch's task: the task is busy with a look until `release`, and joined
// with a bound of 5 s on a test clock, on a thread of its own, which the test always ends.
class OutboxFileStop : public ::testing::Test {
 protected:
  void start() {
    asio::co_spawn(io, join(), asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  asio::awaitable<void> busy() { co_await release.wait(); }
  asio::awaitable<void> join() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const TaskHandle task = TaskHandle::spawn(ex, busy());
    joined = co_await join_outbox_file(task, store, std::chrono::seconds(5), clock);
  }
  void TearDown() override {
    release.cancel();
    if (runner.joinable()) runner.join();
  }

  test::TestClock clock;
  std::shared_ptr<test::FakeRepo> repo = std::make_shared<test::FakeRepo>();
  const outbox::AsyncOutbox store{repo};
  asio::io_context io;
  ShutdownToken release;
  std::optional<bool> joined;
  std::thread runner;
};

// A stop waits for the watch's task at most its bound, but for as long as a repair of the files
// (a copy of a removed database being written) goes on, and says so once.
TEST_F(OutboxFileStop, AStopWaitsForARepairInProgressAsLongAsItTakes) {
  test::LogCapture log;
  repo->mending = true;
  start();
  // Well past the bound while the repair goes on: still waiting, and said so once.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(clock.await_sleepers(1));
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(clock.await_sleepers(1));
  EXPECT_FALSE(joined);
  EXPECT_EQ(log.with_message("stopping waits for the outbox database's repair").size(), 1u);
  // The repair ends, and the task with it.
  repo->mending = false;
  release.cancel();
  runner.join();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
}

TEST_F(OutboxFileStop, WithoutARepairTheStopCutsTheWatchOffAtItsBound) {
  start();
  ASSERT_TRUE(clock.await_sleepers(1));
  clock.advance(std::chrono::seconds(5));
  runner.join();
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
}

}  // namespace
}  // namespace fw::daemon
