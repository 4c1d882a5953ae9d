#include "crash/support/crash_harness.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/sha.hpp"
#include "common/uuid.hpp"
#include "support/load.hpp"
#include "support/poll.hpp"

namespace fw::test::crash {

namespace stdfs = std::filesystem;
using deliver::testing::Endpoint;
using json = nlohmann::json;

namespace {

constexpr const char* kHostUuid = "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b";
// Past the orphan sweep's grace period of one hour.
constexpr time_t kAged = 2 * 3600;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

bool preloaded(const std::vector<std::string>& env) {
  for (const auto& e : env)
    if (e.rfind("LD_PRELOAD=", 0) == 0) return true;
  return false;
}

std::string file_sha256(const std::string& path, uint64_t& size, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = static_cast<bool>(f);
  size = 0;
  if (!ok) return "";
  Sha256 h;
  char buf[65536];
  while (f) {
    f.read(buf, sizeof buf);
    const auto n = f.gcount();
    if (n > 0) {
      h.update(buf, static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
    }
  }
  return to_hex(h.finish());
}

// The run id an archive's file name stands for ("{uuid}.tar.gz", "{uuid}.tar.gz.partial" or a
// bare UUID); empty when the name is none of these.
std::string run_of_file(std::string name) {
  for (const std::string suffix : {".tar.gz.partial", ".tar.gz"}) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  auto id = Uuid::parse(name);
  return id ? id->to_string() : "";
}

// The regular files in the spool and its temporary directory.
std::vector<std::string> spool_files(const World& w) {
  std::vector<std::string> out;
  for (const std::string& dir : {w.spool(), w.spool_tmp()}) {
    for (const std::string& name : list_dir(dir)) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
  }
  return out;
}

void age_spool(const World& w) {
  const time_t then = ::time(nullptr) - kAged;
  for (const std::string& path : spool_files(w)) {
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// The database's own checks: integrity and foreign keys.
void check_database(const World& w, std::vector<std::string>& problems) {
  const Rows integrity = query_db(w.db(), "PRAGMA integrity_check");
  if (!integrity.ok() || integrity.value() != "ok")
    problems.push_back("integrity_check: " + (integrity.ok() ? integrity.value() : integrity.error));
  const Rows fk = query_db(w.db(), "PRAGMA foreign_key_check");
  if (!fk.ok() || !fk.rows.empty())
    problems.push_back("foreign_key_check: " + (fk.ok() ? std::to_string(fk.rows.size()) + " rows" : fk.error));
}

// Every archive a live message names exists with its recorded size and digest.
void check_live_archives(const World& w, std::vector<std::string>& problems) {
  const Rows live = query_db(w.db(),
                             "SELECT id, status, payload_path, payload_size, payload_sha256 FROM outbox_messages "
                             "WHERE status IN ('Pending', 'InFlight', 'DeadLetter')");
  if (!live.ok()) {
    problems.push_back("reading the live messages: " + live.error);
    return;
  }
  for (const auto& r : live.rows) {
    uint64_t size = 0;
    bool readable = false;
    const std::string sha = file_sha256(r[2], size, readable);
    if (!readable)
      problems.push_back(r[1] + " message " + r[0] + ": archive missing: " + r[2]);
    else if (std::to_string(size) != r[3] || sha != r[4])
      problems.push_back(r[1] + " message " + r[0] + ": archive " + r[2] + " has " + std::to_string(size) +
                         " bytes, sha256 " + sha + "; recorded " + r[3] + ", " + r[4]);
  }
}

// What keeps a restarted service from being done: messages still waiting, or spool files that
// no message names (unless the service created its database beside them, and so keeps them for
// the sweep's grace period from its start). Empty when settled.
std::string unsettled(const World& w, bool orphans_kept) {
  const Rows waiting =
      query_db(w.db(), "SELECT id, status FROM outbox_messages WHERE status IN ('Pending', 'InFlight')");
  if (!waiting.ok()) return "reading the outbox: " + waiting.error;
  if (!waiting.rows.empty()) return "message " + waiting.rows[0][0] + " is still " + waiting.rows[0][1];
  const Rows refs = query_db(w.db(), "SELECT run_id FROM outbox_messages");
  if (!refs.ok()) return "reading the outbox: " + refs.error;
  std::set<std::string> referenced;
  for (const auto& r : refs.rows) referenced.insert(r[0]);
  for (const std::string& path : spool_files(w)) {
    const std::string run = run_of_file(stdfs::path(path).filename().string());
    if (run.empty()) return "a file no vacuum pass can judge: " + path;
    if (!referenced.count(run) && !orphans_kept) return "an orphan the vacuum did not remove: " + path;
  }
  return "";
}

// The archive part of an upload's multipart body.
std::string archive_part(const std::string& body) {
  const size_t start = body.find("\r\n\r\n");
  const size_t end = body.rfind("\r\n--");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return "";
  return body.substr(start + 4, end - start - 4);
}

// The keys: every report that left (uploaded, or sent by the loopback transport) went under the
// key of the run whose archive it is, and no two runs share an archive.
void check_keys(const World& w, const std::vector<std::pair<std::string, std::string>>& sent,
                std::vector<std::string>& problems) {
  const Rows runs = query_db(w.db(), "SELECT id, tarball_sha256 FROM ferrowick_runs WHERE tarball_sha256 IS NOT NULL");
  if (!runs.ok()) {
    problems.push_back("reading the runs: " + runs.error);
    return;
  }
  std::map<std::string, std::string> sha_of_run;
  std::map<std::string, std::string> run_of_sha;
  for (const auto& r : runs.rows) {
    sha_of_run[r[0]] = r[1];
    if (auto [it, fresh] = run_of_sha.emplace(r[1], r[0]); !fresh)
      problems.push_back("runs " + it->second + " and " + r[0] + " share the archive " + r[1]);
  }
  std::map<std::string, std::set<std::string>> keys_of_sha;
  for (const auto& [key, sha] : sent) keys_of_sha[sha].insert(key);
  for (const auto& [sha, keys] : keys_of_sha) {
    if (keys.size() > 1) {
      std::string all;
      for (const auto& k : keys) all += " " + k;
      problems.push_back("report " + sha + " sent under " + std::to_string(keys.size()) + " keys:" + all);
    }
    for (const auto& k : keys) {
      auto it = sha_of_run.find(k);
      if (it == sha_of_run.end())
        problems.push_back("report " + sha + " sent under " + k + ", which names no run");
      else if (it->second != sha)
        problems.push_back("report " + sha + " sent under the key of run " + k + ", whose archive is " + it->second);
    }
  }
  const Rows keyed = query_db(w.db(), "SELECT id, run_id, idempotency_key FROM outbox_messages");
  for (const auto& r : keyed.rows)
    if (r[1] != r[2]) problems.push_back("message " + r[0] + " of run " + r[1] + " carries the key " + r[2]);
}

// Every collected report (a run that reached the outbox) was delivered or is a dead letter;
// the seed's reports that had ended before (and may be gone since) are left out.
void check_delivered(const World& w, std::vector<std::string>& problems) {
  const Rows open = query_db(
      w.db(),
      "SELECT r.id, r.status FROM ferrowick_runs r WHERE r.status = 'EnqueueingReady' OR (r.status = 'Enqueued' "
      "AND r.sent_at IS NULL AND NOT EXISTS (SELECT 1 FROM outbox_messages m WHERE m.run_id = r.id AND "
      "m.status = 'DeadLetter'))");
  if (!open.ok()) problems.push_back("reading the runs: " + open.error);
  for (const auto& r : open.rows)
    if (!w.ended_runs.count(r[0]))
      problems.push_back("run " + r[0] + " (" + r[1] + ") neither delivered nor dead-lettered");
}

std::string crash_line(const World& w) {
  std::ifstream f(w.report());
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("crash ", 0) == 0) return line.substr(6);
  return "";
}

// The kind of call a crash line names ("12 before fsync /path" gives "fsync").
std::string crash_kind(const std::string& line) {
  std::istringstream in(line);
  std::string n, when, kind;
  in >> n >> when >> kind;
  return kind;
}

// One worker: a world and the endpoint its restarted daemons deliver to.
struct Worker {
  std::unique_ptr<World> world;
  std::unique_ptr<Endpoint> endpoint;
};

// The restart after a crash point: a daemon that delivers to the endpoint, with the spool aged
// past the sweep's grace period; it runs until every report is delivered or dead-lettered and
// its first vacuum pass has removed what no message names. Returns the uploads it made, as
// (key, archive digest).
std::vector<std::pair<std::string, std::string>> restart_and_settle(const Scenario& s, World& w, Endpoint& ep,
                                                                    bool crashed, std::vector<std::string>& problems) {
  age_spool(w);
  const int before = ep.requests();
  // A send has a second (the lease less its headroom) to complete; a slow binary on a loaded
  // machine can miss it, and the retry then comes after a second, not after the usual 30.
  const std::string cfg =
      w.config("verify", "kind = \"http\"\nidle_poll = \"100ms\"\nendpoint_primary = \"" + ep.url() + "\"\n",
               "retry_base = \"1s\"\nretry_max_backoff = \"1s\"\n");
  {
    DaemonProcess d(daemon_options(w, cfg, 3600, {}, s.exports));
    // Up to its signal handlers and its control socket; a SIGTERM before them would end it
    // as the default action does.
    if (!wait_goal(d, [&d] { return logged(d, "ready") && logged(d, "operator listener up"); }))
      problems.push_back("the restarted daemon did not start:\n" + d.stderr_text());
    else if (crashed && s.resume_with_daemon)
      s.resume_with_daemon(w, problems);
    std::string why;
    const bool settled = eventually(
        [&] {
          why = unsettled(w, logged(d, "outbox database created beside a spool that holds archives; they are kept for "
                                       "the grace period before the sweep removes them"));
          return why.empty() || has_ended(d.pid());
        },
        std::chrono::milliseconds(20));
    if (!settled || !why.empty()) problems.push_back("the restarted daemon did not settle: " + why);
    d.signal(SIGTERM);
    const int code = d.wait_exit();
    if (code != 0)
      problems.push_back("the restarted daemon ended with " + std::to_string(code) + ":\n" + d.stderr_text());
  }
  std::vector<std::pair<std::string, std::string>> uploads;
  const int after = ep.requests();
  for (int i = before + 1; i <= after; ++i)
    uploads.emplace_back(ep.header(i, "Idempotency-Key").value_or("(none)"), sha256_hex(archive_part(ep.body(i))));
  return uploads;
}

// One crash point: reset, the step with the crash environment, the checks of the crashed state,
// the restart and the final checks. Returns the crash line, empty when the run was not killed.
std::string run_point(const Scenario& s, Worker& worker, const Plan& plan, long n, bool& killed) {
  World& w = *worker.world;
  w.restore_seed();
  SCOPED_TRACE(s.name + ", crash before/after: " + plan.name + ", N = " + std::to_string(n));

  std::vector<std::string> problems;
  Outcome o = s.act(w, crash_env(w, plan, n, s.exports));
  killed = o.killed;
  const std::string line = crash_line(w);
  problems.insert(problems.end(), o.problems.begin(), o.problems.end());

  if (killed) {
    // Before the first migration there is no table to look at.
    if (file_exists(w.db())) {
      check_database(w, problems);
      const Rows tables = query_db(w.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'outbox_messages'");
      if (tables.value() != "0") check_live_archives(w, problems);
    }
    if (s.resume_before) s.resume_before(w, problems);
  }
  std::vector<std::pair<std::string, std::string>> sent = restart_and_settle(s, w, *worker.endpoint, killed, problems);
  for (const auto& l : o.sends) sent.emplace_back(l.run_id, l.sha256);

  check_database(w, problems);
  check_live_archives(w, problems);
  check_delivered(w, problems);
  check_keys(w, sent, problems);
  if (file_exists(w.leak_marker()))
    problems.push_back("the preloaded library reached a plugin: " + read_file(w.leak_marker()));
  if (s.final_checks) s.final_checks(w, problems);

  for (const auto& p : problems) ADD_FAILURE() << "crash at: " << (line.empty() ? "(none)" : line) << "\n" << p;
  return line;
}

// The calls the plan counts in the scenario's step run without a crash point; -1 when the step
// reported none (it did not end normally).
long count_calls(const Scenario& s, World& w, const Plan& plan) {
  w.restore_seed();
  s.act(w, crash_env(w, plan, 0, s.exports));
  std::ifstream f(w.report());
  long calls = -1;
  for (std::string line; std::getline(f, line);)
    if (line.rfind("calls ", 0) == 0) calls = std::strtol(line.c_str() + 6, nullptr, 10);
  return calls;
}

// Runs the points `point(1)`, `point(2)`, ... (ascending; 0 when there are no more) on the
// workers, until one completes without being killed; points past it are not started. Adds to
// `summary`; returns the first point that completed, LONG_MAX when none did.
long sweep_stage(const Scenario& s, std::vector<Worker>& workers, const Plan& plan,
                 const std::function<long(long)>& point, PlanSummary& summary) {
  std::atomic<long> next{1};
  std::atomic<long> stop{LONG_MAX};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (auto& worker : workers) {
    threads.emplace_back([&, wp = &worker] {
      for (;;) {
        const long n = point(next.fetch_add(1));
        if (n == 0 || n > stop.load()) return;
        bool killed = false;
        const std::string line = run_point(s, *wp, plan, n, killed);
        std::lock_guard<std::mutex> l(mu);
        if (killed) {
          ++summary.killed;
          ++summary.by_kind[crash_kind(line)];
        } else if (n < stop.load()) {
          stop.store(n);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return stop.load();
}

}  // namespace

int worker_count(bool waits, int cpus, const char* setting) {
  long n = 0;
  if (setting) {
    n = std::strtol(setting, nullptr, 10);
  } else {
    n = std::min(cpus / 2, 4);
    if (n < 1) n = 1;
    if (waits) n *= 2;
  }
  return n < 1 ? 1 : static_cast<int>(n);
}

std::vector<long> Sweep::points(long calls) const {
  std::vector<long> out;
  for (long n = 1; n <= calls + 1; ++n)
    if (full() || n <= head || n % every == 0 || n >= calls + 1 - tail) out.push_back(n);
  return out;
}

std::string Sweep::describe() const {
  if (full()) return "every point";
  const char* suffix = every == 2 ? "nd" : every == 3 ? "rd" : "th";
  return "points 1-" + std::to_string(head) + ", every " + std::to_string(every) + suffix + ", the " +
         std::to_string(tail) + " before the end and the end";
}

std::optional<Sweep> sweep_for_build(bool instrumented, const char* setting) {
  const std::string chosen = setting ? setting : instrumented ? "sample" : "full";
  if (chosen == "full") return Sweep{};
  if (chosen == "sample") return Sweep{3, 8, 3};
  return std::nullopt;
}

// The sanitizer settings of this process, so that an instrumented binary reports as the tests
// do; the preloaded library comes before the sanitizer's runtime, which must not refuse that.
std::vector<std::string> sanitizer_env(bool preloaded) {
  std::vector<std::string> out;
  std::string asan = env_or("ASAN_OPTIONS", "");
  if (preloaded) asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
  if (!asan.empty()) out.push_back("ASAN_OPTIONS=" + asan);
  for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}


std::string Rows::value() const {
  if (!ok()) return error;
  if (rows.empty() || rows[0].empty()) return "(no row)";
  return rows[0][0];
}

Rows query_db(const std::string& db, const std::string& sql) {
  Rows out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.error = "cannot open " + db + ": " + (h ? sqlite3_errmsg(h) : "out of memory");
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = "cannot prepare: " + std::string(sqlite3_errmsg(h));
  } else {
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        out.error = "cannot step: " + std::string(sqlite3_errmsg(h));
        break;
      }
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

const std::vector<Plan>& plans() {
  static const std::vector<Plan> all = {
      {"before", "write,fsync,rename,unlink,mkdir,link", "before"},
      {"after", "fsync,rename,unlink,mkdir,link", "after"},
  };
  return all;
}

World::World(std::string dir) : dir_(std::move(dir)) {
  write_file(dir_ + "/scripts/a.py",
             "#!/bin/sh\n"
             "if [ -n \"$LD_PRELOAD\" ]; then echo \"$LD_PRELOAD\" > '" +
                 leak_marker() +
                 "'; fi\n"
                 "echo '{\"a\": 1}' > \"$1/a.json\"\n",
             0755);
  stdfs::create_directories(dir_ + "/no-scripts");
  stdfs::create_directories(var_lib());
}

std::string World::config(const std::string& name, const std::string& sender, const std::string& outbox_extra,
                          const std::string& scheduler_extra, const std::string& scripts) const {
  const std::string path = dir_ + "/" + name + ".toml";
  std::ofstream f(path, std::ios::trunc);
  f << "[scheduler]\n"
    << scheduler_extra << "[builder]\npreliminary_dir = \"" << dir_ << "/work/prelim\"\nfinal_dir = \"" << dir_
    << "/work/final\"\n"
    << "[outbox]\nspool_dir = \"" << spool() << "/\"\nlease_duration = \"2s\"\nlease_headroom = \"1s\"\n"
    << outbox_extra << outbox << "[plugins]\nscripts_dir = \"" << dir_ << "/" << scripts
    << "\"\npython_bin = \"/bin/sh\"\n"
    << "[sender]\n"
    << sender << "[operator]\nsocket_path = \"" << socket() << "\"\n"
    << "[logging]\nformat = \"json\"\nlevel = \"info\"\n[metrics]\nenabled = false\n";
  return path;
}

namespace {

// A copy of a directory tree whose files keep their times: the orphan sweep judges files by
// their age.
void copy_tree(const std::string& from, const std::string& to) {
  stdfs::remove_all(to);
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  for (const auto& e : stdfs::recursive_directory_iterator(from)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const std::string copy = to + "/" + stdfs::relative(e.path(), from).string();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, copy.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

void World::save_seed() const { copy_tree(state(), dir_ + "/seed"); }

void World::restore_seed() const {
  stdfs::remove_all(dir_ + "/work");
  stdfs::remove(report());
  stdfs::remove(leak_marker());
  copy_tree(dir_ + "/seed", state());
}

std::vector<std::string> crash_env(const World& w, const Plan& plan, long n, bool exports) {
  std::string paths = w.state() + "/";
  // Inside the daemon's mount namespace the stand-in is seen as /var/lib.
  if (exports) paths += ":/var/lib/ferrowick/";
  return {"LD_PRELOAD=" FW_CRASHPOINT,        "FW_CRASH_CALLS=" + plan.calls, "FW_CRASH_WHEN=" + plan.when,
          "FW_CRASH_AT=" + std::to_string(n), "FW_CRASH_PATHS=" + paths,      "FW_CRASH_IGNORE=-shm",
          "FW_CRASH_REPORT=" + w.report()};
}

ProcessResult run_once(const std::string& config, const std::vector<std::string>& env) {
  SpawnOptions o;
  o.inherit_env = false;
  o.env = env;
  for (auto& e : sanitizer_env(preloaded(env))) o.env.push_back(e);
  o.env.push_back("PATH=/usr/bin:/bin");
  o.env.push_back(kHostUuid);
  return ferrowick({"--config", config, "run", "--once"}, o);
}

ProcessResult client(const World& w, std::vector<std::string> args) {
  args.push_back("--socket");
  args.push_back(w.socket());
  return ferrowick(args);
}

DaemonProcess::Options daemon_options(const World& w, const std::string& config, int tick_secs,
                                      const std::vector<std::string>& env, bool exports) {
  DaemonProcess::Options o;
  o.args = {"--config", config, "run"};
  o.env = {"QOZ_TICK_INTERVAL_SECS=" + std::to_string(tick_secs)};
  for (const auto& e : sanitizer_env(preloaded(env))) {
    // The shell of the mount namespace keeps the last of two equal names, which would be this
    // process's own settings: these travel under another name and are put back for the daemon.
    if (exports && e.rfind("ASAN_OPTIONS=", 0) == 0)
      o.env.push_back("FW_CRASH_ASAN_OPTIONS=" + e.substr(13));
    else
      o.env.push_back(e);
  }
  for (const auto& e : env) {
    // Through the mount namespace's helpers the library travels under another name and is put
    // in place only for the daemon itself.
    if (exports && e.rfind("LD_PRELOAD=", 0) == 0)
      o.env.push_back("FW_CRASH_PRELOAD=" + e.substr(11));
    else
      o.env.push_back(e);
  }
  if (exports)
    o.prefix = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /var/lib && exec /usr/bin/env LD_PRELOAD=\"$FW_CRASH_PRELOAD\" "
                "ASAN_OPTIONS=\"$FW_CRASH_ASAN_OPTIONS\" \"$@\"",
                w.var_lib()};
  return o;
}

bool logged(const DaemonProcess& d, const std::string& message) {
  for (const auto& m : d.messages())
    if (m == message) return true;
  return false;
}

bool has_ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool wait_goal(const DaemonProcess& d, const std::function<bool()>& goal) {
  bool reached = false;
  eventually(
      [&] {
        reached = goal();
        return reached || has_ended(d.pid());
      },
      std::chrono::milliseconds(20));
  return reached;
}

bool can_export() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    const ProcessResult probe = run_command({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
    return probe.exited && probe.status == 0;
  }();
  return ok;
}

std::vector<LoopbackSend> loopback_sends(const DaemonProcess& d) {
  std::vector<LoopbackSend> out;
  for (const json& e : d.events())
    if (e.value("target", "") == "ferrowick.sender.loopback" && e.contains("fields"))
      out.push_back({e["fields"].value("run_id", ""), e["fields"].value("sha256", "")});
  return out;
}

std::vector<PlanSummary> run_scenario(const Scenario& s) {
  const std::optional<Sweep> sweep = sweep_for_build(instrumented_build(), std::getenv("FW_CRASH_SWEEP"));
  if (!sweep) {
    ADD_FAILURE() << "FW_CRASH_SWEEP is " << std::getenv("FW_CRASH_SWEEP") << "; it can be full or sample";
    return {};
  }
  TempDir root;
  std::vector<Worker> workers(
      static_cast<size_t>(worker_count(s.waits, usable_cpus(), std::getenv("FW_CRASH_WORKERS"))));
  {
    std::vector<std::thread> setup;
    for (size_t i = 0; i < workers.size(); ++i) {
      setup.emplace_back([&, i] {
        workers[i].world = std::make_unique<World>(root.path() + "/w" + std::to_string(i));
        workers[i].endpoint = std::make_unique<Endpoint>();
        s.seed(*workers[i].world);
        workers[i].world->save_seed();
      });
    }
    for (auto& t : setup) t.join();
  }

  std::vector<PlanSummary> out;
  for (const Plan& plan : plans()) {
    PlanSummary summary;
    summary.plan = plan.name;
    summary.swept = sweep->describe();
    long last = 0;
    long end = LONG_MAX;
    if (!sweep->full()) {
      const long calls = count_calls(s, *workers[0].world, plan);
      if (calls < 0) {
        ADD_FAILURE() << s.name << ", " << plan.name << ": the step without a crash point reported no count";
        continue;
      }
      const std::vector<long> points = sweep->points(calls);
      const auto sampled = [&points](long i) { return i <= static_cast<long>(points.size()) ? points[i - 1] : 0; };
      end = sweep_stage(s, workers, plan, sampled, summary);
      last = points.back();
    }
    // Every point; in a sample, those past its end while runs are still killed (a step whose
    // count of calls varies from run to run).
    if (end == LONG_MAX) end = sweep_stage(s, workers, plan, [last](long i) { return last + i; }, summary);
    summary.completed_at = end == LONG_MAX ? 0 : end;
    out.push_back(std::move(summary));
  }
  return out;
}

std::string describe(const std::string& scenario, const std::vector<PlanSummary>& summaries) {
  std::ostringstream o;
  o << scenario << ":";
  for (const auto& p : summaries) {
    o << " [" << p.plan << " (" << p.swept << "): " << p.killed << " crash points (";
    bool first = true;
    for (const auto& [kind, count] : p.by_kind) {
      o << (first ? "" : ", ") << kind << " " << count;
      first = false;
    }
    o << "), completed at N = " << p.completed_at << "]";
  }
  return o.str();
}

}  // namespace fw::test::crash
