// Crash consistency on the real binary: a scenario is run once for every crash point (the N-th
// file-system call of a kind, killed with SIGKILL by the preloaded crashpoint library), the
// service is restarted after each kill, and what the outbox promises is checked:
//   - the database passes its integrity and foreign-key checks;
//   - every archive named by a Pending, InFlight or DeadLetter message exists with its recorded
//     size and SHA-256 (right after the kill and again at the end);
//   - after a restart with a reachable endpoint, every collected report ends Acked or DeadLetter;
//   - no report is sent under two idempotency keys (the endpoint records every key, the loopback
//     transport logs every send);
//   - nothing is left in the spool that a vacuum pass does not remove (the files' times are
//     moved back past the sweep's grace period before the restart).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/support/daemon_support.hpp"
#include "deliver/support/endpoint.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test::crash {

// The rows of `sql` on the database at `db` (every column as text, NULL as "NULL"); an empty
// list and a failure text in `error` when it cannot be read.
struct Rows {
  std::vector<std::vector<std::string>> rows;
  std::string error;
  bool ok() const { return error.empty(); }
  // The first column of the first row; "(no row)" when none, the error text on failure.
  std::string value() const;
};
Rows query_db(const std::string& db, const std::string& sql);

// Where a crash point is placed: the kinds of calls counted, and whether the process dies just
// before the N-th of them or just after it returned.
struct Plan {
  std::string name;
  std::string calls;
  std::string when;
};
// Every durable call before it is made; the calls that complete a durable step (a sync, a
// rename, an unlink, a new directory, a second name) also right after they returned.
const std::vector<Plan>& plans();

// One worker's setting: a directory with the plugin, the configurations, the state (database,
// spool, the stand-in for /var/lib) and the work directories. The state is reset from the
// seed before every crash point; paths stay the same, so the seeded rows stay valid.
class World {
 public:
  explicit World(std::string dir);

  const std::string& dir() const { return dir_; }
  std::string state() const { return dir_ + "/state"; }
  std::string spool() const { return state() + "/spool"; }
  std::string spool_tmp() const { return spool() + "/.tmp"; }
  std::string db() const { return state() + "/state.db"; }
  std::string socket() const { return dir_ + "/control.sock"; }
  // Mounted over /var/lib for the daemons of a scenario that exports.
  std::string var_lib() const { return state() + "/var-lib"; }
  std::string exports() const { return var_lib() + "/ferrowick/exports"; }
  std::string report() const { return dir_ + "/crash-report"; }
  // Written by the plugin when the preloaded library reached it.
  std::string leak_marker() const { return dir_ + "/plugin-saw-preload"; }

  // Writes {dir}/{name}.toml and returns its path. `sender` is the [sender] body;
  // `outbox_extra` and `scheduler_extra` are added to their sections; `scripts` names the
  // plugin directory ("scripts" or "no-scripts").
  std::string config(const std::string& name, const std::string& sender, const std::string& outbox_extra = "",
                     const std::string& scheduler_extra = "", const std::string& scripts = "scripts") const;

  void save_seed() const;
  void restore_seed() const;

  // What a scenario's seed wants to remember (message ids and the like).
  std::map<std::string, std::string> facts;
  // Runs of the seed whose reports had already ended (delivered or dead-lettered, and then
  // perhaps deleted by a vacuum) before the step under test.
  std::set<std::string> ended_runs;
  // Settings added to the [outbox] section of every configuration written from now on, the
  // restarted daemon's included.
  std::string outbox;

 private:
  std::string dir_;
};

// The environment of a process that is to die at crash point `n` of `plan`.
std::vector<std::string> crash_env(const World& w, const Plan& plan, long n, bool exports);

// `ferrowick run --once` with the configuration, plus `env` (the crash environment or nothing).
ProcessResult run_once(const std::string& config, const std::vector<std::string>& env = {});
// One client command against the world's control socket.
ProcessResult client(const World& w, std::vector<std::string> args);

// The options of a daemon run: the configuration, the tick interval, the environment; in a
// private mount namespace with the world's stand-in over /var/lib when `exports` is set.
DaemonProcess::Options daemon_options(const World& w, const std::string& config, int tick_secs,
                                      const std::vector<std::string>& env, bool exports);
