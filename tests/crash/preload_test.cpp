// The crashpoint library on its own: the N-th selected call kills the process before or after
// it, only the chosen kinds and paths count, and without N it only counts.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

struct Case {
  const char* name;
  const char* calls;
  const char* when;
  const char* at;     // empty: never kill
  bool filter_other;  // count only paths elsewhere
  bool killed;
  std::vector<std::pair<const char*, const char*>> files;  // name, content ("-" absent)
};

// Three writes to three files, a rename of the first, and a second name for it.
const char* kScript =
    "set -e; printf a > \"$0/f1\"; printf b > \"$0/f2\"; printf c > \"$0/f3\"; mv \"$0/f1\" \"$0/g1\"; "
    "ln \"$0/g1\" \"$0/h1\"";

TEST(Crashpoint, KillsAtTheChosenCallOnly) {
  const std::vector<Case> cases = {
      {"before the second write", "write", "before", "2", false, true, {{"f1", "a"}, {"f2", ""}, {"f3", "-"}}},
      {"after the second write", "write", "after", "2", false, true, {{"f1", "a"}, {"f2", "b"}, {"f3", "-"}}},
      {"before the rename", "rename", "before", "1", false, true, {{"f3", "c"}, {"f1", "a"}, {"g1", "-"}}},
      {"after the rename", "rename", "after", "1", false, true, {{"f1", "-"}, {"g1", "a"}, {"h1", "-"}}},
      {"before the link", "link", "before", "1", false, true, {{"g1", "a"}, {"h1", "-"}}},
      {"after the link", "link", "after", "1", false, true, {{"g1", "a"}, {"h1", "a"}}},
      {"a link is not an unlink", "unlink", "before", "1", false, false, {{"g1", "a"}, {"h1", "a"}}},
      {"a kind that is not chosen", "fsync", "before", "1", false, false, {{"f3", "c"}, {"g1", "a"}}},
      {"a path that is not chosen", "write,rename", "before", "1", true, false, {{"f3", "c"}, {"g1", "a"}}},
      {"no crash point", "write,rename", "before", "", false, false, {{"f3", "c"}, {"g1", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SpawnOptions o;
    o.inherit_env = false;
    o.env = {"PATH=/usr/bin:/bin",
             std::string("LD_PRELOAD=") + FW_CRASHPOINT,
             std::string("FW_CRASH_CALLS=") + c.calls,
             std::string("FW_CRASH_WHEN=") + c.when,
             std::string("FW_CRASH_AT=") + c.at,
             "FW_CRASH_PATHS=" + (c.filter_other ? dir.path() + "/elsewhere/" : dir.path() + "/"),
             "FW_CRASH_REPORT=" + dir.file("report")};
    const ProcessResult r = run_program("/bin/sh", {"-c", kScript, dir.path()}, o);
    if (c.killed) {
      // The shell itself, or the mv it started (whose end the shell reports as 128 + 9).
      EXPECT_TRUE((!r.exited && r.signal == SIGKILL) || (r.exited && r.status == 128 + SIGKILL)) << describe(r);
      EXPECT_NE(read_file(dir.file("report")).find(std::string("crash ") + c.at + " " + c.when), std::string::npos);
    } else {
      EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    }
    for (const auto& [name, content] : c.files) {
      if (std::string(content) == "-")
        EXPECT_FALSE(file_exists(dir.file(name))) << name;
      else if (file_exists(dir.file(name)))
        EXPECT_EQ(read_file(dir.file(name)), content) << name;
      else
        ADD_FAILURE() << name << " is missing";
    }
  }
}

TEST(Crashpoint, CountsTheSelectedCallsOfAProcessThatRunsToItsEnd) {
  TempDir dir;
  SpawnOptions o;
  o.inherit_env = false;
  o.env = {"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + FW_CRASHPOINT, "FW_CRASH_CALLS=write",
           "FW_CRASH_PATHS=" + dir.path() + "/", "FW_CRASH_REPORT=" + dir.file("report")};
  // Three writes of one byte each; the count is written when the process exits.
  const ProcessResult r =
      run_program("/bin/dd", {"if=/dev/zero", "of=" + dir.file("f1"), "bs=1", "count=3", "status=none"}, o);
  ASSERT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(read_file(dir.file("report")), "calls 3\n");
}

}  // namespace
}  // namespace fw::test
