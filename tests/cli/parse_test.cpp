/*
 * Tests the command-line parser in process, without spawning the program. `parse_cli` returns
 * either a `Cli`, holding the config path and an optional command, or a `ParserExit` carrying an
 * exit status, a text and whether that text belongs on standard output. Accepted command lines are
 * compared against whole expected `Cli` values built with `with`. Refusals must have status 2, go
 * to standard error, name the fault and end with a newline. Help and version also come back as
 * `ParserExit`, with status 0, and are checked by substring or compared against each other through
 * `help_of`.
 */
#include "cli/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fw::cli {
namespace {

using Args = std::vector<std::string>;

// `args` is taken by value, so prepending the program name never touches the caller's vector. The
// name "ferrowick" is what usage lines then show.
Result<Cli, ParserExit> parse(Args args) {
  args.insert(args.begin(), "ferrowick");
  return parse_cli(args);
}

// Builds a readable command line for failure messages: {"dl","list"} becomes "dl list", with a
// space only between elements.
std::string join(const Args& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

// ---- command lines that decode -------------------------------------------------------------

struct Accepted {
  Args args;
  Cli want;
};

// Builds the expected `Cli`. The config path defaults to kDefaultConfigPath, which is what the
// parser yields when --config is absent.
Cli with(std::optional<Command> cmd, std::string config = kDefaultConfigPath) {
  Cli c;
  c.config = std::move(config);
  c.command = std::move(cmd);
  return c;
}

TEST(ParseCli, DecodesEveryCommand) {
  // --config is accepted before or after a subcommand, in spaced or "=" form, and flag order does
  // not matter. The cases show Run's positional fields as once, dry-run, keep-tarball. DlList
  // defaults to a limit of 50 and no after-id, and the after-id text is not checked by the parser.
  const std::vector<Accepted> cases = {
      {{}, with(std::nullopt)},
      {{"--config", "/x.toml"}, with(std::nullopt, "/x.toml")},
      {{"run"}, with(cli::Run{})},
      {{"--config", "/x.toml", "run"}, with(cli::Run{}, "/x.toml")},
      {{"run", "--config", "/x.toml"}, with(cli::Run{}, "/x.toml")},
      {{"run", "--config=/x.toml"}, with(cli::Run{}, "/x.toml")},
      {{"run", "--once"}, with(cli::Run{true, false, false})},
      {{"run", "--once", "--dry-run"}, with(cli::Run{true, true, false})},
      {{"run", "--keep-tarball", "--dry-run", "--once"}, with(cli::Run{true, true, true})},
      // --file keeps its own default whatever --config says.
      {{"--config", "/other.toml", "config", "validate"}, with(ConfigCommand(ConfigValidate{}), "/other.toml")},
      {{"config", "validate", "--file", "rel.toml"}, with(ConfigCommand(ConfigValidate{"rel.toml"}))},
      {{"config", "migrate"}, with(ConfigCommand(ConfigMigrate{}))},
      {{"config", "migrate", "--input=in.json", "--output", "-", "--force"},
       with(ConfigCommand(ConfigMigrate{"in.json", std::string("-"), true}))},
      {{"config", "--config", "/c", "migrate", "--output", "out.toml"},
       with(ConfigCommand(ConfigMigrate{kDefaultLegacyInput, std::string("out.toml"), false}), "/c")},
      {{"status"}, with(StatusCmd{})},
      {{"status", "--json", "--socket", "/tmp/s.sock"}, with(StatusCmd{"/tmp/s.sock", true})},
      {{"dl", "list"}, with(DlCommand(DlList{50, std::nullopt, kDefaultSocketPath}))},
      {{"dl", "list", "--limit", "0"}, with(DlCommand(DlList{0, std::nullopt, kDefaultSocketPath}))},
      {{"dl", "list", "--limit=4294967295", "--after-id", "not-checked-here", "--socket", "/s"},
       with(DlCommand(DlList{4294967295u, std::string("not-checked-here"), "/s"}))},
      // Leading zeros are decimal, not octal.
      {{"dl", "list", "--limit", "010"}, with(DlCommand(DlList{10, std::nullopt, kDefaultSocketPath}))},
      {{"dl", "inspect", "NOT-A-UUID"}, with(DlCommand(DlInspect{"NOT-A-UUID", kDefaultSocketPath}))},
      {{"dl", "replay", "--socket", "/s", "abc"}, with(DlCommand(DlReplay{"abc", "/s"}))},
      {{"dl", "discard", "abc"}, with(DlCommand(DlDiscard{"abc", false, kDefaultSocketPath}))},
      {{"dl", "discard", "--yes", "abc"}, with(DlCommand(DlDiscard{"abc", true, kDefaultSocketPath}))},
      {{"dl", "export", "abc", "sub dir/x.tar.gz"},
       with(DlCommand(DlExport{"abc", "sub dir/x.tar.gz", kDefaultSocketPath}))},
      {{"dl", "export", "abc", "--", "-starts-with-dash"},
       with(DlCommand(DlExport{"abc", "-starts-with-dash", kDefaultSocketPath}))},
      // Text values may be any valid UTF-8; paths may be any bytes.
      {{"dl", "inspect", "\xc3\xa9"}, with(DlCommand(DlInspect{"\xc3\xa9", kDefaultSocketPath}))},
      {{"--config", "/etc/\xff.toml", "run"}, with(cli::Run{}, "/etc/\xff.toml")},
      {{"status", "--socket", "/run/\xfe.sock"}, with(StatusCmd{"/run/\xfe.sock", false})},
      // A value that looks like an option can be given after "=".
      {{"config", "validate", "--file=--once=true"}, with(ConfigCommand(ConfigValidate{"--once=true"}))},
      {{"run", "--config=--once"}, with(cli::Run{}, "--once")},
      // After "--" every argument is a value, subcommand names included.
      {{"dl", "inspect", "--", "list"}, with(DlCommand(DlInspect{"list", kDefaultSocketPath}))},
      {{"dl", "export", "abc", "--", "status"}, with(DlCommand(DlExport{"abc", "status", kDefaultSocketPath}))},
  };
  // The message after `ASSERT_TRUE` is only evaluated on failure, so `r.error()` is only reached
  // when `r` holds an error. The assert also stops at the first undecodable case.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(r.has_value()) << join(c.args) << "\n" << r.error().text;
    EXPECT_EQ(*r, c.want) << join(c.args);
  }
}

// ---- usage errors -----------------------------------------------------------------------

struct Refused {
  Args args;
  // Matched as a substring, so the exact wording around the fault can change.
  std::string message;  // a part of the error text that names the fault
};

TEST(ParseCli, RefusesUsageErrorsWithStatus2) {
  // The groups cover unknown names with no abbreviation, missing values, option-like values, stray
  // values after "--", flag dependencies, values given to flags, repeats, --limit range and
  // syntax, empty paths, non-UTF-8 text, version below the top level, and help for unknown names.
  // Every one is a usage error.
  const std::vector<Refused> cases = {
      // unknown subcommands, options and surplus values; no abbreviations
      {{"bogus"}, "bogus"},
      {{"--bogus"}, "--bogus"},
      {{"sta"}, "sta"},
      {{"run", "--onc"}, "--onc"},
      {{"run", "status"}, "status"},
      {{"dl", "inspect", "a", "b"}, "b"},
      {{"dl", "lis"}, "lis"},
      {{"config", "--bogus"}, "--bogus"},
      // missing positionals and values
      {{"dl", "inspect"}, "ID is required"},
      {{"dl", "replay"}, "ID is required"},
      {{"dl", "discard", "--yes"}, "ID is required"},
      {{"dl", "export"}, "ID is required"},
      {{"dl", "export", "abc"}, "DST is required"},
      {{"--config"}, "--config"},
      {{"run", "--config="}, "--config"},
      {{"dl", "list", "--limit"}, "--limit"},
      {{"dl", "list", "--after-id"}, "--after-id"},
      // an option where a value should be; a lone "-" is a value
      {{"run", "--config", "--once"}, "a value is required for '--config' but none was supplied"},
      {{"--config", "--", "run"}, "a value is required for '--config' but none was supplied"},
      {{"config", "migrate", "--output", "--force"}, "a value is required for '--output' but none was supplied"},
      {{"config", "migrate", "--input", "-x"}, "a value is required for '--input' but none was supplied"},
      {{"config", "validate", "--file", "--help"}, "a value is required for '--file' but none was supplied"},
      {{"config", "validate", "--file", "--once=true"}, "a value is required for '--file' but none was supplied"},
      {{"status", "--socket", "--json=true"}, "a value is required for '--socket' but none was supplied"},
      {{"dl", "list", "--after-id", "--limit", "5"}, "a value is required for '--after-id' but none was supplied"},
      // subcommand names after "--" are values, unexpected where no value is taken
      {{"--", "status"}, "not expected: status"},
      {{"--", "run"}, "not expected: run"},
      {{"--", "help"}, "not expected: help"},
      {{"run", "--", "status"}, "not expected: status"},
      {{"config", "--", "validate"}, "not expected: validate"},
      {{"dl", "--", "list"}, "not expected: list"},
      {{"config", "--"}, "A subcommand is required"},
      // flags that require flags
      {{"run", "--dry-run"}, "--dry-run requires --once"},
      {{"run", "--once", "--keep-tarball"}, "--keep-tarball requires --dry-run"},
      {{"run", "--keep-tarball"}, "requires"},
      // a value given to a flag
      {{"run", "--once=true"}, "--once"},
      {{"run", "--once=false"}, "--once"},
      {{"run", "--once", "--dry-run=1"}, "--dry-run"},
      {{"status", "--json=yes"}, "--json"},
      {{"dl", "discard", "abc", "--yes=true"}, "--yes"},
      {{"config", "migrate", "--force=1"}, "--force"},
      {{"--version=1"}, "--version"},
      {{"--help=1"}, "--help"},
      // anything given twice, --config across levels included
      {{"run", "--once", "--once"}, "--once"},
      {{"status", "--json", "--json"}, "--json"},
      {{"dl", "list", "--limit", "1", "--limit", "2"}, "--limit"},
      {{"--config", "a", "--config", "b"}, "--config"},
      {{"--config", "a", "status", "--config", "b"}, "--config"},
      {{"dl", "--config", "a", "list", "--config", "b"}, "--config"},
      // --limit: decimal digits in 0..4294967295 only
      {{"dl", "list", "--limit", "4294967296"}, "--limit"},
      {{"dl", "list", "--limit", "-1"}, "--limit"},
      {{"dl", "list", "--limit", "abc"}, "--limit"},
      {{"dl", "list", "--limit", "5.0"}, "--limit"},
      {{"dl", "list", "--limit", "1e3"}, "--limit"},
      {{"dl", "list", "--limit", "+5"}, "--limit"},
      {{"dl", "list", "--limit", " 5"}, "--limit"},
      {{"dl", "list", "--limit", "0x10"}, "--limit"},
      {{"dl", "list", "--limit", ""}, "--limit"},
      {{"dl", "list", "--limit", "99999999999999999999999"}, "--limit"},
      // empty paths
      {{"--config", ""}, "--config"},
      {{"config", "validate", "--file", ""}, "--file"},
      {{"config", "migrate", "--input", ""}, "--input"},
      {{"config", "migrate", "--output", ""}, "--output"},
      {{"status", "--socket", ""}, "--socket"},
      {{"dl", "list", "--socket", ""}, "--socket"},
      {{"dl", "export", "a", "b", "--socket", ""}, "--socket"},
      // text values that are not UTF-8
      {{"dl", "inspect", "\xff"}, "ID"},
      {{"dl", "replay", "ab\xc3"}, "ID"},
      {{"dl", "export", "abc", "x\x80y"}, "DST"},
      {{"dl", "list", "--after-id", "\xed\xa0\x80"}, "--after-id"},
      // the version flag exists on the top level only
      {{"dl", "--version"}, "--version"},
      {{"dl", "list", "--version"}, "--version"},
      {{"run", "-V"}, "-V"},
      // help for a subcommand that does not exist
      {{"help", "bogus"}, "bogus"},
      {{"dl", "help", "bogus"}, "bogus"},
  };
  // Every refusal must share status 2, go to standard error and end with a newline, whatever its
  // cause.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.has_value()) << join(c.args);
    EXPECT_EQ(r.error().status, 2) << join(c.args);
    EXPECT_FALSE(r.error().to_stdout()) << join(c.args);
    EXPECT_NE(r.error().text.find(c.message), std::string::npos)
        << join(c.args) << ": expected to mention '" << c.message << "' in:\n"
        << r.error().text;
    EXPECT_EQ(r.error().text.back(), '\n') << join(c.args);
  }
}

