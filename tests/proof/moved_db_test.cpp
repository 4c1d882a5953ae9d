// `ferrowick run` whose database files are handled as a careless operator would handle them:
//  - state.db removed with its log and index: the service puts them back from its hidden names
//    (or, with those removed too, a copy) within a few seconds, whatever its vacuum interval, and
//    once more at an orderly stop; a SIGKILL after that, or before it (the restart puts them
//    back), loses nothing;
//  - the log or its index removed alone: put back (or written into the database), and a SIGKILL
//    loses nothing;
//  - an operator's copy renamed onto the path: the service stops with status 1 and leaves that
//    file exactly as it was put there, for the next opener too; its own store is kept in a copy;
//  - the start after that stop refuses while the kept copy lies beside another database, and
//    takes the copy when the path holds nothing anyone could miss;
//  - state.db removed, and an operator's sqlite3 makes an empty file at the path: the service
//    puts its database back over it and runs on;
//  - an operator's sqlite3 on the files: truncating checkpoints and VACUUM on a running service's
//    database do not stop it; after a kill, a session that wrote the log in and changed the file
//    is not undone at the next start, and a database moved away is not written, and its log's
//    reports are not lost;
//  - another's file at a name the service keeps (a hard link at the lock's or at a hidden name,
//    a FIFO at the log's) is not written: the start refuses, or lets it be.
// Another file put at the path is left alone, and the daemon stops with status 1.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha.hpp"
#include "daemon/support/daemon_support.hpp"
#include "daemon/support/service_setup.hpp"
#include "proof/support/events.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

using json = nlohmann::json;

const char* const kPutBack = "outbox database was removed; put it back from its hidden name";
const char* const kPutBackOverEmpty = "outbox database was replaced by an empty file; put it back from its hidden name";
const char* const kRestored = "outbox database was removed; restored it from the open connection";
const char* const kRestoredOverEmpty =
    "outbox database was replaced by an empty file; restored it from the open connection";
const char* const kLogPutBack = "outbox database log was removed; put it back";
const char* const kLogRenewed = "outbox database log was removed; wrote it into the database and started anew";
// The store's hidden names for its files, beside state.db.
const std::vector<std::string> kHidden = {".state.db.held", ".state.db.held-wal", ".state.db.held-shm"};
const char* const kTaken = "outbox database path names another file; stopping";
const char* const kTakenAtStart = "outbox database put back from a copy left beside it";

// The watch looks every second. The vacuum passes once at the start and then once a minute (its
// default interval), so a repair within this bound of the removal is not the vacuum's doing.
constexpr std::chrono::seconds kRepairBound{20};

constexpr const char* kShortLeases =
    "lease_duration = \"2s\"\nlease_headroom = \"1s\"\nretry_base = \"1s\"\nretry_max_backoff = \"1s\"\n";

double wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool is_phase(const json& e, const std::string& phase) {
  return e.value("target", "") == "ferrowick.phase" && e["fields"].value("phase", "") == phase;
}

// The runs whose archives were built, in order.
std::vector<std::string> built_runs(const DaemonProcess& d) {
  std::vector<std::string> out;
  for (const json& e : d.events())
    if (is_phase(e, "build_end")) out.push_back(e["fields"].value("run_id", ""));
  return out;
}

