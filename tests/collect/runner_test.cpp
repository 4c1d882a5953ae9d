// Plugin processes and the runner, with /bin/sh standing in for the interpreter.
#include "collect/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "collect/process.hpp"
#include "collect/support/collect_support.hpp"
#include "collect/support/log_capture.hpp"

namespace fw::collect {
namespace {

using test::eventually;
using test::file_exists;
using test::list_dir;
using test::process_alive;
using test::read_file;
using test::run_async;
using test::TempDir;
using test::write_file;

// Builds a temporary tree with preliminary and final output directories, a scripts directory and a
// state directory. Plugins write into the state directory so the test can inspect what they saw.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    prelim_ = dir_.file("work/prelim");
    final_ = dir_.file("work/final");
    scripts_ = dir_.file("scripts");
    state_ = dir_.file("state");
    std::filesystem::create_directories(prelim_);
    std::filesystem::create_directories(final_);
    std::filesystem::create_directories(state_);
    // The plugins are shell scripts despite their .py names, because /bin/sh is the interpreter.
    settings_.python_bin = "/bin/sh";
    // The limit is long enough that only tests which lower it can reach a timeout.
    settings_.per_script_timeout = Duration::from_secs(120);
    settings_.legacy = LegacyDirs{dir_.file("legacy/prelim"), dir_.file("legacy/final")};
  }

  // Writes an executable script that sets S to the state directory and F to the final directory
  // before the body runs; the runner passes the preliminary directory as $1.
  std::string plugin(const std::string& file, const std::string& body) {
    std::string p = scripts_ + "/" + file;
    write_file(p, "#!/bin/sh\nS=" + state_ + "\nF=" + final_ + "\n" + body + "\n", 0755);
    return p;
  }

  // The run id "run-1" and time 1700000000 passed here reappear in the arguments check and in the
  // log fields.
  RunReport run_one(const std::string& path) {
    return run_async<RunReport>([&]() { return run_plugin(path, prelim_, final_, settings_, "run-1", 1700000000); });
  }

  std::vector<RunReport> run_all(std::vector<std::string> plugins, uint64_t parallelism) {
    return run_async<std::vector<RunReport>>([&]() {
      return run_all_plugins(plugins, prelim_, final_, settings_, 1700000000, parallelism, "run-1");
    });
  }

  // Scripts write a pid to a .tmp file and rename it, so once the file exists its contents are
  // complete.
  int read_pid(const std::string& file) {
    EXPECT_TRUE(eventually([&] { return file_exists(file); }));
    return std::stoi(read_file(file));
  }

  TempDir dir_;
  std::string prelim_, final_, scripts_, state_;
  RunnerSettings settings_;
};

// Ignoring SIGPIPE and opening a descriptor without close-on-exec copies the service's state into
// the test process. The child must come out with no blocked or ignored signals, that descriptor
// closed, only HOME and PATH in its environment, "/" as working directory, and its own process
// group.
TEST_F(Runner, PluginSeesTheContractAndNothingOfTheService) {
  // The service ignores SIGPIPE and may hold descriptors without close-on-exec.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  int leaked = ::open("/dev/null", O_RDONLY);
  // At least 3 means it is not a standard stream, so finding it in the child can only mean it was
  // inherited.
  ASSERT_GE(leaked, 3);

  auto p = plugin("contract.py", R"(
cat /proc/$$/environ | tr '\0' '\n' > "$S/env"
pwd > "$S/cwd"
echo "$0|$1|$2|$#" > "$S/args"
# Read by the shell itself: while it starts a command the shell blocks every signal for a moment,
# so a command of its own (grep, say) could see that passing mask instead of the plugin's.
while read -r line; do case "$line" in SigBlk*|SigIgn*) echo "$line";; esac; done < /proc/$$/status > "$S/signals"
if [ -e /proc/$$/fd/)" + std::to_string(leaked) + R"( ]; then echo leaked > "$S/fd"; else echo closed > "$S/fd"; fi
read -r line < /proc/$$/stat; set -- $line; echo "$1 $5" > "$S/group"
)");
  // The run happens while SIGPIPE is ignored and the descriptor is open, so the child would
  // inherit both unless the runner resets them.
  RunReport r = run_one(p);
  ::close(leaked);
  sigaction(SIGPIPE, &old, nullptr);

  EXPECT_EQ(r.name, "contract");
  EXPECT_EQ(r.status, PluginStatus::Ok);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(state_ + "/env"), "HOME=/usr/libexec/halvex-ui-backend\nPATH=/bin:/sbin:/usr/bin:/usr/sbin\n");
  EXPECT_EQ(read_file(state_ + "/cwd"), "/\n");
  // The arguments are $0 the script path, $1 the preliminary directory, $2 the time option, and
  // two arguments in all.
  EXPECT_EQ(read_file(state_ + "/args"), p + "|" + prelim_ + "|--time=1700000000|2\n");
  EXPECT_EQ(read_file(state_ + "/signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(read_file(state_ + "/fd"), "closed\n");
  // Fields 1 and 5 of /proc/<pid>/stat are the pid and the process group id.
  std::istringstream group(read_file(state_ + "/group"));
  std::string pid, pgrp;
  group >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp) << "the plugin leads a process group of its own";
}