// A bare group name is an error with status 2, but its text is the group's help rather than a
// one-line message.
TEST(ParseCli, GroupWithoutSubcommandShowsItsHelpAsTheError) {
  for (const auto& [name, about] : std::vector<std::pair<std::string, std::string>>{
           {"config", "Operate on configuration files"}, {"dl", "Inspect and operate on dead-letter messages"}}) {
    auto r = parse({name});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_NE(r.error().text.find(about), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("Usage: ferrowick " + name), std::string::npos) << r.error().text;
  }
  // Options before the command's name do not count.
  auto before = parse({"--config", "x", "dl"});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().status, 2);
  EXPECT_NE(before.error().text.find("Inspect and operate"), std::string::npos) << before.error().text;
  // With anything at all after the name, the error is about what was given.
  for (const Args& args : {Args{"dl", "--config", "x"}, Args{"dl", "--"}, Args{"dl", "--", "list"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r.has_value()) << join(args);
    EXPECT_EQ(r.error().status, 2) << join(args);
    EXPECT_EQ(r.error().text.find("Inspect and operate"), std::string::npos) << join(args) << "\n" << r.error().text;
  }
}

// ---- help and version -----------------------------------------------------------------------

TEST(ParseCli, VersionPrintsNameAndVersionOnStdout) {
  // Both spellings exit through the error side with status 0 and exactly this text, aimed at
  // standard output.
  for (const char* flag : {"--version", "-V"}) {
    auto r = parse({flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ParserExit{0, "ferrowick 0.1.10\n"})) << flag;
    EXPECT_TRUE(r.error().to_stdout());
  }
}

