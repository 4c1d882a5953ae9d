// The daemon's look after the outbox database's file at the start of a vacuum pass: what it
// logs, and how it stops the daemon when another file has taken the path.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/support/log_capture.hpp"
#include "daemon/outbox_file.hpp"
#include "daemon/support/daemon_support.hpp"
#include "outbox/sqlite_repo.hpp"
#include "support/files.hpp"
#include "support/sql.hpp"

namespace fw::daemon {
namespace {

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
  bool check() { return test::run_coro(keep_outbox_file(outbox::AsyncOutbox(repo), db, fatal)); }
  // The one event with this message: an error of the vacuum's that names the database.
  std::optional<nlohmann::json> error_event(const test::LogCapture& log, const std::string& message) const {
    auto e = log.one(message);
    if (e) {
      EXPECT_EQ((*e)["level"], "ERROR") << message;
      EXPECT_EQ((*e)["target"], "ferrowick.vacuum") << message;
      EXPECT_EQ((*e)["fields"]["path"], db) << message;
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
  EXPECT_TRUE(check());
  EXPECT_TRUE(error_event(log, "outbox database was removed; restored it from the open connection"));
  EXPECT_EQ(test::query(db, "SELECT count(*) FROM ferrowick_runs"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_FALSE(fatal.error());
  EXPECT_FALSE(wake.is_cancelled());
  // The next pass finds it in place, and says nothing.
  const size_t said = log.events().size();
  EXPECT_TRUE(check());
  EXPECT_EQ(log.events().size(), said);
}

TEST_F(OutboxFile, AnotherFileAtThePathStopsTheDaemon) {
  test::LogCapture log;
  remove_db();
  test::write_file(db, "someone else's\n");
  EXPECT_FALSE(check());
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

  // The store serves nothing more; a further look fails and says so.
  EXPECT_TRUE(check());
  const auto failed = error_event(log, "outbox database check failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["fields"]["error"],
            "database error: the database at " + db + " was replaced by another file");
  EXPECT_FALSE(repo->usage());
}

}  // namespace
}  // namespace fw::daemon