// The first event with one of `messages`, once one is logged; polled until `bound` has passed.
std::optional<json> logged_within(const DaemonProcess& d, const std::vector<std::string>& messages,
                                  std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (const json& e : d.events())
      if (e.contains("fields") &&
          std::find(messages.begin(), messages.end(), e["fields"].value("message", "")) != messages.end())
        return e;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> errors_other_than(const DaemonProcess& d, const std::vector<std::string>& expected) {
  std::vector<std::string> out;
  for (const json& e : d.events()) {
    const std::string message = e.contains("fields") ? e["fields"].value("message", "") : "";
    if (e.value("level", "") == "ERROR" && std::find(expected.begin(), expected.end(), message) == expected.end())
      out.push_back(e.dump());
  }
  return out;
}

void remove_file(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << path; }

// Moves the modification and access times of every regular file below `dir` two hours back, past
// the orphan sweep's grace period.
void age_files(const std::string& dir) {
  const time_t then = std::time(nullptr) - 7200;
  for (const std::string& name : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      age_files(path);
    } else if (S_ISREG(st.st_mode)) {
      const timespec times[2] = {{then, 0}, {then, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
  }
}

ProcessResult sqlite3_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sqlite3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::string file_digest(const std::string& path) { return file_exists(path) ? sha256_hex(read_file(path)) : ""; }

constexpr const char* kRunIds = "SELECT group_concat(id, ' ') FROM ferrowick_runs";

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// The runs the database at `db` knows, read here. A reading connection that finds no log beside
// a database in write-ahead mode leaves one (empty) with its index: where that matters, the
// sqlite3 program reads instead (runs_by_sqlite3), which removes what it made.
std::set<std::string> runs_in(const std::string& db) {
  // "(cannot ...)" while it cannot be read, "NULL" while it knows none.
  const std::string ids = db_value(db, kRunIds);
  if (ids.empty() || ids.front() == '(' || ids == "NULL") return {};
  return words(ids);
}

std::set<std::string> runs_by_sqlite3(const std::string& db) {
  const ProcessResult r = sqlite3_cli({db, kRunIds});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  return words(r.out);
}

// The runs the database at `db` knows with its log, as a crash now would leave them: the two
// files copied to a directory of their own and read there.
std::set<std::string> runs_by_sqlite3_of_files(const std::string& db) {
  TempDir elsewhere;
  for (const char* suffix : {"", "-wal"})
    if (file_exists(db + suffix)) write_file(elsewhere.file(std::string("x.db") + suffix), read_file(db + suffix));
  return runs_by_sqlite3(elsewhere.file("x.db"));
}

// Whether the log's index beside `db` says the log holds frames not yet written into the
// database (its header's frame count against its checkpoint record's).
bool log_holds_unwritten_frames(const std::string& db) {
  if (!file_exists(db + "-shm")) return false;
  const std::string index = read_file(db + "-shm");
  if (index.size() < 136) return false;
  uint32_t frames = 0, backfilled = 0;
  std::memcpy(&frames, index.data() + 16, 4);
  std::memcpy(&backfilled, index.data() + 96, 4);
  return frames > backfilled;
}

// Stops the service at a moment its log holds frames not yet written into the database (its
// own checkpoints come every hundred pages or so); true once it is stopped so.
bool pause_with_unwritten_log(const DaemonProcess& d, const std::string& db) {
  return eventually(
      [&] {
        d.pause();
        if (log_holds_unwritten_frames(db)) return true;
        d.resume();
        return false;
      },
      std::chrono::milliseconds(50));
}

bool sent(const ServiceSetup& setup, const std::string& run_id) {
  const std::string at = setup.value("SELECT sent_at FROM ferrowick_runs WHERE id = '" + run_id + "'");
  return at != "NULL" && !at.empty() && at.find_first_not_of("0123456789") == std::string::npos;
}

class MovedDb : public ::testing::Test {
 protected:
  // The loopback sender, a report at every tick (2 s) and the vacuum at its default interval.
  // A send that a SIGKILL cut short is sent again a second later, not once its lease of half an
  // hour has run out.
  std::string reporting_config(ServiceSetup& setup, const std::string& sender = "kind = \"loopback\"\n") {
    const std::string cfg = setup.config(sender + "idle_poll = \"100ms\"\n", 0, "", kShortLeases);
    write_file(cfg, read_file(cfg) + "[scheduler]\nreport_period = \"2s\"\n");
    return cfg;
  }
  // The same without collection: a restart that only delivers what is stored.
  std::string delivering_config(ServiceSetup& setup) {
    const std::string cfg = setup.config("kind = \"loopback\"\nidle_poll = \"100ms\"\n", 0, "", kShortLeases);
    write_file(cfg, read_file(cfg) + "[scheduler]\nreport_period = \"1h\"\n");
    return cfg;
  }

  // Waits until the service has built at least `count` reports and delivered them.
  static void wait_delivering(const ServiceSetup& setup, const DaemonProcess& d, size_t count) {
    ASSERT_TRUE(eventually(
        [&] {
          const auto built = built_runs(d);
          return built.size() >= count && sent(setup, built[count - 1]);
        },
        std::chrono::milliseconds(50)))
        << d.stderr_text();
  }

  // Runs the service on `cfg` until the database at the path knows `count` reports, then kills it
  // (SIGKILL) while it is stopped; returns the runs its files held then, as a crash leaves them.
  static std::set<std::string> killed_with_reports(ServiceSetup& setup, const std::string& cfg, size_t count) {
    DaemonProcess d(setup.run(cfg));
    EXPECT_TRUE(d.wait_for("ready")) << d.stderr_text();
    EXPECT_TRUE(eventually([&] { return runs_in(setup.db()).size() >= count; })) << d.stderr_text();
    // Killed right after one of the store's own checkpoints, the log would hold nothing to play.
    EXPECT_TRUE(pause_with_unwritten_log(d, setup.db())) << d.stderr_text();
    std::set<std::string> stored = runs_by_sqlite3_of_files(setup.db());
    d.signal(SIGKILL);
    d.resume();
    EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
    return stored;
  }

  // Waits until the database at the path knows every report built so far, and returns them. Read
  // only while the service's files are in place: another opener's log would be taken for a file
  // put in the place of the service's own.
  static std::set<std::string> stored_so_far(const ServiceSetup& setup, const DaemonProcess& d) {
    std::set<std::string> built;
    const bool all = eventually(
        [&] {
          const auto runs = built_runs(d);
          built = std::set<std::string>(runs.begin(), runs.end());
          const auto known = runs_in(setup.db());
          return std::includes(known.begin(), known.end(), built.begin(), built.end());
        },
        std::chrono::milliseconds(20));
    EXPECT_TRUE(all) << d.stderr_text();
    return built;
  }

  // Waits (up to kRepairBound) for the error event of one of `messages` that says the removal
  // of `path` at `removed_at` was repaired, then for a report built and delivered after it.
  // Returns what the database at the path holds then; without the event, every report built.
  static std::set<std::string> repaired(const ServiceSetup& setup, const DaemonProcess& d,
                                        const std::vector<std::string>& messages, const std::string& path,
                                        double removed_at) {
    const auto event = logged_within(d, messages, kRepairBound);
    EXPECT_TRUE(event) << "not repaired within " << kRepairBound.count() << " s of the removal\n" << d.stderr_text();
    if (!event) {
      const auto runs = built_runs(d);
      return std::set<std::string>(runs.begin(), runs.end());
    }
    EXPECT_EQ(event->value("level", ""), "ERROR");
    EXPECT_EQ(event->value("target", ""), "ferrowick.outbox.file");
    EXPECT_EQ((*event)["fields"].value("path", ""), path);
    EXPECT_LT(event_time(*event) - removed_at, static_cast<double>(kRepairBound.count()));
    // The service goes on into the database at the path.
    wait_delivering(setup, d, built_runs(d).size() + 1);
    return stored_so_far(setup, d);
  }

  // A restarted service that only delivers: every one of `runs` is known and ends delivered.
  void restart_delivers(ServiceSetup& setup, const std::set<std::string>& runs) {
    DaemonProcess again(setup.run(delivering_config(setup)));
    ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
    const auto known = runs_in(setup.db());
    for (const std::string& run : runs) {
      if (!known.count(run)) {
        ADD_FAILURE() << "run " << run << " lost";
        continue;
      }
      EXPECT_TRUE(eventually([&] { return sent(setup, run); }, std::chrono::milliseconds(50))) << run;
    }
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
    EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
  }
};

// The database removed with its log and index, or the log or the index alone: the service
// repairs it within seconds, whatever the vacuum's interval (its default of a minute here), and
// goes on; after that a SIGKILL loses nothing that was stored, before the removal or after.
TEST_F(MovedDb, ARemovalIsRepairedWithinSecondsAndASigkillThenLosesNothing) {
  struct Case {
    std::vector<std::string> removed;  // suffixes of state.db
    bool hidden_too;                   // the hidden names removed as well
    std::string message;
    std::string named;  // the suffix of the name the event gives
  };
  const Case cases[] = {
      {{"", "-wal", "-shm"}, false, kPutBack, ""},
      {{"-wal"}, false, kLogPutBack, "-wal"},
      {{"-shm"}, false, kLogPutBack, "-shm"},
      {{"", "-wal", "-shm"}, true, kRestored, ""},
      {{"-wal"}, true, kLogRenewed, "-wal"},
      {{"-shm"}, true, kLogRenewed, "-shm"},
  };
  for (const Case& c : cases) {
    std::string names;
    for (const std::string& suffix : c.removed) names += " state.db" + suffix;
    if (c.hidden_too) names += " and the hidden names";
    SCOPED_TRACE("removed:" + names);
    ServiceSetup setup;
    const std::string db = setup.db();
    std::set<std::string> stored;
    {
      DaemonProcess d(setup.run(reporting_config(setup)));
      wait_delivering(setup, d, 2);
      const double removed_at = wall_now();
      for (const std::string& suffix : c.removed) remove_file(db + suffix);
      if (c.hidden_too)
        for (const std::string& hidden : kHidden) remove_file(setup.dir() + "/" + hidden);

      stored = repaired(setup, d, {c.message}, db + c.named, removed_at);
      for (const std::string& suffix : c.removed) EXPECT_TRUE(file_exists(db + suffix)) << suffix;
      d.signal(SIGKILL);
      EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
      EXPECT_EQ(errors_other_than(d, {c.message}), std::vector<std::string>{});
    }
    ASSERT_GE(stored.size(), 3u);
    restart_delivers(setup, stored);
  }
}

// `rm state.db*` and a SIGKILL before the service's next look: the hidden names still hold the
// files, and the restart puts them back with everything stored, and says so.
TEST_F(MovedDb, ASigkillRightAfterTheRemovalLosesNothing) {
  ServiceSetup setup;
  const std::string db = setup.db();
  std::set<std::string> stored;
  {
    DaemonProcess d(setup.run(reporting_config(setup)));
    wait_delivering(setup, d, 2);
    // Stopped, so that no look comes between the removal and the kill.
    d.pause();
    stored = runs_by_sqlite3_of_files(db);
    for (const char* suffix : {"", "-wal", "-shm"}) remove_file(db + suffix);
    d.signal(SIGKILL);
    d.resume();
    EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
    EXPECT_EQ(errors_other_than(d, {}), std::vector<std::string>{});
  }
  ASSERT_GE(stored.size(), 2u);
  ASSERT_FALSE(file_exists(db));
  {
    DaemonProcess again(setup.run(delivering_config(setup)));
    ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
    const auto known = runs_in(db);
    for (const std::string& run : stored) EXPECT_TRUE(known.count(run)) << "run " << run << " lost";
    const auto put_back = again.wait_for("outbox database put back from its hidden name");
    ASSERT_TRUE(put_back) << again.stderr_text();
    EXPECT_EQ((*put_back)["fields"].value("from", ""), setup.dir() + "/.state.db.held");
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  }
  restart_delivers(setup, stored);
}

// Removed just before SIGTERM: whether the watch looked once more before the stop or not, the
// stop puts the database back before its connection closes.
TEST_F(MovedDb, ADatabaseRemovedJustBeforeAnOrderlyStopIsPutBackByTheStop) {
  for (const bool hidden_too : {false, true}) {
    SCOPED_TRACE(hidden_too ? "the hidden names removed too" : "the hidden names left");
    const char* const message = hidden_too ? kRestored : kPutBack;
    ServiceSetup setup;
    const std::string db = setup.db();
    std::set<std::string> stored;
    {
      DaemonProcess d(setup.run(reporting_config(setup)));
      wait_delivering(setup, d, 2);
      stored = stored_so_far(setup, d);
      for (const char* suffix : {"", "-wal", "-shm"}) remove_file(db + suffix);
      if (hidden_too)
        for (const std::string& hidden : kHidden) remove_file(setup.dir() + "/" + hidden);
      d.signal(SIGTERM);
      EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
      const auto messages = d.messages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(), message), 1) << d.stderr_text();
      EXPECT_EQ(errors_other_than(d, {message}), std::vector<std::string>{});
    }
    ASSERT_GE(stored.size(), 2u);
    restart_delivers(setup, stored);
  }
}

// What the service stopped with after an operator's copy took the path.
struct Replaced {
  std::string put_digest;            // of the file the operator put at the path
  std::string kept;                  // the service's copy of its own database
  std::set<std::string> runs_kept;   // the runs the kept copy knows
  std::set<std::string> runs_put;    // the runs the operator's copy knows
  std::vector<std::string> archives;  // in the spool, named by the kept copy only
};

// The service collects (and does not deliver); an operator copies its database with sqlite3's
// `.backup`, marks the copy (user_version 77) and, once the service has stored a further
// report, renames the copy onto the path. The service stops with status 1.
void replace_with_operators_copy(ServiceSetup& setup, const std::string& cfg, Replaced& out) {
  const std::string db = setup.db(), staged = setup.dir() + "/staged.db";
  DaemonProcess d(setup.run(cfg));
  ASSERT_TRUE(eventually([&] { return !runs_in(db).empty(); }, std::chrono::milliseconds(50)))
      << d.stderr_text();
  const ProcessResult backup = sqlite3_cli({db, ".backup '" + staged + "'"});
  ASSERT_TRUE(backup.exited && backup.status == 0) << describe(backup);
  const ProcessResult mark = sqlite3_cli({staged, "PRAGMA user_version = 77"});
  ASSERT_TRUE(mark.exited && mark.status == 0) << describe(mark);
  out.runs_put = runs_by_sqlite3(staged);
  ASSERT_FALSE(out.runs_put.empty());
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = runs_in(db);
        return std::any_of(now.begin(), now.end(), [&](const std::string& r) { return !out.runs_put.count(r); });
      },
      std::chrono::milliseconds(50)))
      << d.stderr_text();
  // A database of one file: sqlite3 folded its log in and removed it.
  ASSERT_FALSE(file_exists(staged + "-wal"));
  out.put_digest = file_digest(staged);
  ASSERT_EQ(::rename(staged.c_str(), db.c_str()), 0);

  EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
  const auto taken = d.wait_for(kTaken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value("level", ""), "ERROR");
  EXPECT_EQ((*taken)["fields"].value("path", ""), db);
  out.kept = (*taken)["fields"].value("copy", "");
  EXPECT_EQ(last_line(d.stderr_text()), "ferrowick: outbox database at " + db +
                                            ": the path names another file than the open database; what it held "
                                            "is kept in " + out.kept);
  EXPECT_EQ(db_value(out.kept, "PRAGMA integrity_check"), "ok");
  out.runs_kept = runs_in(out.kept);
  for (const std::string& run : out.runs_kept) {
    if (out.runs_put.count(run)) continue;
    const std::string archive = db_value(out.kept, "SELECT payload_path FROM outbox_messages WHERE run_id = '" + run + "'");
    EXPECT_TRUE(file_exists(archive)) << archive;
    out.archives.push_back(archive);
  }
  EXPECT_FALSE(out.archives.empty());
}

