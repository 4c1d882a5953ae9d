// End-to-end runs of the built program: exit statuses, what goes to which stream, and the
// exact texts of `config validate` and of the entry's error line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

const std::string kHostUuid = "QOZ_HOST_UUID=0123456789abcdef0123456789abcdef";

// A configuration that validates and logs as text on standard error.
const std::string kGoodConfig = "[logging]\nformat = \"text\"\nlevel = \"info\"\n";
const std::string kInvalidConfig = "[scheduler]\nmax_parallel_scripts = 0\n";
const std::string kUnreadableConfig = "[daemon]\ninteractive = 5\n";
const std::string kEmptySpoolConfig = "[outbox]\nspool_dir = \"\"\n";

size_t count_lines(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// "ferrowick: <prefix><R>: <R>\n": a reading error shown once in the Parse error's own text
// and once more as its cause.
void expect_doubled_report(const std::string& err, const std::string& prefix) {
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  ASSERT_EQ(err.back(), '\n');
  std::string rest = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  ASSERT_EQ(rest.size() % 2, 0u) << rest;
  size_t half = (rest.size() - 2) / 2;
  std::string report = rest.substr(0, half);
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(rest, report + ": " + report) << err;
}

// ---- config validate -------------------------------------------------------------------------

TEST(ConfigValidate, PrintsOkWithThePathAsGiven) {
  TempDir dir;
  std::string path = dir.write("good.toml", kGoodConfig);
  auto r = ferrowick({"config", "validate", "--file", path});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, "ok: " + path + "\n");
  EXPECT_EQ(r.err, "");

  // A relative path is echoed as typed, not resolved.
  SpawnOptions in_dir;
  in_dir.cwd = dir.path();
  r = ferrowick({"config", "validate", "--file=./good.toml"}, in_dir);
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, "ok: ./good.toml\n");
}

TEST(ConfigValidate, ReportsConfigurationErrorsWithoutContext) {
  TempDir dir;
  std::string missing = dir.file("missing.toml");
  std::string invalid = dir.write("invalid.toml", kInvalidConfig);
  std::string empty_spool = dir.write("empty_spool.toml", kEmptySpoolConfig);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"config", "validate", "--file", missing}, "ferrowick: config file not found: " + missing + "\n"},
      // A directory cannot be read as a file either.
      {{"config", "validate", "--file", dir.path()}, "ferrowick: config file not found: " + dir.path() + "\n"},
      {{"config", "validate", "--file", invalid},
       "ferrowick: validation failed at scheduler.max_parallel_scripts: must be >= 1\n"},
      {{"config", "validate", "--file", empty_spool},
       "ferrowick: validation failed at outbox.spool_dir: must not be empty\n"},
      // An endless file is refused at the bound, not read until memory runs out.
      {{"config", "validate", "--file", "/dev/zero"},
       "ferrowick: config file too large: /dev/zero (more than 1048576 bytes)\n"},
  };
  for (const auto& c : cases) {
    auto r = ferrowick(c.args);
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ConfigValidate, ParseErrorShowsTheReadingErrorTwice) {
  TempDir dir;
  std::string path = dir.write("bad.toml", kUnreadableConfig);
  auto r = ferrowick({"config", "validate", "--file", path});
  EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
  EXPECT_EQ(r.out, "");
  expect_doubled_report(r.err, "ferrowick: failed to parse " + path + ": ");
  EXPECT_NE(r.err.find("invalid type: integer `5`, expected a boolean"), std::string::npos) << r.err;
}

TEST(ConfigValidate, TextsTheTomlLibraryMishandlesGetAPositionedError) {
  TempDir dir;
  // A text ending in a lone carriage return, and a non-ASCII character in a bare key.
  const std::pair<std::string, std::string> cases[] = {
      {"# comment\r\n\r", "TOML parse error at line 2, column 1"},
      {"[a\xC3\xA9]\n", "TOML parse error at line 1, column 3"},
  };
  for (const auto& [content, where] : cases) {
    const std::string path = dir.write("bad.toml", content);
    auto r = ferrowick({"config", "validate", "--file", path});
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    expect_doubled_report(r.err, "ferrowick: failed to parse " + path + ": ");
    EXPECT_EQ(r.err.find(where), std::string("ferrowick: failed to parse " + path + ": ").size()) << r.err;
  }
}

TEST(ConfigValidate, IgnoresTheGlobalConfigPath) {
  struct stat st;
  if (::stat("/etc/ferrowick/config.toml", &st) == 0) GTEST_SKIP() << "a system configuration file exists";
  TempDir dir;
  std::string good = dir.write("good.toml", kGoodConfig);
  auto r = ferrowick({"--config", good, "config", "validate"});
  EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
  EXPECT_EQ(r.err, "ferrowick: config file not found: /etc/ferrowick/config.toml\n");
}

TEST(ConfigValidate, FailsWhenStandardOutputIsAClosedPipe) {
  TempDir dir;
  std::string path = dir.write("good.toml", kGoodConfig);
  SpawnOptions opts;
  opts.stdout_closed_pipe = true;
  auto r = ferrowick({"config", "validate", "--file", path}, opts);
  // SIGPIPE is ignored, so the write fails and is reported instead of killing the process.
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ferrowick: write to standard output: Broken pipe (os error 32)\n");
}

// ---- run: the steps before the daemon --------------------------------------------------------

