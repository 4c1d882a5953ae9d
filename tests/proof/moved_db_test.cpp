// `ferrowick run` whose state.db is removed while it runs: by its next vacuum pass the daemon
// puts the database back from the connection it still has open, with every report stored
// before and after the removal, and goes on delivering; a restart finds everything. When
// another file has taken the path, the daemon leaves it alone and stops with status 1.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/uuid.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "proof/support/events.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;

constexpr int kVacuumSecs = 10;
const char* const kRestored = "outbox database was removed; restored it from the open connection";
const char* const kTaken = "outbox database path names another file; stopping";

double wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool is_phase(const json& e, const std::string& phase) {
  return e.value("target", "") == "ferrowick.phase" && e["fields"].value("phase", "") == phase;
}

// The runs whose archives were built, in order, with the time of the event.
std::vector<std::pair<std::string, double>> built_runs(const DaemonProcess& d) {
  std::vector<std::pair<std::string, double>> out;
  for (const json& e : d.events())
    if (is_phase(e, "build_end")) out.emplace_back(e["fields"].value("run_id", ""), event_time(e));
  return out;
}

void remove_database(const std::string& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::unlink((db + suffix).c_str()), 0) << db << suffix;
}

// Another program's files take the database's place: `put` makes them under the database's name in
// a directory beside it, the service's log and index are removed and theirs moved in, and their
// database file replaces the service's in one rename, so that the service never sees the path
// free (it would put its own database back). Returns their files with their digests.
std::map<std::string, std::string> take_path(const std::string& dir, const std::function<void(const std::string&)>& put) {
  const std::string staged = dir + "/staged";
  EXPECT_EQ(::mkdir(staged.c_str(), 0700), 0);
  put(staged + "/state.db");
  const auto theirs = database_files(staged);
  for (const char* log : {"state.db-wal", "state.db-shm"}) {
    const std::string path = dir + "/" + log;
    if (theirs.count(log)) EXPECT_EQ(::rename((staged + "/" + log).c_str(), path.c_str()), 0) << log;
    else EXPECT_TRUE(::unlink(path.c_str()) == 0 || errno == ENOENT) << log;
  }
  EXPECT_EQ(::rename((staged + "/state.db").c_str(), (dir + "/state.db").c_str()), 0);
  EXPECT_EQ(::rmdir(staged.c_str()), 0);
  return theirs;
}

class MovedDb : public ::testing::Test {
 protected:
  std::string value(const std::string& sql) const { return setup_.value(sql); }
  bool known(const std::string& run_id) const {
    return value("SELECT count(*) FROM ferrowick_runs WHERE id = '" + run_id + "'") == "1";
  }
  bool sent(const std::string& run_id) const {
    const std::string at = value("SELECT sent_at FROM ferrowick_runs WHERE id = '" + run_id + "'");
    return at != "NULL" && at.find_first_not_of("0123456789") == std::string::npos;
  }

  ServiceSetup setup_;
};