// The file at the path is what the operator put there, with nothing of the service's beside it
// that an opener would read as its own.
void expect_operators_file(const ServiceSetup& setup, const Replaced& r) {
  const std::string db = setup.db();
  EXPECT_EQ(file_digest(db), r.put_digest);
  std::map<std::string, std::string> expected = {{"state.db", r.put_digest}};
  expected[r.kept.substr(r.kept.rfind('/') + 1)] = file_digest(r.kept);
  EXPECT_EQ(database_files(setup.dir()), expected);
}

TEST_F(MovedDb, AnOperatorsCopyRenamedOntoThePathStaysExactlyWhatWasPutThere) {
  ServiceSetup setup;
  const std::string db = setup.db();
  Replaced r;
  replace_with_operators_copy(setup, reporting_config(setup, "kind = \"disabled\"\n"), r);
  if (HasFatalFailure()) return;
  expect_operators_file(setup, r);

  // The next opener, an operator's sqlite3, finds the copy as it was made.
  const ProcessResult look = sqlite3_cli({db, "PRAGMA user_version; PRAGMA integrity_check;"});
  EXPECT_TRUE(look.exited && look.status == 0) << describe(look);
  EXPECT_EQ(look.out, "77\nok\n");
  EXPECT_EQ(runs_by_sqlite3(db), r.runs_put);
  expect_operators_file(setup, r);

  // And so does a restarted service (which refuses to start beside the kept copy).
  DaemonProcess again(setup.run(reporting_config(setup, "kind = \"disabled\"\n")));
  EXPECT_EQ(again.wait_exit(), 1) << again.stderr_text();
  expect_operators_file(setup, r);
  const ProcessResult again_look = sqlite3_cli({db, "PRAGMA user_version"});
  EXPECT_EQ(again_look.out, "77\n") << describe(again_look);
  expect_operators_file(setup, r);
}

