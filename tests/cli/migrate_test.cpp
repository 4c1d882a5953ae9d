// `config migrate`: whole runs of the built program in temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "config/legacy.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::cli {
namespace {

using config::kMaxLegacyFileBytes;
using test::describe;
using test::ferrowick;
using test::file_exists;
using test::read_file;
using test::SpawnOptions;
using test::TempDir;

// Every successful migration starts with this header, even when no section follows: `{}` produces
// exactly this text.
const std::string kHeader = "# Migrated from nimbrel.json\n\n";
// Printed on standard error as "warning: " plus this text, but only when `protocol` is present
// with a non-null value.
const std::string kProtocolWarning = "legacy `protocol` field dropped (ferrowick only does HTTPS)";
// Same rule as the protocol warning: a null `logfile` stays silent.
const std::string kLogfileWarning = "legacy `logfile` field dropped (ferrowick uses systemd journal)";

// ---- the command, end to end -------------------------------------------------------------------

const std::string kFull =
    R"({"master_server":"https://collector.example/upload","protocol":"https","logfile":"/var/log/n.log",
        "interactive":false,"report_period":"1d","unknown":{"nested":[1,2,{"k":null}]}})";
// Expected output for kFull. Sections come out as daemon, scheduler, sender, each ended by a blank
// line, although `master_server` comes first in the JSON. The `unknown` key and its nested value
// leave no trace and cause no error.
const std::string kFullToml = kHeader +
                              "[daemon]\ninteractive = false\n\n"
                              "[scheduler]\nreport_period = \"1d\"\n\n"
                              "[sender]\nendpoint_primary = \"https://collector.example/upload\"\n\n";
// kFull has both dropped fields with non-null values, so two warning lines are expected.
const std::string kWarnings = "warning: " + kProtocolWarning + "\nwarning: " + kLogfileWarning + "\n";