// A nonzero exit code gives FailedRun with that code, and death by signal gives Killed with no
// code. The last body writes 1 MB to stderr and then 70000 bytes to stdout, more than a default
// Linux pipe holds, so it only finishes if the runner drains both pipes while waiting.
TEST_F(Runner, ExitClassification) {
  struct Case {
    std::string body;
    PluginStatus status;
    std::optional<int32_t> exit_code;
  };
  const std::vector<Case> cases = {
      {"exit 0", PluginStatus::Ok, 0},
      {"exit 3", PluginStatus::FailedRun, 3},
      {"kill -TERM $$", PluginStatus::Killed, std::nullopt},
      {"head -c 1000000 /dev/zero >&2; head -c 70000 /dev/zero; exit 0", PluginStatus::Ok, 0},
  };
  for (const auto& c : cases) {
    RunReport r = run_one(plugin("p.py", c.body));
    // The report name is the file name without its ".py".
    EXPECT_EQ(r.name, "p");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.body;
  }
}

// With no process ever started there is no exit code to report.
TEST_F(Runner, InterpreterThatCannotStartIsAFailedRun) {
  settings_.python_bin = dir_.file("no/such/python");
  RunReport r = run_one(plugin("p.py", "exit 0"));
  EXPECT_EQ(r.status, PluginStatus::FailedRun);
  EXPECT_EQ(r.exit_code, std::nullopt);
}

// A bare name is resolved through the PATH the plugin gets. "bin/sh" contains a slash, so it is
// resolved against the child's working directory "/" and reaches /bin/sh.
TEST_F(Runner, BareInterpreterNameIsLookedUpInThePluginsPath) {
  struct Case {
    std::string python_bin;
    PluginStatus status;
    std::string spawn_error;  // empty: the plugin ran
  };
  const std::vector<Case> cases = {
      {"sh", PluginStatus::Ok, ""},
      {"bin/sh", PluginStatus::Ok, ""},  // with a "/", taken as it stands (from "/", the plugin's directory)
      {"no-such-interpreter-fw", PluginStatus::FailedRun, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case means log.one only sees that case's events.
    test::LogCapture log;
    settings_.python_bin = c.python_bin;
    RunReport r = run_one(plugin("p.py", "exit 0"));
    EXPECT_EQ(r.status, c.status) << c.python_bin;
    if (c.spawn_error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.python_bin;
      continue;
    }
    EXPECT_EQ(r.exit_code, std::nullopt);
    auto warn = log.one("plugin p failed to spawn: " + c.spawn_error);
    ASSERT_TRUE(warn) << c.python_bin;
    EXPECT_EQ((*warn)["level"], "WARN");
    EXPECT_EQ((*warn)["target"], "ferrowick.plugin");
    EXPECT_EQ((*warn)["fields"]["error"], c.spawn_error);
    EXPECT_EQ((*warn)["fields"]["plugin"], "p");
    EXPECT_EQ((*warn)["fields"]["run_id"], "run-1");
  }
}

// Listing the directory may itself hold a descriptor open, but it does so on both counts, so they
// stay comparable.
size_t open_descriptors() { return list_dir("/proc/self/fd").size(); }

// The injected exception makes the next run fail after the child has started. The runner must then
// kill the child's group, reap it and close its pipes.
TEST_F(Runner, RuntimeFailureAfterTheStartIsAFailedRunThatLeavesNothingBehind) {
  test::LogCapture log;
  // exec makes the recorded pid the sleeping process itself, so "not alive" means the kill reached
  // it.
  auto p = plugin("stuck.py", "echo $$ > \"$S/pid.tmp\" && mv \"$S/pid.tmp\" \"$S/pid\"\nexec sleep 1000");
  const size_t before = open_descriptors();
  // The exception arms only the next run, which the last step of this test confirms.
  collect::testing::fail_next_run(
      std::make_exception_ptr(std::system_error(EPERM, std::generic_category(), "epoll re-registration")));
  RunReport r = run_one(p);
  EXPECT_EQ(r.name, "stuck");
  EXPECT_EQ(r.status, PluginStatus::FailedRun);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(open_descriptors(), before) << "the child's pipes were left open";
  // The child was killed with its group and reaped before the run ended.
  if (file_exists(state_ + "/pid")) {
    EXPECT_FALSE(process_alive(std::stoi(read_file(state_ + "/pid"))));
  }
  // The expected text is the system_error's what(): the given prefix, then ": ", then the strerror
  // text for EPERM.
  const std::string error = "epoll re-registration: Operation not permitted";
  auto warn = log.one("plugin stuck run failed: " + error);
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["level"], "WARN");
  EXPECT_EQ((*warn)["target"], "ferrowick.plugin");
  EXPECT_EQ((*warn)["fields"]["error"], error);
  EXPECT_EQ((*warn)["fields"]["plugin"], "stuck");
  EXPECT_EQ((*warn)["fields"]["run_id"], "run-1");

  // The next run is not affected.
  EXPECT_EQ(run_one(plugin("fine.py", "exit 0")).status, PluginStatus::Ok);
}