// Returns an empty string when parsing unexpectedly succeeds, so callers' substring checks fail
// instead of touching a missing error. Status 0 marks help as a normal exit.
std::string help_of(const Args& args) {
  auto r = parse(args);
  EXPECT_FALSE(r.has_value()) << join(args);
  if (r.has_value()) return {};
  EXPECT_EQ(r.error().status, 0) << join(args) << "\n" << r.error().text;
  return r.error().text;
}

TEST(ParseCli, HelpShowsAboutTextsHelpTextsAndDefaults) {
  struct Case {
    Args args;
    std::vector<std::string> shows;
  };
  // Each case lists substrings that must appear somewhere in the help text, including about texts,
  // usage lines, option value names and [default: ...] notes. Help is expected even where a
  // required value is missing.
  const std::vector<Case> cases = {
      {{"--help"},
       {"ferrowick daemon for Quorvane management plane", "Usage: ferrowick", "run", "config", "status", "dl",
        "help", "--config CONFIG",
        "Path to the configuration file [default: /etc/ferrowick/config.toml]", "-V,--version"}},
      {{"run", "--help"},
       {"Run the daemon. With --once, execute exactly one iteration and exit", "Usage: ferrowick run",
        "Execute one collection iteration and exit", "Build the tarball in a tempdir and discard. Requires --once",
        "Keep the dry-run tempdir (tarball + manifest) so it can be inspected after the daemon exits. The path "
        "is printed to stderr. Requires --dry-run"}},
      {{"config", "-h"}, {"Operate on configuration files", "validate", "migrate"}},
      {{"config", "validate", "-h"},
       {"Parse and validate a configuration file", "--file FILE", "[default: /etc/ferrowick/config.toml]"}},
      {{"config", "migrate", "--help"},
       {"Convert a legacy nimbrel.json to TOML", "--input INPUT", "[default: /etc/nimbrel/nimbrel.json]",
        "--output OUTPUT", "Path to write the resulting TOML. If omitted, writes to stdout",
        "Allow overwriting an existing --output target"}},
      {{"status", "--help"},
       {"Show daemon status (queue, sender, scheduler)", "--socket SOCKET",
        "Operator socket path [default: /run/ferrowick/control.sock]",
        "Emit JSON instead of human-readable summary"}},
      {{"dl", "--help"},
       {"Inspect and operate on dead-letter messages", "List dead-letter rows (newest first)",
        "Inspect one dead-letter row in detail", "Move a dead-letter row back to Pending state",
        "Permanently delete a dead-letter row + its spool tarball",
        "Export the spool tarball to /var/lib/ferrowick/exports/<dst>"}},
      {{"dl", "list", "--help"},
       {"Usage: ferrowick dl list", "--limit LIMIT", "[default: 50]", "--after-id AFTER_ID",
        "--socket SOCKET", "[default: /run/ferrowick/control.sock]"}},
      {{"dl", "discard", "--help"}, {"ID", "Acknowledge destructive action"}},
      {{"dl", "export", "--help"}, {"ID", "DST", "Relative path under /var/lib/ferrowick/exports/"}},
      // Help wins over a missing required value.
      {{"dl", "inspect", "--help"}, {"Usage: ferrowick dl inspect", "ID"}},
  };
  for (const auto& c : cases) {
    std::string text = help_of(c.args);
    for (const auto& s : c.shows) EXPECT_NE(text.find(s), std::string::npos) << join(c.args) << ": " << s;
  }
  // Only the status command's --socket has a help text of its own.
  EXPECT_EQ(help_of({"dl", "list", "--help"}).find("Operator socket path"), std::string::npos);
}