// After the stop, a start refuses while the kept copy lies beside another database: no orphan
// sweep deletes the archives that only the kept copy names.
TEST_F(MovedDb, TheStartAfterThatStopRefusesNamingTheKeptCopy) {
  ServiceSetup setup;
  const std::string db = setup.db();
  Replaced r;
  const std::string cfg = setup.config("kind = \"disabled\"\n", 0, "", "vacuum_interval = \"1s\"\n");
  write_file(cfg, read_file(cfg) + "[scheduler]\nreport_period = \"2s\"\n");
  replace_with_operators_copy(setup, cfg, r);
  if (HasFatalFailure()) return;
  const std::string kept_digest = file_digest(r.kept);
  age_files(setup.dir() + "/spool");

  DaemonProcess again(setup.run(cfg));
  EXPECT_EQ(again.wait_exit(), 1) << again.stderr_text();
  const std::string said = last_line(again.stderr_text());
  EXPECT_NE(said.find(r.kept), std::string::npos) << said;
  EXPECT_NE(said.find("move the copy to " + db), std::string::npos) << said;
  EXPECT_NE(said.find("remove the copy"), std::string::npos) << said;
  EXPECT_EQ(file_digest(r.kept), kept_digest);
  for (const std::string& archive : r.archives) EXPECT_TRUE(file_exists(archive)) << archive;
  EXPECT_EQ(file_digest(db), r.put_digest);
}