TEST_F(MovedDb, ARemovedDatabaseIsPutBackWithEveryReportAndDeliveryGoesOn) {
  const std::string cfg = setup_.config("kind = \"loopback\"\nidle_poll = \"100ms\"\n", 0, "",
                                        "vacuum_interval = \"" + std::to_string(kVacuumSecs) + "s\"\n");
  // A report at every tick.
  const std::string base = read_file(cfg);
  write_file(cfg, base + "[scheduler]\nreport_period = \"2s\"\n");
  const std::string db = setup_.db();
  std::set<std::string> all_runs;
  {
    DaemonProcess d(setup_.run(cfg));
    // Reports are collected, stored and delivered.
    ASSERT_TRUE(eventually([&] { return built_runs(d).size() >= 2 && sent(built_runs(d)[1].first); },
                           std::chrono::milliseconds(50)))
        << d.stderr_text();

    // A vacuum pass sweeps an old orphan archive: once it is gone, a pass has just ended and the
    // next one is an interval away.
    const std::string marker = setup_.dir() + "/spool/.tmp/" + Uuid::new_v4().to_string() + ".tar.gz";
    write_file(marker, "x");
    const timespec old[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), old, 0), 0);
    ASSERT_TRUE(eventually([&] { return !file_exists(marker); }, std::chrono::milliseconds(20))) << d.stderr_text();
    const double removed_at = wall_now();
    remove_database(db);

    const auto restored = d.wait_for(kRestored);
    ASSERT_TRUE(restored) << d.stderr_text();
    EXPECT_EQ(restored->value("level", ""), "ERROR");
    EXPECT_EQ(restored->value("target", ""), "ferrowick.vacuum");
    EXPECT_EQ((*restored)["fields"].value("path", ""), db);
    const double restored_at = event_time(*restored);
    // At the first pass after the removal, due an interval after the one that swept the marker;
    // the pass after it would come another interval later.
    EXPECT_LT(restored_at - removed_at, 2.0 * kVacuumSecs);

    // Reports were stored into the removed file in the meantime, and delivered from it.
    std::vector<std::string> meanwhile;
    for (const auto& [run, at] : built_runs(d))
      if (at > removed_at && at < restored_at) meanwhile.push_back(run);
    ASSERT_FALSE(meanwhile.empty()) << d.stderr_text();

    // The database is back with all of them, those from before the removal too.
    ASSERT_TRUE(file_exists(db));
    EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
    for (const auto& [run, at] : built_runs(d)) {
      if (at >= restored_at) continue;
      EXPECT_TRUE(eventually([&] { return known(run); })) << run;
      EXPECT_TRUE(eventually([&] { return sent(run); })) << run;
    }

    // Collection and delivery go on, into the file at the path.
    std::string after;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& [run, at] : built_runs(d))
            if (at > restored_at && sent(run)) after = run;
          return !after.empty();
        },
        std::chrono::milliseconds(50)))
        << d.stderr_text();

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    for (const json& e : d.events()) {
      const std::string message = e["fields"].value("message", "");
      if (e.value("level", "") == "ERROR" && message != kRestored) ADD_FAILURE() << e.dump();
      // SQLite's own word on the removal is the only warning.
      if (e.value("level", "") == "WARN" && e.value("target", "") != "sqlite") ADD_FAILURE() << e.dump();
    }
    const auto messages = d.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kRestored), 1);
    for (const auto& [run, at] : built_runs(d)) all_runs.insert(run);
  }

  // A restart knows every report, delivers what was left, and the vacuum finds no archive
  // that no message names. It collects no more reports.
  write_file(cfg, base + "[scheduler]\nreport_period = \"1h\"\n");
  DaemonProcess again(setup_.run(cfg));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  EXPECT_EQ(value("SELECT count(*) FROM ferrowick_runs"), std::to_string(all_runs.size()));
  for (const std::string& run : all_runs) {
    EXPECT_TRUE(known(run)) << run;
    EXPECT_TRUE(eventually([&] { return sent(run); }, std::chrono::milliseconds(50))) << run;
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& name : list_dir(setup_.dir() + "/spool"))
          if (name.find(".tar.gz") != std::string::npos) return false;
        return true;
      },
      std::chrono::milliseconds(50)))
      << list_dir(setup_.dir() + "/spool").size();
  EXPECT_EQ(value("SELECT count(*) FROM outbox_messages"), "0");
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

TEST_F(MovedDb, AnotherFileAtThePathIsLeftAloneAndTheDaemonStopsWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> put;
  };
  const Case cases[] = {
      {"a text file", [](const std::string& p) { write_file(p, "someone else's notes\n"); }},
      {"another database, its log not folded in",
       [](const std::string& p) {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(p.c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1)",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         sqlite3_close(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup setup;
    const std::string cfg = setup.config("kind = \"disabled\"\n", 0, "", "vacuum_interval = \"1s\"\n");
    const std::string db = setup.db();
    DaemonProcess d(setup.run(cfg, 3600));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    ASSERT_EQ(db, setup.dir() + "/state.db");
    const auto theirs = take_path(setup.dir(), c.put);

    EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
    const auto taken = d.wait_for(kTaken);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->value("level", ""), "ERROR");
    EXPECT_EQ(taken->value("target", ""), "ferrowick.vacuum");
    EXPECT_EQ((*taken)["fields"].value("path", ""), db);
    // What the daemon had stored is kept beside the path, and the last word names it.
    const std::string kept = (*taken)["fields"].value("copy", "");
    EXPECT_EQ(last_line(d.stderr_text()), "ferrowick: outbox database at " + db +
                                              ": the path names another file than the open database; what it held "
                                              "is kept in " + kept);
    EXPECT_EQ(db_value(kept, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_value(kept, "SELECT count(*) FROM sqlite_master WHERE name IN ('ferrowick_runs', 'outbox_messages')"), "2");
    // Stopped in the usual order.
    const auto messages = d.messages();
    const auto at = std::find(messages.begin(), messages.end(), kTaken);
    EXPECT_NE(std::find(at, messages.end(), "stopping"), messages.end());
    auto files = database_files(setup.dir());
    EXPECT_EQ(files.erase(kept.substr(kept.rfind('/') + 1)), 1u);
    EXPECT_EQ(files, theirs);
  }
}

}  // namespace
}  // namespace fw::test