TEST(RunEntry, StopsBeforeLoggingOnConfigurationAndHostErrors) {
  TempDir dir;
  std::string good = dir.write("good.toml", kGoodConfig);
  std::string invalid = dir.write("invalid.toml", kInvalidConfig);
  std::string unreadable = dir.write("bad.toml", kUnreadableConfig);
  std::string empty_spool = dir.write("empty_spool.toml", kEmptySpoolConfig);
  struct Case {
    std::vector<std::string> args;
    std::string env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--config", invalid, "run"}, kHostUuid,
       "ferrowick: config validation: validation failed at scheduler.max_parallel_scripts: must be >= 1\n"},
      {{"run", "--once", "--config", invalid}, kHostUuid,
       "ferrowick: config validation: validation failed at scheduler.max_parallel_scripts: must be >= 1\n"},
      // No subcommand at all behaves as `run`.
      {{"--config", invalid}, kHostUuid,
       "ferrowick: config validation: validation failed at scheduler.max_parallel_scripts: must be >= 1\n"},
      {{"--config", empty_spool, "run"}, kHostUuid,
       "ferrowick: config validation: validation failed at outbox.spool_dir: must not be empty\n"},
      // The defaults are validated too: a tick interval longer than the report period fails.
      {{"--config", dir.file("missing.toml"), "run"}, "QOZ_TICK_INTERVAL_SECS=604801",
       "ferrowick: config validation: validation failed at scheduler.report_period: must be >= 604801s (one "
       "daemon tick interval)\n"},
      {{"--config", good, "run"}, "QOZ_HOST_UUID=nope", "ferrowick: /etc/machine-id is malformed: nope\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.env = {c.env};
    auto r = ferrowick(c.args, opts);
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  SpawnOptions opts;
  opts.env = {kHostUuid};
  auto r = ferrowick({"--config", unreadable, "run"}, opts);
  EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
  expect_doubled_report(r.err, "ferrowick: loading " + unreadable + ": failed to parse " + unreadable + ": ");
}

TEST(RunEntry, AMissingFileFailsValidationButRunGoesOnWithTheDefaults) {
  struct stat st;
  if (::stat("/run/systemd/journal/socket", &st) == 0)
    GTEST_SKIP() << "a journal is listening: a run on the defaults would start collecting";
  TempDir dir;
  const std::string missing = dir.file("missing.toml");
  auto v = ferrowick({"config", "validate", "--file", missing});
  EXPECT_TRUE(v.exited && v.status == 1) << describe(v);
  EXPECT_EQ(v.err, "ferrowick: config file not found: " + missing + "\n");

  // The same path for `run` gets past the configuration and the host identity: the defaults
  // log to the journal, and its absence is the first failure.
  SpawnOptions opts;
  opts.env = {kHostUuid};
  auto r = ferrowick({"--config", missing, "run", "--once", "--dry-run"}, opts);
  EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ferrowick: failed to initialize journald output: ", 0), 0u) << r.err;
  EXPECT_EQ(count_lines(r.err), 1u) << r.err;
}

// ---- commands whose implementation is not in this build yet ----------------------------------

TEST(Run, LogsItsStartThenReportsAStartUpFailureInOneLine) {
  TempDir dir;
  // A plain file where the state directory should be: the outbox cannot be opened.
  dir.write("blocker", "");
  const std::string outbox = "[outbox]\nspool_dir = \"" + dir.file("blocker/spool/") + "\"\n";
  std::string good = dir.write("good.toml", outbox + kGoodConfig);
  std::string quiet = dir.write("quiet.toml", outbox + "[logging]\nformat = \"text\"\nlevel = \"warn\"\n");
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";
  const std::string db = std::regex_replace(dir.file("blocker/state.db"), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                            R"(\$&)");
  const std::regex first_line(stamp + "  INFO ferrowick\\.daemon: starting ferrowick\n[^]*");
  // The error line comes last (SQLite's own error events may precede it).
  const std::regex last_line("[^]*ferrowick: opening outbox db at " + db + ": [^\n]+\n");
  struct Case {
    std::vector<std::string> args;
    bool start_logged;
  };
  const std::vector<Case> cases = {
      {{"--config", good, "run"}, true},
      {{"--config", good}, true},  // no command at all is `run`
      {{"--config", quiet, "run"}, false},  // the level filter suppresses the info event
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.env = {kHostUuid, "NO_COLOR=1"};
    auto r = ferrowick(c.args, opts);
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::regex_match(r.err, first_line), c.start_logged) << r.err;
    EXPECT_EQ(r.err.find("starting ferrowick") != std::string::npos, c.start_logged) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, last_line)) << r.err;
  }
}

// ---- the parser's own outcomes through the program -------------------------------------------

TEST(ParserOutcomes, HelpAndVersionOnStdoutUsageErrorsOnStderr) {
  auto v = ferrowick({"--version"});
  EXPECT_TRUE(v.exited && v.status == 0) << describe(v);
  EXPECT_EQ(v.out, "ferrowick 0.1.10\n");
  EXPECT_EQ(v.err, "");

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"dl", "list", "-h"}, {"help", "config"}}) {
    auto h = ferrowick(args);
    EXPECT_TRUE(h.exited && h.status == 0) << describe(h);
    EXPECT_NE(h.out.find("Usage: ferrowick"), std::string::npos) << h.out;
    EXPECT_EQ(h.err, "");
  }

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"run", "--dry-run"}, {"run", "--once=true"}, {"dl"}, {"dl", "list", "--limit", "-1"},
           {"run", "--config", "--once"}, {"--", "status"}}) {
    auto e = ferrowick(args);
    EXPECT_TRUE(e.exited && e.status == 2) << describe(e);
    EXPECT_EQ(e.out, "");
    EXPECT_FALSE(e.err.empty());
  }
}

TEST(ParserOutcomes, HelpToAClosedPipeDoesNotKillTheProcess) {
  SpawnOptions opts;
  opts.stdout_closed_pipe = true;
  auto r = ferrowick({"--help"}, opts);
  EXPECT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace fw::test