// A kept copy beside a path that holds nothing anyone could miss takes the path at the start,
// and its reports are delivered.
TEST_F(MovedDb, AKeptCopyBesideAnEmptyPathIsTakenAndItsReportsDelivered) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> put;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"an empty file made by an operator's sqlite3",
       [](const std::string& p) {
         const ProcessResult r = sqlite3_cli({p, "select 1"});
         EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
         EXPECT_EQ(read_file(p), "");
       }},
      {"a database without tables",
       [](const std::string& p) {
         const ProcessResult r = sqlite3_cli({p, "PRAGMA journal_mode = WAL"});
         EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSetup setup;
    const std::string db = setup.db();
    std::string kept;
    std::set<std::string> runs;
    {
      // A text file takes the path of a service that has stored reports.
      DaemonProcess d(setup.run(reporting_config(setup, "kind = \"disabled\"\n")));
      ASSERT_TRUE(eventually([&] { return runs_in(db).size() >= 2; }, std::chrono::milliseconds(50)))
          << d.stderr_text();
      write_file(setup.dir() + "/notes", "someone else's\n");
      ASSERT_EQ(::rename((setup.dir() + "/notes").c_str(), db.c_str()), 0);
      EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
      const auto taken = d.wait_for(kTaken);
      ASSERT_TRUE(taken);
      kept = (*taken)["fields"].value("copy", "");
      runs = runs_in(kept);
      ASSERT_GE(runs.size(), 2u);
    }
    remove_file(db);
    c.put(db);

    DaemonProcess again(setup.run(delivering_config(setup)));
    const auto put_back = again.wait_for(kTakenAtStart);
    ASSERT_TRUE(put_back) << again.stderr_text();
    EXPECT_EQ(put_back->value("level", ""), "WARN");
    EXPECT_EQ((*put_back)["fields"].value("path", ""), db);
    EXPECT_EQ((*put_back)["fields"].value("copy", ""), kept);
    EXPECT_FALSE(file_exists(kept));
    for (const std::string& run : runs)
      EXPECT_TRUE(eventually([&] { return sent(setup, run); }, std::chrono::milliseconds(50))) << run;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
    EXPECT_EQ(errors_other_than(again, {}), std::vector<std::string>{});
    EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
  }
}