// The background sleep shares the plugin's process group, and the JSON is written before the wait.
// Killing only the shell would leave bg alive, and deleting outputs on timeout would remove
// slow.json.
TEST_F(Runner, TimeoutKillsTheWholeGroupAndKeepsPartialOutputs) {
  settings_.per_script_timeout = Duration::from_secs(1);
  auto p = plugin("slow.py", R"(
echo '{"partial": true}' > "$1/slow.json"
sleep 1000 &
echo $! > "$S/bg.tmp" && mv "$S/bg.tmp" "$S/bg.pid"
sleep 1000
)");
  RunReport r = run_one(p);
  EXPECT_EQ(r.status, PluginStatus::Timeout);
  EXPECT_EQ(r.exit_code, std::nullopt);
  int bg = read_pid(state_ + "/bg.pid");
  EXPECT_TRUE(eventually([&] { return !process_alive(bg); })) << "the plugin's child survived";
  EXPECT_TRUE(file_exists(prelim_ + "/slow.json"));
}

// Makes the first wait of a plugin run for its child's end report readiness at once, while the
// child still runs; `then` runs at every later wait.
class EarlyWakeUp {
 public:
  // The hook returns true only on its first call, a readiness report while the child still runs.
  // Every later call runs `then` and returns false. The lambda captures this, so the object must
  // outlive every run that uses the hook.
  explicit EarlyWakeUp(std::function<void()> then) {
    collect::testing::set_wait_hook([this, then = std::move(then)] {
      if (++calls_ == 1) return true;
      if (then) then();
      return false;
    });
  }
  // Clearing the hook restores real waits for the tests that follow.
  ~EarlyWakeUp() { collect::testing::set_wait_hook({}); }
  int calls() const { return calls_; }

 private:
  // Atomic because the hook may be called from a thread other than the one reading calls().
  std::atomic<int> calls_{0};
};

// After the false wake-up the runner must go on waiting, rather than take the end as come or log
// "wait failed", and still get exit 0 and Ok.
TEST_F(Runner, WakeUpBeforeTheChildHasEndedIsNotItsEnd) {
  settings_.output_drain_limit = std::chrono::milliseconds(1000);
  test::LogCapture log;
  // The plugin cannot end before the runner has looked at it after the early wake-up: it waits
  // for a file that only the runner's next wait creates.
  auto p = plugin("waits.py", "i=0\nwhile [ ! -e \"$S/go\" ]; do sleep 0.01; i=$((i+1)); [ $i -gt 6000 ] && exit 9; done\nexit 0");
  EarlyWakeUp wake([this] { write_file(state_ + "/go", ""); });
  RunReport r = run_one(p);
  EXPECT_EQ(r.status, PluginStatus::Ok);
  EXPECT_EQ(r.exit_code, 0);
  // One call is the false wake-up; a second one is needed to create "go".
  EXPECT_GE(wake.calls(), 2);
  for (const auto& e : log.events()) {
    EXPECT_EQ(e["fields"].value("message", "").find("wait failed"), std::string::npos) << e.dump();
  }
}