// A success keeps the two streams apart: the TOML goes to standard output, and only warnings go to
// standard error.
TEST(ConfigMigrate, PrintsTheTextOnStandardOutputAndWarningsOnStandardError) {
  TempDir dir;
  // `dir.write` returns the path of the file it wrote, so the input path can be built inline.
  auto r = ferrowick({"config", "migrate", "--input", dir.write("nimbrel.json", kFull)});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, kFullToml);
  EXPECT_EQ(r.err, kWarnings);

  // An empty object maps to no section at all, so only the header is printed.
  auto empty = ferrowick({"config", "migrate", "--input", dir.write("empty.json", "{}")});
  EXPECT_TRUE(empty.exited && empty.status == 0) << describe(empty);
  EXPECT_EQ(empty.out, kHeader);
  EXPECT_EQ(empty.err, "");

  // Null values of dropped fields give no warning.
  auto nulls = ferrowick({"config", "migrate", "--input",
                          dir.write("nulls.json", R"({"protocol":null,"logfile":null,"interactive":true})")});
  EXPECT_TRUE(nulls.exited && nulls.status == 0) << describe(nulls);
  EXPECT_EQ(nulls.out, kHeader + "[daemon]\ninteractive = true\n\n");
  EXPECT_EQ(nulls.err, "");

  // Quotes and backslashes in a value are carried over escaped.
  auto quoted = ferrowick({"config", "migrate", "--input",
                           dir.write("q.json", R"({"master_server":"https://h.example/a\"b\\c"})")});
  EXPECT_TRUE(quoted.exited && quoted.status == 0) << describe(quoted);
  // The JSON `a\"b\\c` decodes to a"b\c, and the TOML writer escapes it back to a\"b\\c inside a
  // basic string.
  EXPECT_EQ(quoted.out, kHeader + "[sender]\nendpoint_primary = \"https://h.example/a\\\"b\\\\c\"\n\n");
}

// Every refusal exits with status 1, leaves standard output empty and puts exactly one report on
// standard error.
TEST(ConfigMigrate, RejectionsPrintOneErrorAndNothingElse) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string input;
    std::string err;  // the whole of standard error, or its start when `prefix_only`
    bool prefix_only = false;
  };
  // All cases rewrite this one input path, so the expected messages embed it.
  const std::string in = dir.file("in.json");
  // The parse cases report the position where decoding stopped. The array form is decoded
  // positionally against an 8-field struct, so three elements are too short. Nesting 100000
  // brackets stops at column 128, long before the input ends. In "string for a boolean" `protocol`
  // is present, yet no warning may appear because the parse fails first.
  const std::vector<Case> cases = {
      {"string for a boolean", R"({"protocol":"x","interactive":"true"})",
       "ferrowick: parse " + in + ": invalid type: string \"true\", expected a boolean at line 1 column 36\n"},
      {"number for a string", R"({"report_period":86400})",
       "ferrowick: parse " + in + ": invalid type: integer `86400`, expected a string at line 1 column 22\n"},
      {"duplicate after null", "{\"logfile\":null,\n  \"logfile\":\"/x\"}",
       "ferrowick: parse " + in + ": duplicate field `logfile` at line 2 column 11\n"},
      {"short array", "[null,null,null]",
       "ferrowick: parse " + in +
           ": invalid length 3, expected struct LegacyConfig with 8 elements at line 1 column 16\n"},
      {"top-level string", R"("https://x")",
       "ferrowick: parse " + in +
           ": invalid type: string \"https://x\", expected struct LegacyConfig at line 1 column 11\n"},
      {"hostile nesting", std::string(100000, '['),
       "ferrowick: parse " + in + ": recursion limit exceeded at line 1 column 128\n"},
      // The configuration reader refuses the text read back; its report spans several lines.
      {"duration without unit", R"({"protocol":"https","report_period":"86400"})",
       "ferrowick: validated parse failed: ", true},
      {"unknown balancer mode", R"({"logfile":"l","balancer_mode":"round_robin"})",
       "ferrowick: validated parse failed: ", true},
      // Validation refuses the configuration: the error in its structural form.
      {"plain http to a remote host", R"({"protocol":"http","master_server":"http://collector.example/"})",
       "ferrowick: validated config rejected: Validation { field: \"sender.endpoint_primary\", reason: "
       "\"scheme must be https (refuse plain HTTP per main design \xC2\xA7" "1)\" }\n"},
      {"fallback not https", R"({"master_server_fallback":"ftp://collector.example/"})",
       "ferrowick: validated config rejected: Validation { field: \"sender.endpoint_fallback\", reason: "
       "\"scheme must be https\" }\n"},
      {"period below one tick", R"({"report_period":"30m"})",
       "ferrowick: validated config rejected: Validation { field: \"scheduler.report_period\", reason: "
       "\"must be >= 3600s (one daemon tick interval)\" }\n"},
      {"zero period", R"({"report_period":"0"})",
       "ferrowick: validated config rejected: Validation { field: \"scheduler.report_period\", reason: "
       "\"must be > 0\" }\n"},
  };
  // Each case runs twice, to standard output and with --output. The failure must look the same
  // both ways, and the output file must never appear.
  for (const auto& c : cases) {
    dir.write("in.json", c.input);
    const std::string out = dir.file("out.toml");
    for (bool to_file : {false, true}) {
      std::vector<std::string> args = {"config", "migrate", "--input", in};
      if (to_file) args.insert(args.end(), {"--output", out});
      auto r = ferrowick(args);
      EXPECT_TRUE(r.exited && r.status == 1) << c.name << "\n" << describe(r);
      EXPECT_EQ(r.out, "") << c.name;
      // `rfind(c.err, 0) == 0` is a starts-with test: it only matches at position 0.
      if (c.prefix_only)
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
      else
        EXPECT_EQ(r.err, c.err) << c.name;
      // No warning before the text has passed both checks, and no output file.
      EXPECT_EQ(r.err.find("warning:"), std::string::npos) << c.name;
      // The same out.toml path is reused by every case, so any case that created it would also
      // fail all later checks.
      EXPECT_FALSE(file_exists(out)) << c.name;
    }
  }

  // The read-back report quotes the offending line and names the refused value.
  dir.write("in.json", R"({"report_period":"86400"})");
  // An input without a unit passes the JSON step but fails when the produced TOML is read back.
  // That report quotes the TOML line and the expected kind of value.
  auto r = ferrowick({"config", "migrate", "--input", in});
  EXPECT_NE(r.err.find("report_period = \"86400\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("expected a duration"), std::string::npos) << r.err;
  // The multi-line read-back report still ends with a newline.
  EXPECT_EQ(r.err.back(), '\n');
}

// Read failures are reported as "ferrowick: read <path>: <reason>", with exit status 1 and empty
// standard output.
TEST(ConfigMigrate, UnreadableInputIsAReadError) {
  TempDir dir;
  // The bytes of this value are not valid UTF-8, so reading the file as text fails.
  dir.write("latin1.json", "{\"logfile\":\"caf\xE9\"}");
  ::mkdir(dir.file("adir").c_str(), 0755);
  // Each pair is an input path and the reason text expected after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing.json"), "No such file or directory (os error 2)"},
      {dir.file("adir"), "Is a directory (os error 21)"},
      {dir.file("latin1.json"), "stream did not contain valid UTF-8"},
      {dir.file("missing/x.json"), "No such file or directory (os error 2)"},
      // Refused at the bound, before the file is read into memory.
      {dir.write("big.json", "{\"logfile\":\"" + std::string(kMaxLegacyFileBytes, 'x') + "\"}"),
       "file is larger than 1048576 bytes"},
      {"/dev/zero", "file is larger than 1048576 bytes"},
  };
  for (const auto& [path, why] : cases) {
    auto r = ferrowick({"config", "migrate", "--input", path});
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowick: read " + path + ": " + why + "\n");
  }

  // The path appears as given, relative paths included.
  SpawnOptions opts;
  // Running inside the temporary directory makes the relative path resolvable, and the message
  // must echo it unresolved.
  opts.cwd = dir.path();
  auto rel = ferrowick({"config", "migrate", "--input", "./nope.json"}, opts);
  EXPECT_EQ(rel.err, "ferrowick: read ./nope.json: No such file or directory (os error 2)\n");

  // The default input is only checked when it is absent on the host, since a real file there would
  // change the outcome.
  const std::string def = "/etc/nimbrel/nimbrel.json";
  // `file_exists` is checked first so the test never depends on the state of the host machine.
  if (!file_exists(def)) {
    auto d = ferrowick({"config", "migrate"});
    EXPECT_EQ(d.err, "ferrowick: read " + def + ": No such file or directory (os error 2)\n") << describe(d);
  }
}

// A FIFO has no size and blocks until both ends are open, so reading must not depend on a regular
// file.
TEST(ConfigMigrate, AFifoInputIsRead) {
  TempDir dir;
  const std::string fifo = dir.file("legacy.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // Closing the stream when it goes out of scope gives the reader end of file.
  std::thread writer([&] { std::ofstream(fifo) << R"({"interactive": true})"; });
  auto r = ferrowick({"config", "migrate", "--input", fifo});
  // The join comes after the program has returned; otherwise the writer's open would block
  // forever.
  writer.join();
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, kHeader + "[daemon]\ninteractive = true\n\n");
}

TEST(ConfigMigrate, OutputFileIsWrittenAndReportedOnStandardError) {
  TempDir dir;
  const std::string in = dir.write("nimbrel.json", kFull);
  const std::string out = dir.file("config.toml");
  auto r = ferrowick({"config", "migrate", "--input", in, "--output", out});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, "");
  // With --output, standard output stays empty, and the warnings are followed by a "wrote <path>"
  // line on standard error.
  EXPECT_EQ(r.err, kWarnings + "wrote " + out + "\n");
  EXPECT_EQ(read_file(out), kFullToml);

  // Created with 0666 less the file-creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // The written file passes `config validate`.
  auto v = ferrowick({"config", "validate", "--file", out});
  EXPECT_TRUE(v.exited && v.status == 0) << describe(v);
}