// `rm state.db` by mistake, then an operator's sqlite3 to look at it, which makes an empty file
// at the path (and removes the log beside it, which it takes for the empty file's): the service
// puts its database back over the empty file (or, had it looked in between, over nothing) and
// runs on; no report is lost.
TEST_F(MovedDb, ARemovedDatabaseThatAnOperatorsSqlite3MadeEmptyIsPutBackAndTheServiceRunsOn) {
  ServiceSetup setup;
  const std::string db = setup.db();
  std::set<std::string> all;
  {
    DaemonProcess d(setup.run(reporting_config(setup)));
    wait_delivering(setup, d, 2);
    const double removed_at = wall_now();
    remove_file(db);
    const ProcessResult look = sqlite3_cli({db, "select 1"});
    EXPECT_TRUE(look.exited && look.status == 0) << describe(look);
    all = repaired(setup, d, {kPutBackOverEmpty, kPutBack}, db, removed_at);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    EXPECT_EQ(errors_other_than(d, {kPutBackOverEmpty, kPutBack}), std::vector<std::string>{});
  }
  ASSERT_GE(all.size(), 3u);
  restart_delivers(setup, all);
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
    EXPECT_EQ(taken->value("target", ""), "ferrowick.outbox.file");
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

// `: > state.db` (or a logrotate `copytruncate` whose glob takes it) and `truncate -s` under the
// service: nothing can undo it, but the service stops writing at once and ends with status 1,
// naming the database and what it saw, and leaves its log beside the file as it was; the next
// start refuses the damaged database and leaves it and its log as they are.
TEST_F(MovedDb, ADatabaseCutInPlaceStopsTheServiceWhichLeavesItsLogBesideIt) {
  const std::pair<const char*, off_t> cuts[] = {{"emptied", 0}, {"cut to its first two pages", 8192}};
  for (const auto& [name, size] : cuts) {
    SCOPED_TRACE(name);
    ServiceSetup setup;
    const std::string db = setup.db();
    {
      DaemonProcess d(setup.run(reporting_config(setup)));
      wait_delivering(setup, d, 2);
      // Written into the database file (as a checkpoint of the service's own does once its log
      // has grown), and more on top in the log.
      const ProcessResult checkpoint = sqlite3_cli({db, "PRAGMA wal_checkpoint(TRUNCATE)"});
      ASSERT_TRUE(checkpoint.exited && checkpoint.status == 0) << describe(checkpoint);
      wait_delivering(setup, d, 3);
      ASSERT_EQ(::truncate(db.c_str(), size), 0);
      EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
      const auto changed = d.wait_for("outbox database was changed in place; stopping without writing its log into it");
      ASSERT_TRUE(changed) << d.stderr_text();
      EXPECT_EQ(changed->value("target", ""), "ferrowick.outbox.file");
      EXPECT_EQ((*changed)["fields"].value("path", ""), db);
      EXPECT_EQ(last_line(d.stderr_text()).rfind("ferrowick: outbox database at " + db + ": it was changed in place", 0),
                0u)
          << d.stderr_text();
    }
    EXPECT_EQ(static_cast<off_t>(std::filesystem::file_size(db)), size);
    ASSERT_TRUE(file_exists(db + "-wal"));
    const auto left = database_files(setup.dir());
    DaemonProcess again(setup.run(delivering_config(setup)));
    EXPECT_EQ(again.wait_exit(), 1) << again.stderr_text();
    EXPECT_EQ(last_line(again.stderr_text()).rfind("ferrowick: opening outbox db at " + db + ":", 0), 0u)
        << again.stderr_text();
    EXPECT_EQ(database_files(setup.dir()), left);
  }
}

// `truncate -s 8272 state.db-wal`: the log's header and first two frames stay, and the service
// writes on past the cut, which leaves a hole that reads as zeros. The service stops with status
// 1 without writing the log into the database, which stays sound.
TEST_F(MovedDb, ALogCutPartWayStopsTheServiceWithoutWritingItIntoTheDatabase) {
  ServiceSetup setup;
  const std::string db = setup.db();
  DaemonProcess d(setup.run(reporting_config(setup)));
  wait_delivering(setup, d, 1);
  // Stopped while its log holds more than two frames past a checkpoint.
  ASSERT_TRUE(eventually(
      [&] {
        if (!d.pause()) return false;
        if (file_exists(db + "-wal") && std::filesystem::file_size(db + "-wal") > 3 * 4120 + 32) return true;
        d.resume();
        return false;
      },
      std::chrono::milliseconds(20)))
      << d.stderr_text();
  ASSERT_EQ(::truncate((db + "-wal").c_str(), 8272), 0);
  // Whether its next write comes before its next look or after, the service notices.
  d.resume();
  EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
  EXPECT_TRUE(d.wait_for("outbox database log was cut short; stopping without writing it into the database"))
      << d.stderr_text();
  TempDir alone;
  write_file(alone.file("x.db"), read_file(db));
  EXPECT_EQ(db_value(alone.file("x.db"), "PRAGMA integrity_check"), "ok");
}


// ---- an operator's hands on the files of a service that was killed or is running ----

// The service killed; an operator's sqlite3 looks at the database (which, as the last to close
// it, writes the log into it and removes it) and then changes it (a table of its own, the file
// compacted). The next start opens the database as the operator left it: the log its hidden name
// still holds was written in already, and played again it would undo the operator's pages.
TEST_F(MovedDb, ALogAnOperatorsSessionWroteInIsNotPlayedAgainAtTheNextStart) {
  ServiceSetup setup;
  (void)killed_with_reports(setup, reporting_config(setup), 3);
  ASSERT_TRUE(file_exists(setup.dir() + "/.state.db.held-wal"));
  EXPECT_GE(runs_by_sqlite3(setup.db()).size(), 3u);
  ASSERT_FALSE(file_exists(setup.db() + "-wal"));
  const ProcessResult change =
      sqlite3_cli({setup.db(), "CREATE TABLE operator_note (x); INSERT INTO operator_note VALUES ('checked'); VACUUM"});
  ASSERT_TRUE(change.exited && change.status == 0) << describe(change);

  DaemonProcess again(setup.run(reporting_config(setup)));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(setup.value("SELECT x FROM operator_note"), "checked") << "the operator's change was undone";
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
}

// An operator shrinks the running service's log and compacts its database with sqlite3, while
// the service goes on storing reports. Each of the operator's checkpoints writes into the file
// through SQLite: no change in place, and the service runs on.
TEST_F(MovedDb, AnOperatorsTruncatingCheckpointsAndVacuumDoNotStopTheService) {
  ServiceSetup setup;
  DaemonProcess d(setup.run(reporting_config(setup)));
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
  ASSERT_TRUE(eventually([&] { return !runs_in(setup.db()).empty(); })) << d.stderr_text();
  const std::string stopped = "outbox database was changed in place; stopping without writing its log into it";
  for (int i = 0; i < 3; ++i) {
    for (const char* sql : {"PRAGMA wal_checkpoint(TRUNCATE)", "VACUUM"}) {
      const ProcessResult r = sqlite3_cli({"-cmd", ".timeout 10000", setup.db(), sql});
      EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
      // The service's next report, and so the store's writes after the operator's, come first.
      const size_t before = runs_in(setup.db()).size();
      ASSERT_TRUE(eventually([&] {
        const auto m = d.messages();
        return runs_in(setup.db()).size() > before || std::find(m.begin(), m.end(), stopped) != m.end();
      }));
    }
  }
  const auto said = d.messages();
  EXPECT_TRUE(std::find(said.begin(), said.end(), stopped) == said.end()) << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(errors_other_than(d, {}), std::vector<std::string>{});
}

// Another program's file hard-linked at the lock's name is not the service's lock: the service
// refuses to start, and writes nothing into it.
TEST_F(MovedDb, AFileLinkedAtTheLocksNameIsNotWritten) {
  ServiceSetup setup;
  const std::string theirs = setup.dir() + "/theirs.txt";
  write_file(theirs, "another program's data\n");
  ASSERT_EQ(::link(theirs.c_str(), (setup.dir() + "/.state.db.lock").c_str()), 0);
  DaemonProcess d(setup.run(setup.config("kind = \"disabled\"\n"), 3600));
  EXPECT_EQ(d.wait_exit(), 1);
  EXPECT_NE(d.stderr_text().find(".state.db.lock is another file than the service's lock"), std::string::npos)
      << d.stderr_text();
  EXPECT_EQ(read_file(theirs), "another program's data\n");
}

// The service killed, and the operator moves its database away (`mv state.db state.db.moved`)
// to look at it. The file lives on under that name, the operator's now: the next start neither
// takes that very file back to the path nor writes into it, and loses nothing its log held.
TEST_F(MovedDb, ADatabaseMovedAwayAfterAKillIsNeitherTakenBackNorWrittenAtTheNextStart) {
  ServiceSetup setup;
  const std::set<std::string> stored = killed_with_reports(setup, reporting_config(setup), 2);
  const std::string moved = setup.db() + ".moved";
  ASSERT_EQ(::rename(setup.db().c_str(), moved.c_str()), 0);
  const std::string before = file_digest(moved);

  DaemonProcess again(setup.run(reporting_config(setup)));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  const auto known = runs_in(setup.db());
  for (const std::string& run : stored) EXPECT_TRUE(known.count(run)) << "run " << run << " lost";
  ASSERT_TRUE(eventually([&] { return runs_in(setup.db()).size() > stored.size(); })) << again.stderr_text();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  struct stat a {}, b {};
  ASSERT_EQ(::stat(moved.c_str(), &a), 0);
  ASSERT_EQ(::stat(setup.db().c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "the path names the operator's moved file";
  EXPECT_EQ(file_digest(moved), before) << "the operator's moved file was written";
}

// The service killed with reports in its log only, and a FIFO put at the log's name. A start
// cannot use that name and says so; the FIFO, not the service's, stays; and the log under its
// hidden name still holds those reports for the start after the FIFO is gone.
TEST_F(MovedDb, AFifoAtTheLogsNameAfterAKillLosesNoReportAndIsLeftAlone) {
  ServiceSetup setup;
  const std::string cfg = reporting_config(setup);
  const std::set<std::string> stored = killed_with_reports(setup, cfg, 2);
  const std::string log = setup.db() + "-wal";
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  DaemonProcess refused(setup.run(cfg));
  EXPECT_EQ(refused.wait_exit(), 1) << refused.stderr_text();
  struct stat st {};
  EXPECT_TRUE(::lstat(log.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was removed";
  EXPECT_TRUE(file_exists(setup.dir() + "/.state.db.held-wal")) << "the log's hidden name was let go";

  remove_file(log);
  DaemonProcess again(setup.run(cfg));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  const auto known = runs_in(setup.db());
  for (const std::string& run : stored) EXPECT_TRUE(known.count(run)) << "run " << run << " lost";
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
}

// Another program's database linked at the service's hidden name, beside the service's own
// database at the path: the start lets it be.
TEST_F(MovedDb, AnotherDatabaseLinkedAtTheHiddenNameIsNotWrittenByAStart) {
  ServiceSetup setup;
  const std::string cfg = setup.config("kind = \"disabled\"\n");
  {
    DaemonProcess d(setup.run(cfg, 3600));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    d.signal(SIGTERM);
    ASSERT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  const std::string theirs = setup.dir() + "/theirs.db";
  const ProcessResult made = sqlite3_cli({theirs, "CREATE TABLE theirs (y); INSERT INTO theirs VALUES ('theirs')"});
  ASSERT_TRUE(made.exited && made.status == 0) << describe(made);
  const std::string before = file_digest(theirs);
  ASSERT_EQ(::link(theirs.c_str(), (setup.dir() + "/.state.db.held").c_str()), 0);
  DaemonProcess d(setup.run(cfg, 3600));
  ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  EXPECT_EQ(file_digest(theirs), before) << "the other program's database was written";
}

// The same with the index removed first (a common clean-up after a crash): the operator's
// sqlite3 builds a fresh index from the log, writes the log in, removes both, and then changes
// the database. The index under the hidden name is the one from before the kill and still says
// its frames were never written in: played again, the log would undo the operator's pages.
TEST_F(MovedDb, ALogAnOperatorsSessionWroteInAfterRemovingTheIndexIsNotPlayedAgainAtTheNextStart) {
  ServiceSetup setup;
  (void)killed_with_reports(setup, reporting_config(setup), 3);
  ASSERT_TRUE(file_exists(setup.dir() + "/.state.db.held-wal"));
  remove_file(setup.db() + "-shm");
  EXPECT_GE(runs_by_sqlite3(setup.db()).size(), 3u);
  ASSERT_FALSE(file_exists(setup.db() + "-wal"));
  const ProcessResult change = sqlite3_cli(
      {setup.db(), "DELETE FROM outbox_messages; DELETE FROM ferrowick_runs; CREATE TABLE operator_note (x); "
                   "INSERT INTO operator_note VALUES ('checked'); VACUUM"});
  ASSERT_TRUE(change.exited && change.status == 0) << describe(change);

  DaemonProcess again(setup.run(reporting_config(setup)));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(setup.value("SELECT x FROM operator_note"), "checked") << "the operator's change was undone\n" << again.stderr_text();
  again.signal(SIGTERM);
  (void)again.wait_exit();
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok");
}

// The service killed, and the operator moves its log away (`mv state.db-wal ...`, the same file
// system) before the next start, as they would set aside a log they want to look at. The file
// lives on under that name, the operator's now: the start does not link that very file back at
// the log's name, and writes nothing into it; the reports it held are not lost.
TEST_F(MovedDb, ALogMovedAwayAfterAKillIsNeitherTakenBackNorWrittenAtTheNextStart) {
  ServiceSetup setup;
  const std::set<std::string> stored = killed_with_reports(setup, reporting_config(setup), 2);
  const std::string moved = setup.db() + "-wal.moved";
  ASSERT_EQ(::rename((setup.db() + "-wal").c_str(), moved.c_str()), 0);
  const std::string before = file_digest(moved);

  DaemonProcess again(setup.run(reporting_config(setup)));
  ASSERT_TRUE(again.wait_for("ready")) << again.stderr_text();
  const size_t known_at_start = runs_in(setup.db()).size();
  ASSERT_TRUE(eventually([&] { return runs_in(setup.db()).size() > known_at_start; })) << again.stderr_text();
  const auto known = runs_in(setup.db());
  for (const std::string& run : stored) EXPECT_TRUE(known.count(run)) << "run " << run << " lost";
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0) << again.stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the operator's moved log has another name again";
  EXPECT_EQ(file_digest(moved), before) << "the operator's moved log was written";
}

// The database relocated, with a symbolic link at the path to where it lives now: the service
// runs on it, its companions, hidden names and lock beside it, through every look and the next
// start.
TEST_F(MovedDb, ADatabaseReachedThroughALinkAtThePathIsLookedAfterWhereItLives) {
  ServiceSetup setup;
  const std::string data = setup.dir() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("data/state.db", setup.db().c_str()), 0);
  for (int start = 0; start < 2; ++start) {
    DaemonProcess d(setup.run(reporting_config(setup)));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    const size_t before = runs_in(setup.db()).size();
    ASSERT_TRUE(eventually([&] { return runs_in(setup.db()).size() >= before + 3; })) << d.stderr_text();
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(setup.db().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((data + "/state.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  for (const std::string& dir : {setup.dir(), data})
    for (const std::string& name : list_dir(dir)) EXPECT_EQ(name.find(".kept"), std::string::npos) << dir << "/" << name;
  EXPECT_TRUE(file_exists(data + "/.state.db.lock"));
}

// An operator restores a backup over the running service's database in place (`cp backup
// state.db`: the same file, its bytes replaced). The service stops for the change, leaving its
// log beside the file; that log belongs to the file as it was, not to the backup. Whatever the
// next start does, it must not play the log over the backup: the operator's backup stays whole.
TEST_F(MovedDb, ABackupCopiedOverTheDatabaseInPlaceIsNotDamagedByTheNextStart) {
  ServiceSetup setup;
  const std::string backup = setup.dir() + "/backup.db";
  {
    DaemonProcess d(setup.run(reporting_config(setup)));
    ASSERT_TRUE(d.wait_for("ready")) << d.stderr_text();
    ASSERT_TRUE(eventually([&] { return runs_in(setup.db()).size() >= 2; })) << d.stderr_text();
    const ProcessResult saved = sqlite3_cli({setup.db(), ".backup " + backup});
    ASSERT_TRUE(saved.exited && saved.status == 0) << describe(saved);
    // A compacted backup, as an operator keeps them.
    const ProcessResult compacted = sqlite3_cli({backup, "VACUUM"});
    ASSERT_TRUE(compacted.exited && compacted.status == 0) << describe(compacted);
    const size_t at_backup = runs_in(backup).size();
    ASSERT_TRUE(eventually([&] { return runs_in(setup.db()).size() >= at_backup + 2; })) << d.stderr_text();
    ASSERT_TRUE(pause_with_unwritten_log(d, setup.db())) << d.stderr_text();
    const ProcessResult copied = run_command({"cp", backup, setup.db()});
    ASSERT_TRUE(copied.exited && copied.status == 0) << describe(copied);
    d.resume();
    EXPECT_EQ(d.wait_exit(), 1) << d.stderr_text();
  }
  const std::set<std::string> backed_up = runs_by_sqlite3(backup);

  DaemonProcess again(setup.run(reporting_config(setup)));
  const auto ready = again.wait_for_event([](const json& e) {
    const std::string m = e.contains("fields") ? e["fields"].value("message", "") : "";
    return m == "ready" || e.contains("raw");
  });
  if (ready && !ready->contains("raw")) {
    again.signal(SIGTERM);
    (void)again.wait_exit();
  }
  EXPECT_EQ(setup.value("PRAGMA integrity_check"), "ok") << again.stderr_text();
  const auto known = runs_in(setup.db());
  for (const std::string& run : backed_up) EXPECT_TRUE(known.count(run)) << "run " << run << " of the backup lost";
}

}  // namespace
}  // namespace fw::test