TEST(ParseCli, HelpSubcommandsShowTheSameTextAsTheHelpFlag) {
  const std::vector<std::pair<Args, Args>> same = {
      {{"help"}, {"--help"}},
      {{"help", "run"}, {"run", "--help"}},
      {{"help", "dl", "list"}, {"dl", "list", "--help"}},
      {{"dl", "help", "list"}, {"dl", "list", "--help"}},
      {{"dl", "help"}, {"dl", "--help"}},
      {{"help", "--", "run"}, {"run", "--help"}},
      {{"config", "help", "migrate"}, {"config", "migrate", "--help"}},
  };
  // The non-empty check keeps two failed parses, which both yield "", from passing as equal.
  for (const auto& [a, b] : same) {
    std::string ta = help_of(a);
    EXPECT_FALSE(ta.empty()) << join(a);
    EXPECT_EQ(ta, help_of(b)) << join(a) << " vs " << join(b);
  }
}

TEST(ParseCli, UsageLinesNameTheProgramAsInvoked) {
  // The usage line uses only the last path component of argv[0], so "/usr/local/sbin/fwk" shows as
  // "fwk".
  auto r = parse_cli({"/usr/local/sbin/fwk", "--help"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("Usage: fwk [OPTIONS]"), std::string::npos) << r.error().text;
  // Without an invocation name the program's own name is used.
  auto r2 = parse_cli({});
  ASSERT_TRUE(r2.has_value());
  EXPECT_FALSE(r2->command.has_value());
}

}  // namespace
}  // namespace fw::cli
