// The real binary killed at every durable step of its scenarios: `run --once` on a first start;
// the daemon recovering a half-enqueued run, then collecting and delivering with the loopback
// transport; a vacuum pass that evicts over the quota; the operator's `dl export`, `dl replay`
// and `dl discard`; the daemon putting back a database removed under it or replaced by an empty
// file, and renewing a log removed with its hidden name; a start putting back what a killed
// daemon's files lost. After each
// kill the service is restarted and the outbox's promises are checked (see crash_harness.hpp).
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "crash/support/crash_harness.hpp"

namespace fw::test::crash {
namespace {

constexpr int kKilled = 128 + SIGKILL;

std::string sql_text(const std::string& s) { return "'" + s + "'"; }

void run_sql(const World& w, const std::string& sql) {
  const Rows r = query_db(w.db(), sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error;
}

// Stores `count` collected reports in the world's outbox; returns their message ids, oldest first.
std::vector<std::string> seed_reports(World& w, int count) {
  const std::string cfg = w.config("seed", "kind = \"disabled\"\n");
  for (int i = 0; i < count; ++i) {
    const ProcessResult r = run_once(cfg);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  }
  std::vector<std::string> ids;
  for (const auto& row : query_db(w.db(), "SELECT id FROM outbox_messages ORDER BY id").rows) ids.push_back(row[0]);
  EXPECT_EQ(ids.size(), static_cast<size_t>(count));
  return ids;
}

// A daemon run of the step under test, stopped with SIGTERM once `goal` holds; killed when the
// crash point was reached at any moment, shutdown included.
Outcome run_daemon_until(World& w, const std::string& cfg, int tick, const std::vector<std::string>& env, bool exports,
                         const std::function<bool()>& goal,
                         const std::function<void(DaemonProcess&, Outcome&)>& during = {}) {
  Outcome o;
  DaemonProcess d(daemon_options(w, cfg, tick, env, exports));
  if (during) during(d, o);
  const bool reached = wait_goal(d, goal);
  if (!has_ended(d.pid())) d.signal(SIGTERM);
  const int code = d.wait_exit();
  o.killed = code == kKilled;
  o.sends = loopback_sends(d);
  if (!o.killed && code != 0)
    o.problems.push_back("the daemon ended with " + std::to_string(code) + ":\n" + d.stderr_text());
  if (!o.killed && !reached) o.problems.push_back("the daemon did not reach its goal:\n" + d.stderr_text());
  return o;
}

// Three stored reports, their runs noted for seeded_runs_kept.
void seed_three_runs(World& w) {
  ASSERT_EQ(seed_reports(w, 3).size(), 3u);
  w.facts["runs"] = query_db(w.db(), "SELECT group_concat(id, ' ') FROM ferrowick_runs").value();
}

// The crash environment `env` armed only once the file `arm` exists, and counting only calls
// on the state directory: the daemon's own calls once the files were handled.
std::vector<std::string> armed_on_state(const World& w, const std::vector<std::string>& env, const std::string& arm) {
  std::vector<std::string> armed;
  for (const std::string& e : env)
    armed.push_back(e.rfind("FW_CRASH_PATHS=", 0) == 0 ? "FW_CRASH_PATHS=" + w.state() : e);
  armed.push_back("FW_CRASH_ARM=" + arm);
  return armed;
}

// Names of copies and spare names a repair cut short left in the state directory.
void no_copy_left(const World& w, std::vector<std::string>& problems) {
  for (const std::string& name : list_dir(w.state()))
    for (const char* kind : {".partial", ".restore", ".renew", ".superseded", ".kept", ".publish", ".taken"})
      if (name.find(kind) != std::string::npos) problems.push_back("a copy is left: " + name);
}

void seeded_runs_kept(const World& w, std::vector<std::string>& problems, const std::string& note = "") {
  std::istringstream seeded(w.facts.at("runs"));
  for (std::string run; seeded >> run;)
    if (query_db(w.db(), "SELECT count(*) FROM ferrowick_runs WHERE id = " + sql_text(run)).value() != "1")
      problems.push_back("run " + run + " was lost" + note);
}

void report(const std::string& name, const std::vector<PlanSummary>& summaries) {
  const std::string text = describe(name, summaries);
  std::printf("%s\n", text.c_str());
  ::testing::Test::RecordProperty("crash_points", text);
  for (const auto& p : summaries) EXPECT_GT(p.completed_at, 0) << name << ": plan " << p.plan << " never completed";
}

TEST(CrashConsistency, RunOnceFromAFreshState) {
  Scenario s;
  s.name = "run --once";
  s.seed = [](World&) {};  // the first start: no database, no spool
  s.act = [](World& w, const std::vector<std::string>& env) {
    Outcome o;
    const ProcessResult r = run_once(w.config("crash", "kind = \"disabled\"\n"), env);
    o.killed = !r.exited && r.signal == SIGKILL;
    if (!o.killed && !(r.exited && r.status == 0)) o.problems.push_back("run --once failed: " + describe(r));
    return o;
  };
  // The operator runs it again: it must work whatever the crash left behind.
  s.resume_before = [](World& w, std::vector<std::string>& problems) {
    const ProcessResult r = run_once(w.config("crash", "kind = \"disabled\"\n"));
    if (!(r.exited && r.status == 0)) problems.push_back("run --once after the crash failed: " + describe(r));
  };
  s.final_checks = [](World& w, std::vector<std::string>& problems) {
    const std::string sent = query_db(w.db(), "SELECT COUNT(*) FROM ferrowick_runs WHERE sent_at IS NOT NULL").value();
    if (sent == "0") problems.push_back("no report was delivered after the restart");
  };
  report(s.name, run_scenario(s));
}

TEST(CrashConsistency, DaemonCollectsAndDeliversWithTheLoopbackTransport) {
  Scenario s;
  s.name = "daemon, loopback sender";
  // Every crash point past the start waits for the first collection tick (2 s).
  s.waits = true;
  // One run left half-enqueued, its archive in the spool and no message yet, from a period long
  // past: the start-up recovery enqueues it, and the first tick collects the next report.
  s.seed = [](World& w) {
    const auto ids = seed_reports(w, 1);
    ASSERT_EQ(ids.size(), 1u);
    const int64_t then = static_cast<int64_t>(::time(nullptr)) - 8 * 86400;
    run_sql(w, "DELETE FROM outbox_messages");
    run_sql(w, "UPDATE ferrowick_runs SET status = 'EnqueueingReady', period_start = " + std::to_string(then - 900) +
                   ", period_end = " + std::to_string(then));
  };
  s.act = [](World& w, const std::vector<std::string>& env) {
    const std::string cfg = w.config("crash", "kind = \"loopback\"\nidle_poll = \"100ms\"\n");
    return run_daemon_until(w, cfg, 2, env, false, [&w] {
      return query_db(w.db(), "SELECT COUNT(*) FROM ferrowick_runs WHERE sent_at IS NOT NULL").value() == "2";
    });
  };
  s.final_checks = [](World& w, std::vector<std::string>& problems) {
    const Rows per_run =
        query_db(w.db(), "SELECT run_id, COUNT(*) FROM outbox_messages GROUP BY run_id HAVING COUNT(*) > 1");
    for (const auto& r : per_run.rows) problems.push_back("run " + r[0] + " has " + r[1] + " messages");
  };
  report(s.name, run_scenario(s));
}

TEST(CrashConsistency, VacuumPassEvictsOverTheQuota) {
  Scenario s;
  s.name = "vacuum with quota eviction";
  s.seed = [](World& w) {
    const auto ids = seed_reports(w, 5);
    ASSERT_EQ(ids.size(), 5u);
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    const std::string day = "86400";
    // Delivered: the vacuum deletes it with its archive.
    run_sql(w, "UPDATE outbox_messages SET status = 'Acked', acked_at = " + std::to_string(now) +
                   " WHERE id = " + sql_text(ids[0]));
    run_sql(w, "UPDATE ferrowick_runs SET sent_at = " + std::to_string(now) +
                   " WHERE id = (SELECT run_id FROM outbox_messages WHERE id = " + sql_text(ids[0]) + ")");
    // A dead letter past half its retention (deleted over the quota) and one past its end.
    run_sql(w,
            "UPDATE outbox_messages SET status = 'DeadLetter', dead_letter_reason = 'rejected_by_server', "
            "last_error = 'rejected_by_server', dead_lettered_at = " +
                std::to_string(now) + " - 50 * " + day + ", retain_until = " + std::to_string(now) + " + 40 * " + day +
                " WHERE id = " + sql_text(ids[1]));
    run_sql(w,
            "UPDATE outbox_messages SET status = 'DeadLetter', dead_letter_reason = 'max_age', "
            "last_error = 'max_age', dead_lettered_at = " +
                std::to_string(now) + " - 100 * " + day + ", retain_until = " + std::to_string(now) + " - 10 * " + day +
                " WHERE id = " + sql_text(ids[2]));
    // Two waiting reports: the older one does not fit the quota.
    run_sql(w,
            "UPDATE outbox_messages SET created_at = " + std::to_string(now - 300) + " WHERE id = " + sql_text(ids[3]));
    run_sql(w,
            "UPDATE outbox_messages SET created_at = " + std::to_string(now - 200) + " WHERE id = " + sql_text(ids[4]));
    // An old run that no message names.
    const std::string old_run = Uuid::new_v4().to_string();
    run_sql(w,
            "INSERT INTO ferrowick_runs (id, host_uuid, cluster_role, period_start, period_end, status, "
            "created_at, error) VALUES (" +
                sql_text(old_run) +
                ", '9f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b', 'Master', 0, 1, 'Failed', 1000, 'seeded')");
    // Orphans left by an earlier crash, older than the sweep's grace period.
    const std::string orphan = w.spool() + "/" + Uuid::new_v7().to_string() + ".tar.gz";
    const std::string partial = w.spool_tmp() + "/" + Uuid::new_v7().to_string() + ".tar.gz.partial";
    write_file(orphan, "not referenced");
    write_file(partial, "half written");
    const time_t then = ::time(nullptr) - 7200;
    for (const std::string& p : {orphan, partial}) {
      struct timespec times[2] = {{then, 0}, {then, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    const auto size = [&](const std::string& id) {
      return std::stoull(
          query_db(w.db(), "SELECT payload_size FROM outbox_messages WHERE id = " + sql_text(id)).value());
    };
    const uint64_t a = size(ids[3]), b = size(ids[4]);
    // Both waiting reports exceed the quota; the younger one alone fits.
    w.outbox = "disk_quota_bytes = " + std::to_string(std::max(a, b) + std::min(a, b) / 2) + "\n";
    for (size_t i : {1, 2})
      w.ended_runs.insert(
          query_db(w.db(), "SELECT run_id FROM outbox_messages WHERE id = " + sql_text(ids[i])).value());
    for (const char* name : {"evicted", "kept"}) {
      const std::string& id = name == std::string("evicted") ? ids[3] : ids[4];
      w.facts[std::string("run of ") + name] =
          query_db(w.db(), "SELECT run_id FROM outbox_messages WHERE id = " + sql_text(id)).value();
    }
    w.facts.insert({{"acked", ids[0]},
                    {"half", ids[1]},
                    {"expired", ids[2]},
                    {"evicted", ids[3]},
                    {"kept", ids[4]},
                    {"old_run", old_run},
                    {"orphan", orphan},
                    {"partial", partial}});
  };
  s.act = [](World& w, const std::vector<std::string>& env) {
    const std::string cfg = w.config("crash", "kind = \"disabled\"\n");
    return run_daemon_until(w, cfg, 3600, env, false, [&w] {
      const auto f = w.facts;
      return query_db(w.db(), "SELECT COUNT(*) FROM outbox_messages WHERE status = 'Acked' OR id IN (" +
                                  sql_text(f.at("half")) + ", " + sql_text(f.at("expired")) + ")")
                     .value() == "0" &&
             query_db(w.db(), "SELECT status FROM outbox_messages WHERE id = " + sql_text(f.at("evicted"))).value() ==
                 "DeadLetter" &&
             query_db(w.db(), "SELECT COUNT(*) FROM ferrowick_runs WHERE id = " + sql_text(f.at("old_run"))).value() ==
                 "0" &&
             !file_exists(f.at("orphan")) && !file_exists(f.at("partial"));
    });
  };
  // A pass that the crash cut short is made again by the restarted daemon, whose sender may
  // claim the oldest report before the quota is looked at; then it is delivered instead of
  // evicted, and the dead letter past half its retention may stay since the quota holds.
  s.final_checks = [](World& w, std::vector<std::string>& problems) {
    const auto& f = w.facts;
    // A report's end: its message's status and reason ("gone" once a vacuum deleted it) and
    // whether its run was delivered.
    const auto fate = [&w, &f](const std::string& message) {
      return query_db(w.db(),
                      "SELECT IFNULL(m.status, 'gone') || ' ' || IFNULL(m.dead_letter_reason, '-') || ' ' || "
                      "(r.sent_at IS NOT NULL) FROM ferrowick_runs r LEFT JOIN outbox_messages m ON "
                      "m.run_id = r.id WHERE r.id = " +
                          sql_text(f.at("run of " + message)))
          .value();
    };
    const std::string evicted = fate("evicted"), kept = fate("kept");
    if (evicted != "DeadLetter evicted_by_quota 0" && evicted != "Acked - 1" && evicted != "gone - 1")
      problems.push_back("the oldest waiting report ended " + evicted);
    if (kept != "Acked - 1" && kept != "gone - 1") problems.push_back("the report within the quota ended " + kept);
    const auto status = [&w](const std::string& id) {
      return query_db(w.db(), "SELECT status FROM outbox_messages WHERE id = " + sql_text(id)).value();
    };
    for (const char* name : {"acked", "expired"})
      if (status(f.at(name)) != "(no row)")
        problems.push_back(std::string(name) + " message left: " + status(f.at(name)));
    const std::string half = status(f.at("half"));
    if (half != "(no row)" && half != "DeadLetter") problems.push_back("the old dead letter is " + half);
  };
  report(s.name, run_scenario(s));
}

TEST(CrashConsistency, OperatorExportsReplaysAndDiscardsDeadLetters) {
  Scenario s;
  s.name = "dl export, replay and discard";
  s.exports = can_export();
  if (!s.exports) std::printf("not root or no mount namespaces: the export steps are left out\n");
  s.seed = [](World& w) {
    const auto ids = seed_reports(w, 3);
    ASSERT_EQ(ids.size(), 3u);
    const std::string now = std::to_string(static_cast<int64_t>(::time(nullptr)));
    run_sql(w,
            "UPDATE outbox_messages SET status = 'DeadLetter', dead_letter_reason = 'rejected_by_server', "
            "last_error = 'rejected_by_server', dead_lettered_at = " +
                now + " - 60, retain_until = " + now + " + 7776000");
    w.facts = {{"export", ids[0]},
               {"replay", ids[1]},
               {"discard", ids[2]},
               {"run of replay",
                query_db(w.db(), "SELECT run_id FROM outbox_messages WHERE id = " + sql_text(ids[1])).value()}};
    // The discarded report ends as a dead letter that the operator deleted.
    w.ended_runs.insert(query_db(w.db(), "SELECT run_id FROM outbox_messages WHERE id = " + sql_text(ids[2])).value());
  };
  const bool exports = s.exports;
  const std::string dst = "out/report.tar.gz";
  s.act = [exports, dst](World& w, const std::vector<std::string>& env) {
    const std::string cfg = w.config("crash", "kind = \"disabled\"\n");
    bool done = false;
    auto commands = [&](DaemonProcess& d, Outcome&) {
      if (!wait_goal(d, [&d] { return logged(d, "operator listener up"); })) return;
      bool ok = true;
      if (exports) ok = client(w, {"dl", "export", w.facts.at("export"), dst}).status == 0;
      ok = client(w, {"dl", "replay", w.facts.at("replay")}).status == 0 && ok;
      ok = client(w, {"dl", "discard", "--yes", w.facts.at("discard")}).status == 0 && ok;
      done = ok;
    };
    return run_daemon_until(
        w, cfg, 3600, env, exports, [&done] { return done; }, commands);
  };
  // The operator repeats both commands: an export that had completed is refused as existing, a
  // replay that had been made finds no dead letter any more.
  s.resume_with_daemon = [exports, dst](World& w, std::vector<std::string>& problems) {
    if (exports) {
      const ProcessResult r = client(w, {"dl", "export", w.facts.at("export"), dst});
      if (r.status != 0 && r.err.find("destination already exists") == std::string::npos)
        problems.push_back("dl export after the crash: " + describe(r));
    }
    const ProcessResult r = client(w, {"dl", "replay", w.facts.at("replay")});
    const std::string status =
        query_db(w.db(), "SELECT status FROM outbox_messages WHERE id = " + sql_text(w.facts.at("replay"))).value();
    if (r.status != 0 && (r.err != "ferrowick: NotFound: not found\n" || status == "DeadLetter"))
      problems.push_back("dl replay after the crash: " + describe(r) + "\nstatus: " + status);
    // A discard of what is gone already answers ok.
    const ProcessResult d = client(w, {"dl", "discard", "--yes", w.facts.at("discard")});
    if (d.status != 0) problems.push_back("dl discard after the crash: " + describe(d));
  };
  s.final_checks = [exports, dst](World& w, std::vector<std::string>& problems) {
    // Delivered, and perhaps deleted since by the restarted daemon's vacuum.
    const std::string replayed = query_db(w.db(), "SELECT sent_at IS NOT NULL FROM ferrowick_runs WHERE id = " +
                                                      sql_text(w.facts.at("run of replay")))
                                     .value();
    if (replayed != "1") problems.push_back("the replayed report was not delivered: " + replayed);
    const std::string discarded =
        query_db(w.db(), "SELECT COUNT(*) FROM outbox_messages WHERE id = " + sql_text(w.facts.at("discard"))).value();
    if (discarded != "0") problems.push_back("the discarded dead letter is still there");
    if (!exports) return;
    const std::string payload =
        query_db(w.db(), "SELECT payload_path FROM outbox_messages WHERE id = " + sql_text(w.facts.at("export")))
            .value();
    const std::string exported = w.exports() + "/" + dst;
    if (!file_exists(exported))
      problems.push_back("no export at " + exported);
    else if (read_file(exported) != read_file(payload))
      problems.push_back("the export differs from the archive");
    // The export repeated after the crash removed what the interrupted one left.
    for (const std::string& left : list_dir(w.exports() + "/.partial"))
      problems.push_back("a partial export is left: " + left);
    struct stat st {};
    if (::stat(w.exports().c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      problems.push_back("the exports directory has mode " + std::string(mode) + ", not 700");
    }
  };
  report(s.name, run_scenario(s));
}

// state.db removed with its log and index under the daemon, which has reports stored, and the
// daemon killed at every step of putting it back and of the orderly stop after it. With its hidden
// names the files themselves go back (linked, the directory synced): a kill at any step loses
// nothing, since the hidden names hold the files until the restarted daemon puts them back. With
// the hidden names removed as well, a copy is written under its partial name, synced, renamed
// complete, the old log and index removed, and the copy renamed onto the path: a kill after the
// copy was complete loses nothing (the restarted daemon finds the database at its path, or takes
// the complete copy); a kill while it was being written loses what only the removed file and the
// killed process held, and the restarted daemon removes the partial copy and runs on. Either way
// no copy is left.
void removed_database_scenario(bool hidden_names_too) {
  Scenario s;
  s.name = hidden_names_too ? "restore of a removed database from a copy" : "restore of a removed database";
  // Every crash point waits for the watch's next look.
  s.waits = true;
  s.seed = seed_three_runs;
  s.act = [hidden_names_too](World& w, const std::vector<std::string>& env) {
    w.facts["left"] = "running";
    // Only the daemon's calls once the files are removed count, the directory's own sync included.
    const std::string arm = w.dir() + "/armed";
    std::remove(arm.c_str());
    const std::vector<std::string> armed = armed_on_state(w, env, arm);
    // No collection; a vacuum pass every second beside the watch (an idle pass writes nothing).
    const std::string cfg =
        w.config("crash", "kind = \"disabled\"\n", "vacuum_interval = \"1s\"\n", "", "no-scripts");
    const DaemonProcess* daemon = nullptr;
    auto remove_database = [&](DaemonProcess& d, Outcome&) {
      daemon = &d;
      if (!wait_goal(d, [&d] { return logged(d, "ready"); })) return;
      write_file(arm, "");
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((w.db() + suffix).c_str());
      if (hidden_names_too)
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((w.state() + "/.state.db.held" + suffix).c_str());
    };
    const std::string goal = hidden_names_too ? "outbox database was removed; restored it from the open connection"
                                              : "outbox database was removed; put it back from its hidden name";
    return run_daemon_until(
        w, cfg, 3600, armed, false, [&daemon, goal] { return daemon && logged(*daemon, goal); }, remove_database);
  };
  // What the kill left: the database at its path, under its hidden name, a complete copy beside
  // it, or none of them.
  s.resume_before = [](World& w, std::vector<std::string>&) {
    bool copy = false;
    for (const std::string& name : list_dir(w.state()))
      copy = copy || (name.rfind(".state.db.", 0) == 0 && name.size() > 8 &&
                      name.compare(name.size() - 8, 8, ".restore") == 0);
    w.facts["left"] = file_exists(w.db())                         ? "database"
                      : file_exists(w.state() + "/.state.db.held") ? "hidden name"
                      : copy                                       ? "copy"
                                                                   : "nothing";
  };
  std::atomic<int> lost_with_the_process{0};
  s.final_checks = [&lost_with_the_process, hidden_names_too](World& w, std::vector<std::string>& problems) {
    no_copy_left(w, problems);
    if (w.facts.at("left") == "nothing") {
      if (!hidden_names_too) problems.push_back("neither the database nor its hidden name was left");
      ++lost_with_the_process;
      return;
    }
    seeded_runs_kept(w, problems, " (the kill left " + w.facts.at("left") + ")");
  };
  report(s.name, run_scenario(s));
  std::printf("%d crash points came before the copy was complete: the removed database went with the process\n",
              lost_with_the_process.load());
}

TEST(CrashConsistency, DaemonPutsBackARemovedDatabase) { removed_database_scenario(false); }

TEST(CrashConsistency, DaemonPutsBackARemovedDatabaseWithoutItsHiddenNamesFromACopy) {
  removed_database_scenario(true);
}

// Two more repairs under the daemon, killed at every step of each and of the orderly stop after
// it:
//  - state.db replaced by an empty file (as `rm state.db && sqlite3 state.db .tables` leaves it):
//    the database goes back from its hidden name over the empty file;
//  - the log removed with its hidden name once the daemon has delivered the stored reports: a
//    renewal copy of the database, as the daemon's connection reads it, takes the path. A kill
//    before the copy is complete loses what only the process held; a kill after it, nothing, as
//    the restarted daemon finishes the renewal. Either way nothing stored before is lost and no
//    copy is left.
enum class Harm { EmptyDatabase, LogAndItsHiddenName };

void repaired_files_scenario(Harm harm) {
  const bool log = harm == Harm::LogAndItsHiddenName;
  Scenario s;
  s.name = log ? "renewal of a log removed with its hidden name" : "database replaced by an empty file";
  s.waits = true;
  s.seed = seed_three_runs;
  s.act = [log](World& w, const std::vector<std::string>& env) {
    const std::string arm = w.dir() + "/armed";
    std::remove(arm.c_str());
    // The vacuum at its own interval: it has passed at the start, before anything was delivered.
    const std::string cfg =
        w.config("crash", log ? "kind = \"loopback\"\nidle_poll = \"100ms\"\n" : "kind = \"disabled\"\n",
                 log ? "" : "vacuum_interval = \"1s\"\n", "", "no-scripts");
    const DaemonProcess* daemon = nullptr;
    auto harm_files = [&](DaemonProcess& d, Outcome&) {
      daemon = &d;
      if (!wait_goal(d, [&d] { return logged(d, "ready"); })) return;
      // The reports delivered, and their acknowledgements written into the database: what the
      // log holds from then on (a vacuum's deletion of them, say) is not missed when it is lost.
      if (log && !wait_goal(d, [&w] {
            if (query_db(w.db(), "SELECT count(*) FROM ferrowick_runs WHERE sent_at IS NOT NULL").value() != "3")
              return false;
            const Rows r = query_db(w.db(), "PRAGMA wal_checkpoint(PASSIVE)");
            return r.ok() && r.rows.size() == 1 && r.rows[0][1] == r.rows[0][2];
          }))
        return;
      write_file(arm, "");
      if (log) {
        for (const std::string& name : {w.db() + "-wal", w.state() + "/.state.db.held-wal"}) std::remove(name.c_str());
      } else {
        std::remove(w.db().c_str());
        write_file(w.db(), "");
      }
    };
    const std::string goal = log ? "outbox database log was removed; wrote it into the database and started anew"
                                 : "outbox database was replaced by an empty file; put it back from its hidden name";
    return run_daemon_until(
        w, cfg, 3600, armed_on_state(w, env, arm), false, [&daemon, goal] { return daemon && logged(*daemon, goal); },
        harm_files);
  };
  s.final_checks = [](World& w, std::vector<std::string>& problems) {
    no_copy_left(w, problems);
    seeded_runs_kept(w, problems);
    const std::string check = query_db(w.db(), "PRAGMA integrity_check").value();
    if (check != "ok") problems.push_back("integrity: " + check);
  };
  report(s.name, run_scenario(s));
}

TEST(CrashConsistency, DaemonPutsBackADatabaseReplacedByAnEmptyFile) { repaired_files_scenario(Harm::EmptyDatabase); }

TEST(CrashConsistency, DaemonRenewsALogRemovedWithItsHiddenName) { repaired_files_scenario(Harm::LogAndItsHiddenName); }

// The daemon killed with a report in its log only, then state.db, its log and its index removed:
// the next start puts them back from the hidden names, and is killed at every step of that.
TEST(CrashConsistency, AStartPutsBackFromTheHiddenNamesWhatAKilledDaemonsFilesLost) {
  Scenario s;
  s.name = "start putting back from the hidden names";
  s.waits = true;
  s.seed = [](World& w) {
    ASSERT_EQ(seed_reports(w, 2).size(), 2u);
    {
      DaemonProcess d(daemon_options(w, w.config("seed-daemon", "kind = \"disabled\"\n", "", "", "scripts"), 3600, {},
                                     false));
      ASSERT_TRUE(wait_goal(d, [&d] { return logged(d, "ready"); }));
      // One more report, written while the daemon has the database open: in the log only.
      const ProcessResult r = run_once(w.config("seed", "kind = \"disabled\"\n"));
      ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
      d.signal(SIGKILL);
      (void)d.wait_exit();
    }
    w.facts["runs"] = query_db(w.db(), "SELECT group_concat(id, ' ') FROM ferrowick_runs").value();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((w.db() + suffix).c_str());
  };
  s.act = [](World& w, const std::vector<std::string>& env) {
    const DaemonProcess* daemon = nullptr;
    return run_daemon_until(
        w, w.config("crash", "kind = \"disabled\"\n", "", "", "no-scripts"), 3600, env, false,
        [&daemon] { return daemon && logged(*daemon, "ready"); },
        [&daemon](DaemonProcess& d, Outcome&) { daemon = &d; });
  };
  s.final_checks = [](World& w, std::vector<std::string>& problems) {
    no_copy_left(w, problems);
    seeded_runs_kept(w, problems);
  };
  report(s.name, run_scenario(s));
}

}  // namespace
}  // namespace fw::test::crash