// The deadline must still hold after a wait returned early without an end, giving Timeout after 1
// s instead of sleeping on.
TEST_F(Runner, TimeLimitHoldsAfterAnEarlyWakeUp) {
  settings_.per_script_timeout = Duration::from_secs(1);
  settings_.output_drain_limit = std::chrono::milliseconds(1000);
  auto p = plugin("sleeps.py", "exec sleep 1000");
  EarlyWakeUp wake(nullptr);
  RunReport r = run_one(p);
  EXPECT_EQ(r.status, PluginStatus::Timeout);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_GE(wake.calls(), 2);
}

// The background sleep keeps the output pipe open after the shell exits. With a 300 ms drain limit
// the run must end Ok without waiting for EOF, and the leftover process must still be gone
// afterwards.
TEST_F(Runner, LeftoverProcessHoldingTheOutputCannotHoldTheRun) {
  settings_.output_drain_limit = std::chrono::milliseconds(300);
  auto p = plugin("leaves.py", R"(
sleep 1000 &
echo $! > "$S/bg.tmp" && mv "$S/bg.tmp" "$S/bg.pid"
echo done
exit 0
)");
  RunReport r = run_one(p);
  EXPECT_EQ(r.status, PluginStatus::Ok);
  EXPECT_EQ(r.exit_code, 0);
  int bg = read_pid(state_ + "/bg.pid");
  EXPECT_TRUE(eventually([&] { return !process_alive(bg); })) << "the leftover process still holds the pipe";
}

// With parallelism 1, each plugin's end line comes before the next plugin's start line.
TEST_F(Runner, ParallelismOneRunsStrictlyInOrder) {
  std::vector<std::string> plugins;
  for (const char* n : {"a", "b", "c", "d"}) {
    plugins.push_back(plugin(std::string(n) + ".py", "echo \"start " + std::string(n) + "\" >> \"$S/log\"\n" +
                                                         "echo \"end " + n + "\" >> \"$S/log\""));
  }
  auto reports = run_all(plugins, 1);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(read_file(state_ + "/log"), "start a\nend a\nstart b\nend b\nstart c\nend c\nstart d\nend d\n");
}

// Replaying the log adds one on each start and removes one on each end, which gives the peak
// number running at once. A bound above four would let a later plugin start early and push the
// peak past 4. A bound below four would keep the first four from ever meeting, so they would exit
// 9 and not be Ok.
TEST_F(Runner, ParallelRunsNeverExceedTheBoundAndReportInListOrder) {
  // The first four wait until four plugins run at once, so the bound is reached; none of the
  // later six may start before one of them has ended.
  std::vector<std::string> plugins;
  for (int i = 0; i < 10; ++i) {
    std::string n = "p" + std::to_string(i);
    std::string body = "echo \"start " + n + "\" >> \"$S/log\"\nmkdir -p \"$S/started\"; touch \"$S/started/" + n + "\"\n";
    if (i < 4) {
      // The loop counts the marker files; each plugin touches its own before waiting.
      body += "i=0\nwhile [ $(ls \"$S/started\" | wc -l) -lt 4 ]; do sleep 0.01; i=$((i+1)); [ $i -gt 6000 ] && exit 9; done\n";
    }
    body += "echo \"end " + n + "\" >> \"$S/log\"";
    plugins.push_back(plugin(n + ".py", body));
  }
  auto reports = run_all(plugins, 4);
  ASSERT_EQ(reports.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reports[i].name, "p" + std::to_string(i));
    EXPECT_EQ(reports[i].status, PluginStatus::Ok) << reports[i].name;
  }
  std::istringstream log(read_file(state_ + "/log"));
  std::string word, name;
  int running = 0, peak = 0;
  while (log >> word >> name) {
    running += word == "start" ? 1 : -1;
    peak = std::max(peak, running);
  }
  EXPECT_EQ(peak, 4);
}