// Whether the daemon has logged an event with this message.
bool logged(const DaemonProcess& d, const std::string& message);
// True once the process has ended (it stays waitable).
bool has_ended(int pid);
// Waits until `goal` holds or the daemon has ended (generous deadline); true when the goal held.
bool wait_goal(const DaemonProcess& d, const std::function<bool()>& goal);

// Root may make mount namespaces; the export steps need one.
bool can_export();

// A report sent by the loopback transport, as its log event tells: the run and the digest.
struct LoopbackSend {
  std::string run_id;
  std::string sha256;
};
std::vector<LoopbackSend> loopback_sends(const DaemonProcess& d);

// What the step under test did.
struct Outcome {
  bool killed = false;
  std::vector<LoopbackSend> sends;
  std::vector<std::string> problems;  // failures of the step that are not a crash
};

struct Scenario {
  std::string name;
  // Whether the scenario mostly waits (for the daemon's tick) rather than computes: it runs
  // twice as many crash points at once (see worker_count).
  bool waits = false;
  bool exports = false;  // its daemons run with the /var/lib stand-in
  // Builds the state every crash point starts from (then saved as the seed).
  std::function<void(World&)> seed;
  // The step under test, with the crash environment.
  std::function<Outcome(World&, const std::vector<std::string>& env)> act;
  // After a crash, before the restarted daemon: the step again, as an operator would (optional).
  std::function<void(World&, std::vector<std::string>& problems)> resume_before;
  // After a crash, against the restarted daemon once its control socket is up (optional).
  std::function<void(World&, std::vector<std::string>& problems)> resume_with_daemon;
  // The scenario's own checks at the end of every crash point (optional).
  std::function<void(World&, std::vector<std::string>& problems)> final_checks;
};

// Crash points run at once, each in a world of its own: FW_CRASH_WORKERS when set; otherwise
// half the usable processors (at most 4), twice that for a scenario that mostly waits; at least
// 1. The same in an instrumented build: ctest runs one such test at a time, and fewer workers
// would only make it last longer (the sample of points is what makes that build's sweep cheaper).
int worker_count(bool waits, int cpus, const char* setting);

// Which crash points of a plan are swept: every one (N = 1, 2, ... until a run completes), or a
// fixed sample of those of a plan whose step, run once without a crash point, made `calls`
// counted calls: the first `head`, every `every`-th, the `tail` before the end and the end
// (calls + 1, the run that completes). The same points every run, so a failure repeats.
struct Sweep {
  long head = 0;
  long every = 1;
  long tail = 0;

  bool full() const { return every <= 1; }
  // The sample, ascending.
  std::vector<long> points(long calls) const;
  // "every point", or which points the sample holds.
  std::string describe() const;
};
// The sweep of this build: every point in a plain build; in an instrumented build, whose binary
// runs several times slower, the first 3, every 8th, the 3 before the end and the end. `setting`
// (FW_CRASH_SWEEP) chooses: "full" or "sample"; nothing for any other value.
std::optional<Sweep> sweep_for_build(bool instrumented, const char* setting);

// How a plan went: the crash points tried (the runs that were killed), the calls they were
// killed at by kind, and the N of the run that completed.
struct PlanSummary {
  std::string plan;
  std::string swept;  // which points were run (Sweep::describe)
  long killed = 0;
  long completed_at = 0;
  std::map<std::string, long> by_kind;
};

// Runs every plan of the scenario for N = 1, 2, ... (all of them, or this build's sample of them)
// until a run completes without being killed.
std::vector<PlanSummary> run_scenario(const Scenario& s);

// A one-line account of the summaries, for the test's log.
std::string describe(const std::string& scenario, const std::vector<PlanSummary>& summaries);

// The sanitizer settings of this process, for a binary the test starts, so that an instrumented
// one reports as the tests do; with `preloaded`, the preloaded library may come before the
// sanitizer's runtime.
std::vector<std::string> sanitizer_env(bool preloaded);

}  // namespace fw::test::crash