TEST(ConfigMigrate, ExistingOutputNeedsForce) {
  TempDir dir;
  const std::string in = dir.write("nimbrel.json", kFull);
  // The old content is longer than the TOML, so a rewrite without truncation would leave trailing
  // bytes and fail the equality check at 229.
  const std::string longer = "keep me: " + std::string(4096, 'x') + "\n";
  const std::string out = dir.write("config.toml", longer);

  auto refused = ferrowick({"config", "migrate", "--input", in, "--output", out});
  EXPECT_TRUE(refused.exited && refused.status == 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  // The warnings come first: they are printed before the output is looked at.
  EXPECT_EQ(refused.err,
            kWarnings + "ferrowick: output " + out + " already exists (pass --force to overwrite)\n");
  // A refusal leaves the existing file untouched.
  EXPECT_EQ(read_file(out), longer);

  // An existing directory counts as existing too.
  auto on_dir = ferrowick({"config", "migrate", "--input", in, "--output", dir.path()});
  EXPECT_EQ(on_dir.err,
            kWarnings + "ferrowick: output " + dir.path() + " already exists (pass --force to overwrite)\n");

  // With --force the file is truncated and rewritten.
  auto forced = ferrowick({"config", "migrate", "--input", in, "--output", out, "--force"});
  EXPECT_TRUE(forced.exited && forced.status == 0) << describe(forced);
  EXPECT_EQ(forced.err, kWarnings + "wrote " + out + "\n");
  // Exact equality with the shorter TOML shows the old 4 KiB content was truncated, not
  // overwritten in place.
  EXPECT_EQ(read_file(out), kFullToml);

  // --force on a missing file just creates it.
  const std::string fresh = dir.file("fresh.toml");
  auto created = ferrowick({"config", "migrate", "--input", in, "--output", fresh, "--force"});
  EXPECT_TRUE(created.exited && created.status == 0) << describe(created);
  EXPECT_EQ(read_file(fresh), kFullToml);
}

TEST(ConfigMigrate, ExistenceFollowsSymbolicLinks) {
  TempDir dir;
  const std::string in = dir.write("nimbrel.json", "{}");
  // A link to a missing file counts as absent, and the file is created through it.
  const std::string dangling = dir.file("dangling.toml");
  // The link points to a target that does not exist yet.
  ASSERT_EQ(::symlink(dir.file("target.toml").c_str(), dangling.c_str()), 0);
  auto r = ferrowick({"config", "migrate", "--input", in, "--output", dangling});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  // The file is created at the link's target, through the dangling link.
  EXPECT_EQ(read_file(dir.file("target.toml")), kHeader);

  // Now the link leads to a file: refused without --force.
  auto again = ferrowick({"config", "migrate", "--input", in, "--output", dangling});
  // With the target now present, the link counts as an existing output.
  EXPECT_EQ(again.err, "ferrowick: output " + dangling + " already exists (pass --force to overwrite)\n");
}

TEST(ConfigMigrate, DashIsAFileNamedDash) {
  TempDir dir;
  dir.write("nimbrel.json", R"({"balancer_mode":"default"})");
  SpawnOptions opts;
  opts.cwd = dir.path();
  // "-" is treated as a plain file name, created in the working directory, and not as standard
  // output.
  auto r = ferrowick({"config", "migrate", "--input", "nimbrel.json", "--output", "-"}, opts);
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "wrote -\n");
  EXPECT_EQ(read_file(dir.file("-")), kHeader + "[scheduler]\nbalancer_mode = \"default\"\n\n");
}

// Write failures print the bare system error, with no path and no "output" prefix. Warnings still
// come first because they are printed before the write.
TEST(ConfigMigrate, WriteFailureIsTheSystemErrorAlone) {
  TempDir dir;
  const std::string in = dir.write("nimbrel.json", R"({"protocol":"https"})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("no/such/dir/config.toml"), "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)"},  // with --force the directory gets opened
      {dir.file("nimbrel.json/x"), "Not a directory (os error 20)"},
  };
  for (const auto& [out, why] : cases) {
    auto r = ferrowick({"config", "migrate", "--input", in, "--output", out, "--force"});
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "warning: " + kProtocolWarning + "\nferrowick: " + why + "\n") << out;
  }
  // No missing parent directories are created on failure.
  EXPECT_FALSE(file_exists(dir.file("no")));
}


}  // namespace
}  // namespace fw::cli
