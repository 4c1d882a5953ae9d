/*
 * Exercises the process-wide logger through its public entry points. Each test installs it with
 * init_logging on a descriptor the test owns, emits events through the FW_* macros, emit,
 * emit_plain or SQLite's sqlite3_log, then reads the written bytes back to check layout,
 * filtering, escaping and colouring. TempOut supplies an unlinked temporary file that is reread
 * from offset zero. The LogTest fixture clears NO_COLOR before each test and calls testing::reset
 * after it. Tests that install a second time call testing::reset in between, because init_logging
 * is refused while a logger is installed.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"

namespace fw::log {
namespace {

// Matches the timestamp that opens each text line and fills the JSON timestamp key: date, a T, the
// time with six fractional digits, then Z.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// A temporary file standing in for standard error.
class TempOut {
 public:
  // The template sits under TMPDIR or /tmp, and mkstemp rewrites its six X's in place, which is
  // why the writable path.data() is passed. Unlinking at once makes the file disappear when its
  // descriptor is closed.
  TempOut() {
    std::string path = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/fwlogXXXXXX");
    fd_ = ::mkstemp(path.data());
    // A failed mkstemp leaves fd_ at -1 and records a test failure; text() then reads nothing.
    EXPECT_GE(fd_, 0);
    ::unlink(path.c_str());
  }
  ~TempOut() { ::close(fd_); }
  int fd() const { return fd_; }
  // Uses pread from offset 0 instead of read, so the file position the logger writes through on
  // the same descriptor is not moved. It loops because one pread may return fewer bytes than the
  // file holds.
  std::string text() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      // Zero means end of file, and a negative result also ends the loop, keeping what was read so
      // far.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Splits on line feeds and drops them. A trailing fragment without a line feed is not returned
  // and fails the check below, so callers only ever see whole lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string t = text();
    size_t start = 0;
    for (size_t nl; (nl = t.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(t.substr(start, nl - start));
    // start reaches t.size() only when the text is empty or its last byte is a line feed.
    EXPECT_EQ(start, t.size()) << "output does not end with a line feed";
    return out;
  }

 private:
  int fd_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  // Clears NO_COLOR so that a value inherited from the environment does not decide colouring.
  void SetUp() override { ::unsetenv("NO_COLOR"); }
  void TearDown() override {
    // Uninstalls the logger so the next test's init_logging is accepted.
    testing::reset();
    ::unsetenv("NO_COLOR");
  }
  // No argv0, no journal socket, output to fd. ASSERT_TRUE in a helper only returns from the
  // helper, so the calling test goes on after a failed install.
  static void install(Format f, Level l, int fd) {
    auto r = init_logging(f, l, Options{.argv0 = std::nullopt, .journal_socket = {}, .fd = fd});
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // The line without its timestamp, after checking the timestamp's form.
  static std::string after_time(const std::string& line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("^" + kTime + " "))) << line;
    // If the timestamp does not match, m is empty and the whole line comes back, so the caller's
    // comparison fails and shows the full line.
    return m.empty() ? line : line.substr(static_cast<size_t>(m.length(0)));
  }
};

TEST_F(LogTest, TextLineLayout) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Info, out.fd());
  FW_INFO("ferrowick.daemon", "ready");
  // The time, two blanks (the separator and the padding of " INFO"), then the rest.
  EXPECT_TRUE(std::regex_match(out.text(), std::regex("^" + kTime + "  INFO ferrowick\\.daemon: ready\n$")))
      << out.text();
}

// Level names are right-aligned to five columns, so INFO and WARN keep a leading blank after
// after_time strips the time and one separator. Fields follow the message as key=value: strings
// unquoted, booleans as true/false, and UINT64_MAX in full decimal.
TEST_F(LogTest, TextLevelsAndFields) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Trace, out.fd());
  const std::string path = "/var/lib/ferrowick";
  FW_ERROR("t.a", "boom", {"error", "disk full"});
  FW_WARN("ferrowick.plugin", "plugin failed", {"plugin", "cpu"}, {"exit_code", -3}, {"ok", false},
          {"ratio", 0.5}, {"size_bytes", UINT64_MAX}, {"path", path});
  // With a null message, the target's colon is followed directly by the fields.
  FW_INFO("ferrowick.phase", nullptr, {"phase", "collect_start"}, {"run_id", "r1"});
  FW_DEBUG("t.d", "d");
  FW_TRACE("t.t", "t");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(after_time(lines[0]), "ERROR t.a: boom error=disk full");
  EXPECT_EQ(after_time(lines[1]),
            " WARN ferrowick.plugin: plugin failed plugin=cpu exit_code=-3 ok=false ratio=0.5 "
            "size_bytes=18446744073709551615 path=/var/lib/ferrowick");
  EXPECT_EQ(after_time(lines[2]), " INFO ferrowick.phase: phase=collect_start run_id=r1");
  EXPECT_EQ(after_time(lines[3]), "DEBUG t.d: d");
  EXPECT_EQ(after_time(lines[4]), "TRACE t.t: t");
}

TEST_F(LogTest, EventsAboveTheLevelAreDroppedBeforeTheirFieldsAreEvaluated) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Warn, out.fd());
  int evaluated = 0;
  // Counts its own calls. A count of zero at the end shows that the macros check the level before
  // they build their field lists.
  auto field = [&] {
    ++evaluated;
    return 1;
  };
  FW_INFO("t", "starting ferrowick", {"n", field()});
  FW_DEBUG("t", "d", {"n", field()});
  FW_TRACE("t", "t", {"n", field()});
  FW_WARN("t", "w");
  FW_ERROR("t", "e");
  // Direct calls to emit and emit_plain are filtered by the same installed level.
  emit(Level::Info, "t", "direct", {}, Site{nullptr, 0});
  emit_plain(Level::Trace, "curl", "plain", nullptr, 0);
  EXPECT_EQ(evaluated, 0);
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]), " WARN t: w");
  EXPECT_EQ(after_time(lines[1]), "ERROR t: e");
}

// Colours are off for any non-empty NO_COLOR, including "0" and "false". They stay on when
// NO_COLOR is unset, empty, or not valid UTF-8.
TEST_F(LogTest, NoColorDecidesColoursOfTheTextOutput) {
  struct Case {
    std::optional<std::string> no_color;
    bool colours;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", true}, {"\xFF", true}, {"1", false}, {"false", false}, {"0", false},
  };
  for (const auto& c : cases) {
    if (c.no_color) ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    else ::unsetenv("NO_COLOR");
    TempOut file;
    install(Format::Text, Level::Info, file.fd());
    FW_INFO("ferrowick.daemon", "ready");
    // Uninstalls before the next iteration installs again, since a second installation is refused.
    testing::reset();
    const std::string text = file.text();
    // The bytes ESC [ begin an ANSI escape sequence, so finding them is the test for colour.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, c.colours) << (c.no_color ? *c.no_color : "(unset)");
    EXPECT_NE(text.find("ferrowick.daemon"), std::string::npos);
  }

  // Colours go into a pipe as well: whether the output is a terminal plays no part.
  ::unsetenv("NO_COLOR");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  install(Format::Text, Level::Info, p[1]);
  FW_INFO("ferrowick.daemon", "ready");
  // read reports end of file only after every write end of the pipe is closed. That is why the
  // write end is closed before the loop below.
  testing::reset();
  ::close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_NE(got.find("\x1b["), std::string::npos);
  EXPECT_NE(got.find("ready\n"), std::string::npos);
}

// The top-level keys come in the order timestamp, level, fields, target. Inside fields the message
// comes first, then the fields in call order.
TEST_F(LogTest, JsonLineKeysInOrder) {
  TempOut out;
  install(Format::Json, Level::Info, out.fd());
  FW_INFO("ferrowick.daemon", "ready", {"path", "/var/lib"}, {"size_bytes", 42}, {"ok", true}, {"ratio", 0.25},
          {"delta", -1});
  FW_INFO("ferrowick.phase", nullptr, {"phase", "build_end"});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);  // never colours, NO_COLOR unset

  auto doc = json::parse(lines[0]);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto& top = doc->root().members();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].key, "timestamp");
  EXPECT_EQ(top[1].key, "level");
  EXPECT_EQ(top[2].key, "fields");
  EXPECT_EQ(top[3].key, "target");
  EXPECT_TRUE(std::regex_match(top[0].value.str(), std::regex(kTime)));
  EXPECT_EQ(top[1].value.str(), "INFO");
  EXPECT_EQ(top[3].value.str(), "ferrowick.daemon");
  const auto& fields = top[2].value.members();
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].key, "message");
  EXPECT_EQ(fields[0].value.str(), "ready");
  EXPECT_EQ(fields[1].key, "path");
  EXPECT_EQ(fields[1].value.str(), "/var/lib");
  // 42 reads back as unsigned and -1 as signed, so the JSON writer keeps the signedness of each
  // C++ value.
  EXPECT_EQ(fields[2].value.uint_value(), 42u);
  EXPECT_TRUE(fields[3].value.boolean());
  EXPECT_EQ(fields[4].value.float_value(), 0.25);
  EXPECT_EQ(fields[5].value.int_value(), -1);

  auto phase = json::parse(lines[1]);
  ASSERT_TRUE(phase);
  const json::Node* f = phase->root().find("fields");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->members().size(), 1u);  // no message key for an event without a message
  EXPECT_EQ(f->members()[0].key, "phase");
}

// In text output, line feeds, carriage returns, ESC, DEL and C1 controls in the message and in
// field values are written as backslash escapes, so one event stays on one line.
TEST_F(LogTest, ControlCharactersCannotForgeLinesOrReachTheTerminal) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Info, out.fd());
  // A line feed followed by text shaped like a complete log line.
  const std::string forged = "bad request\n2024-01-01T00:00:00.000000Z  INFO ferrowick.daemon: ready";
  const std::string value = "a\r\x1b[31mred\t\x7f\xC2\x85 \xC3\xA9";
  FW_WARN("ferrowick.operator", forged, {"peer", value});
  const std::string text = out.text();
  // Exactly one line feed: the one that ends the event.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("bad request\\n2024-01-01"), std::string::npos) << text;
  EXPECT_NE(text.find("peer=a\\r\\u{1b}[31mred\\t\\u{7f}\\u{85} \xC3\xA9"), std::string::npos) << text;
  // Text without control characters is written as it stands.
  testing::reset();
  TempOut plain;
  install(Format::Text, Level::Info, plain.fd());
  FW_INFO("t", "say \"hi\" \\ \xC3\xA9", {"path", "C:\\x"});
  // In text output, double quotes and backslashes are written unescaped.
  EXPECT_NE(plain.text().find("t: say \"hi\" \\ \xC3\xA9 path=C:\\x\n"), std::string::npos) << plain.text();

  testing::reset();
  TempOut js;
  // The JSON writer escapes by JSON rules, and parsing the line back restores both original
  // strings exactly.
  install(Format::Json, Level::Info, js.fd());
  FW_WARN("ferrowick.operator", forged, {"peer", value});
  const std::string jt = js.text();
  EXPECT_EQ(std::count(jt.begin(), jt.end(), '\n'), 1);
  EXPECT_EQ(jt.find('\x1b'), std::string::npos);
  auto doc = json::parse(jt);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().find("fields")->find("peer")->str(), value);
  EXPECT_EQ(doc->root().find("fields")->find("message")->str(), forged);
}

TEST_F(LogTest, SecondInstallationIsRefusedAndTheFirstStays) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut first, second;
  install(Format::Text, Level::Info, first.fd());
  // The refused call leaves the first logger's format, level and descriptor in place: the debug
  // event below stays filtered, and nothing reaches the second file.
  auto again = init_logging(Format::Json, Level::Trace, Options{.argv0 = {}, .journal_socket = {}, .fd = second.fd()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "a process-wide default logger has already been installed");
  FW_INFO("t", "still here");
  FW_DEBUG("t", "filtered as before");
  EXPECT_EQ(second.text(), "");
  const auto lines = first.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_time(lines[0]), " INFO t: still here");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  ::setenv("NO_COLOR", "1", 1);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  install(Format::Text, Level::Info, p[1]);
  std::string got;
  // Drains the pipe while the writers run. Without a concurrent reader, the writers would block
  // once the pipe buffer filled.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  // Lines longer than the pipe's atomic write size, from several threads at once.
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread repeats its own letter, so a line that mixes letters or has the wrong length
    // fails line_re below.
    writers.emplace_back([t] {
      const std::string payload(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) FW_INFO("t", "x", {"p", payload});
    });
  }
  for (auto& w : writers) w.join();
  // Uninstalling and then closing the test's write end lets the reader see end of file and finish.
  testing::reset();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  const std::regex line_re("^" + kTime + "  INFO t: x p=(a{10000}|b{10000}|c{10000}|d{10000})$");
  size_t start = 0, count = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
    ASSERT_TRUE(std::regex_match(got.substr(start, nl - start), line_re)) << "line " << count;
  EXPECT_EQ(start, got.size());
  // Four threads times one hundred lines gives 400 whole lines.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
}

TEST_F(LogTest, PlainRecordsAreForwarded) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Info, out.fd());
  // emit_plain applies the installed level too: the Warn record is written and the Debug one
  // dropped.
  emit_plain(Level::Warn, "curl", "connection reset", "http.cpp", 12);
  emit_plain(Level::Debug, "curl", "dropped", "http.cpp", 13);
  // sqlite3_log goes through the logger's hook. Each line shows target sqlite, the formatted
  // message, then code= and SQLite's result code: SQLITE_WARNING (28) maps to WARN, SQLITE_CORRUPT
  // (11) to ERROR, and the extended SQLITE_NOTICE_RECOVER_WAL (283) to WARN.
  sqlite3_log(SQLITE_WARNING, "hello %s", "x");
  sqlite3_log(SQLITE_CORRUPT, "database disk image is malformed");
  sqlite3_log(SQLITE_NOTICE_RECOVER_WAL, "recovered frames");
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(after_time(lines[0]), " WARN curl: connection reset");
  EXPECT_EQ(after_time(lines[1]), " WARN sqlite: hello x code=28");
  EXPECT_EQ(after_time(lines[2]), "ERROR sqlite: database disk image is malformed code=11");
  EXPECT_EQ(after_time(lines[3]), " WARN sqlite: recovered frames code=283");

  // The forwarding follows the installed level.
  testing::reset();
  TempOut quiet;
  install(Format::Text, Level::Error, quiet.fd());
  sqlite3_log(SQLITE_WARNING, "not shown");
  // At level Error, only the SQLITE_IOERR (10) record is at ERROR and passes.
  sqlite3_log(SQLITE_IOERR, "shown");
  const auto q = quiet.lines();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(after_time(q[0]), "ERROR sqlite: shown code=10");
}

// Two records of SQLite's tell of nothing amiss: a statement prepared again after a schema
// change (another program's CREATE TABLE or VACUUM, a database put back), and the second name
// the outbox keeps of its database file. They are debug events, not errors or warnings.
TEST_F(LogTest, SqlitesRoutineRecordsAreDebugEvents) {
  ::setenv("NO_COLOR", "1", 1);
  TempOut out;
  install(Format::Text, Level::Info, out.fd());
  // Both records are below Info, so nothing is written. At Debug, the schema record appears as
  // DEBUG with code=17.
  sqlite3_log(SQLITE_SCHEMA, "statement aborts at 12: [SELECT 1] database schema has changed");
  sqlite3_log(SQLITE_WARNING, "multiple links to file: /var/lib/ferrowick/state.db");
  EXPECT_EQ(out.lines().size(), 0u);
  testing::reset();
  TempOut all;
  install(Format::Text, Level::Debug, all.fd());
  sqlite3_log(SQLITE_SCHEMA, "statement aborts at 12: [SELECT 1] database schema has changed");
  const auto lines = all.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_time(lines[0]), "DEBUG sqlite: statement aborts at 12: [SELECT 1] database schema has changed code=17");
}

// SQLite takes its log hook only before it is initialised, so this runs in a fresh process.
TEST(LogSetUpDeathTest, SucceedsWhenSQLiteWasInitialisedFirst) {
  // The threadsafe style runs the child in a freshly started copy of the test binary, so SQLite
  // begins uninitialised and no logger is installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    ::setenv("NO_COLOR", "1", 1);
    // SQLite is initialised before installation, so per the comment above the log hook can no
    // longer be set. installation must still succeed.
    if (sqlite3_initialize() != SQLITE_OK) std::_Exit(3);
    TempOut out;
    auto r = init_logging(Format::Text, Level::Info, Options{.argv0 = std::nullopt, .journal_socket = {}, .fd = out.fd()});
    if (!r) {
      std::fprintf(stderr, "init_logging: %s\n", r.error().to_string().c_str());
      std::_Exit(4);
    }
    FW_INFO("t", "installed");
    // This record is not expected in the output, which must hold only the one INFO line.
    sqlite3_log(SQLITE_WARNING, "not forwarded");
    const std::string text = out.text();
    // Exit codes 3, 4 and 5 identify which step failed; the parent checks only for 0.
    if (!std::regex_match(text, std::regex("^" + kTime + "  INFO t: installed\n$"))) {
      std::fprintf(stderr, "output: %s\n", text.c_str());
      std::_Exit(5);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, FailedWriteLosesTheEventAndIsReportedOnce) {
  // Writing to a read-only descriptor fails, which the expected message below reports as Bad file
  // descriptor.
  const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  TempOut err;
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  // Standard error is pointed at a temp file to capture the logger's failure report; saved
  // restores it afterwards.
  ASSERT_EQ(::dup2(err.fd(), 2), 2);
  install(Format::Text, Level::Info, ro);
  FW_INFO("t", "lost");
  FW_INFO("t", "lost again");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(ro);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Two failed events produce one report line: the events are lost, and the failure is reported
  // only once.
  EXPECT_EQ(lines[0], "ferrowick: writing a log line failed: Bad file descriptor (os error 9)");
}

TEST_F(LogTest, NothingIsWrittenBeforeInstallation) {
  TempOut out;
  // Events emitted before init_logging are dropped, not held back for later output.
  FW_ERROR("t", "before");
  emit(Level::Error, "t", "before", {}, Site{nullptr, 0});
  install(Format::Text, Level::Info, out.fd());
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace fw::log