// a cannot finish until b has run, so a ends last, yet its report must still come first.
TEST_F(Runner, ReportsKeepSpawnOrderWhenCompletionDiffers) {
  auto a = plugin("a.py", "i=0\nwhile [ ! -e \"$S/b.done\" ]; do sleep 0.01; i=$((i+1)); [ $i -gt 6000 ] && exit 9; done\nexit 0");
  auto b = plugin("b.py", "touch \"$S/b.done\"");
  auto reports = run_all({a, b}, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "a");
  EXPECT_EQ(reports[0].status, PluginStatus::Ok);
  EXPECT_EQ(reports[1].name, "b");
}

TEST_F(Runner, SpecialPluginIsRetriedOnceAfterClearingItsScoopTargets) {
  auto a = plugin("a.py", "exit 0");
  auto special = plugin("backend_info.py", R"(
n=$(cat "$S/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$S/count"
if [ $n -eq 1 ]; then
  echo '{}' > "$1/summary.json"; echo '{}' > "$1/cluster-info.json"; echo x > "$F/cluster_clust1_report.tgz"
  exit 1
fi
if [ -e "$1/summary.json" ] || [ -e "$1/cluster-info.json" ] || [ -e "$F/cluster_clust1_report.tgz" ]; then exit 5; fi
exit 0
)");
  auto reports = run_all({a, special}, 4);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "a");
  EXPECT_EQ(reports[1].name, "backend_info");
  EXPECT_EQ(reports[1].status, PluginStatus::Ok);
  EXPECT_EQ(reports[1].exit_code, 0);
  EXPECT_EQ(read_file(state_ + "/count"), "2\n");
}

// A count of 1 shows the timed-out special plugin got no second attempt.
TEST_F(Runner, SpecialPluginTimeoutIsNotRetried) {
  settings_.per_script_timeout = Duration::from_secs(1);
  auto special = plugin("backend_info.py", R"(
n=$(cat "$S/count" 2>/dev/null || echo 0); echo $((n+1)) > "$S/count"
sleep 1000
)");
  auto reports = run_all({special}, 4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, PluginStatus::Timeout);
  EXPECT_EQ(read_file(state_ + "/count"), "1\n");
}

// After a successful special run, the legacy summary.json shows up in the preliminary directory
// and the legacy tarball is the only entry in final.
TEST_F(Runner, SuccessfulSpecialPluginScoopsTheLegacyOutputs) {
  write_file(settings_.legacy.preliminary + "/summary.json", "{\"legacy\": 1}");
  write_file(settings_.legacy.final_dir + "/cluster_clustZ_report.tgz", "tgz");
  auto special = plugin("backend_info.py", "exit 0");
  auto reports = run_all({special}, 4);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, PluginStatus::Ok);
  EXPECT_EQ(read_file(prelim_ + "/summary.json"), "{\"legacy\": 1}");
  EXPECT_EQ(list_dir(final_), (std::vector<std::string>{"cluster_clustZ_report.tgz"}));
}

// Here backend_info fails but is not last, so its count stays 1 and the legacy summary.json is
// left alone.
TEST_F(Runner, SpecialPluginOnlyLastIsSpecial) {
  // Elsewhere in the list it is an ordinary plugin: no retry, no scoop.
  write_file(settings_.legacy.preliminary + "/summary.json", "{}");
  auto special = plugin("backend_info.py", "n=$(cat \"$S/count\" 2>/dev/null || echo 0); echo $((n+1)) > \"$S/count\"; exit 1");
  auto z = plugin("z.py", "exit 0");
  auto reports = run_all({special, z}, 4);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "backend_info");
  EXPECT_EQ(reports[0].status, PluginStatus::FailedRun);
  EXPECT_EQ(read_file(state_ + "/count"), "1\n");
}

// qoz_error.json in a plugin's preliminary output turns a clean exit into FailedRun while keeping
// exit code 0; the other plugin's status is not affected.
TEST_F(Runner, ErrorFileTurnsASuccessfulPluginIntoAFailedRun) {
  auto a = plugin("a.py", "echo '{\"a\": \"Traceback ...\"}' > \"$1/qoz_error.json\"; exit 0");
  auto b = plugin("b.py", "exit 0");
  auto reports = run_all({a, b}, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PluginStatus::FailedRun);
  EXPECT_EQ(reports[0].exit_code, 0);
  EXPECT_EQ(reports[1].status, PluginStatus::Ok);
}

}  // namespace
}  // namespace fw::collect
