// The status and dl commands of the built program against a test-owned daemon: what they send,
// print and exit with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_daemon.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace fw::test {
namespace {

const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// The same id as kId in upper case without hyphens; the tests expect the program to send it on as
// kId, lower case and hyphenated.
const std::string kIdUpper = "0190A1B2C3D47E5F8A9B0C1D2E3F4A5B";
const std::string kRunId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const std::string kHost = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";

// A status record with keys the client does not know ("extra" inside daemon, "more" at the top)
// and null scheduler times, so the tests can check that unknown keys are dropped and nulls are
// printed.
const std::string kStatusResult =
    R"({"daemon":{"version":"0.1.10","host_uuid":")" + kHost +
    R"(","cluster_role":"unknown","uptime_seconds":5,"health_state":"ok","extra":1},)"
    R"("outbox":{"pending_count":1,"pending_bytes":10,"in_flight_count":0,"in_flight_bytes":0,)"
    R"("dead_letter_count":2,"dead_letter_bytes":20,"oldest_pending_age_seconds":3},)"
    R"("sender":{"last_successful_send_seconds":1700000000},)"
    R"("scheduler":{"last_run_at":null,"next_run_at":null,"last_outcome":"fired"},"more":[]})";

// Wraps a result in the success envelope and ends it with a newline, the same way each request the
// tests expect ends with one.
std::string ok_reply(const std::string& result) { return R"({"ok":true,"result":)" + result + "}\n"; }

class ClientCommands : public ::testing::Test {
 protected:
  // Appends --socket after the command's own arguments, so every run through the fixture talks to
  // the fake daemon.
  ProcessResult run(std::vector<std::string> args) {
    args.push_back("--socket");
    args.push_back(sock);
    return ferrowick(args);
  }

  TempDir dir;
  std::string sock = dir.file("control.sock");
  // The default reply has a result of {"ok":true}, which status reports as an unexpected variant,
  // so each test that reads the output sets its own reply first.
  FakeDaemon daemon{sock, ok_reply(R"({"ok":true})")};
};

TEST_F(ClientCommands, StatusPrintsTextOrJson) {
  daemon.set_reply(ok_reply(kStatusResult));
  auto r = run({"status"});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(daemon.last_request(), "{\"verb\":\"status\"}\n");
  // The text form leaves out in_flight_bytes, dead_letter_bytes and the whole sender section,
  // prints null times as None, and prints a present outcome as Some("...").
  EXPECT_EQ(r.out,
            "daemon:\n"
            "  version:           0.1.10\n"
            "  host_uuid:         " + kHost + "\n"
            "  cluster_role:      unknown\n"
            "  uptime_seconds:    5\n"
            "  health_state:      ok\n"
            "outbox:\n"
            "  pending_count:     1\n"
            "  pending_bytes:     10\n"
            "  in_flight_count:   0\n"
            "  dead_letter_count: 2\n"
            "  oldest_pending:    3 seconds\n"
            "scheduler:\n"
            "  last_run_at:       None\n"
            "  next_run_at:       None\n"
            "  last_outcome:      Some(\"fired\")\n");
  EXPECT_EQ(r.err, "");

  r = run({"status", "--json"});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  // rfind at position 0 returning 0 checks that the JSON output starts with this prefix.
  EXPECT_EQ(r.out.rfind("{\n  \"daemon\": {\n    \"version\": \"0.1.10\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("    \"in_flight_bytes\": 0,\n"), std::string::npos);
  EXPECT_NE(r.out.find("  \"sender\": {\n    \"last_successful_send_seconds\": 1700000000\n  },\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("extra"), std::string::npos);  // keys the record does not know are dropped
  EXPECT_EQ(r.out.find("more"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("    \"last_outcome\": \"fired\"\n  }\n}\n")) << r.out;
}

// For status, a record of the wrong shape gives a message on standard error but still exit status
// 0.
TEST_F(ClientCommands, AnUnexpectedRecordIsNotAnError) {
  daemon.set_reply(ok_reply(R"({"ok":true})"));
  auto r = run({"status"});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unexpected result variant\n");

  // Every other command given the same reply prints nothing on either stream and also exits 0.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "--json"}, {"dl", "list"}, {"dl", "inspect", kId}, {"dl", "export", kId, "x"}}) {
    r = run(args);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(ClientCommands, DlListSendsItsLimitAndCursorAndPrintsTheTable) {
  const std::string header =
      "id                                     dead_lettered_at       attempts bytes      reason\n";
  // A page without rows prints the header alone, with no continuation line.
  daemon.set_reply(ok_reply(R"({"rows":[],"has_more":false})"));
  auto r = run({"dl", "list"});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  // With no options, the limit defaults to 50 and after_id is sent as null.
  EXPECT_EQ(daemon.last_request(), "{\"verb\":\"dl_list\",\"args\":{\"limit\":50,\"after_id\":null}}\n");
  EXPECT_EQ(r.out, header);

  daemon.set_reply(ok_reply(R"({"rows":[{"id":")" + kId + R"(","run_id":")" + kRunId +
                            R"(","reason":"max_age","dead_lettered_at":1700000000,"attempts":4,"payload_size":99,)"
                            R"("last_error":"x"}],"has_more":true})"));
  // Builds the braced, upper case, hyphenated form from kIdUpper by cutting it 8-4-4-4-12. The
  // client sends it on as kId. A limit of 0 is sent unchanged.
  r = run({"dl", "list", "--limit", "0", "--after-id", "{" + kIdUpper.substr(0, 8) + "-" + kIdUpper.substr(8, 4) +
                                                           "-" + kIdUpper.substr(12, 4) + "-" + kIdUpper.substr(16, 4) +
                                                           "-" + kIdUpper.substr(20) + "}"});
  EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
  EXPECT_EQ(daemon.last_request(),
            "{\"verb\":\"dl_list\",\"args\":{\"limit\":0,\"after_id\":\"" + kId + "\"}}\n");
  // The continuation line names the id of the last row shown, for use as the next cursor.
  EXPECT_EQ(r.out, header + kId + "   1700000000             4        99         max_age\n" +
                       "(more rows; pass --after-id " + kId + " to continue)\n");
}

TEST_F(ClientCommands, DeadLetterVerbsSendTheNormalisedIdAndPrintTheirLine) {
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    std::string request;
    std::string out;
  };
  const std::string inspect_result =
      R"({"id":")" + kId + R"(","run_id":")" + kRunId +
      R"(","payload_path":"/s/r.tar.gz","payload_sha256":"ab","payload_size":7,"attempts":1,"reason":"max_age",)"
      R"("dead_lettered_at":3,"last_error":null,"manifest":{"b":1,"a":2}})";
  // The manifest's keys come back sorted (b, a prints as a, b), and each form of the id (upper
  // case without hyphens, with a urn:uuid: prefix, plain) is sent in the canonical form.
  const std::vector<Case> cases = {
      {{"dl", "inspect", kIdUpper}, ok_reply(inspect_result),
       R"({"verb":"dl_inspect","args":{"id":")" + kId + "\"}}\n",
       "{\n  \"id\": \"" + kId + "\",\n  \"run_id\": \"" + kRunId +
           "\",\n  \"payload_path\": \"/s/r.tar.gz\",\n  \"payload_sha256\": \"ab\",\n  \"payload_size\": 7,\n"
           "  \"attempts\": 1,\n  \"reason\": \"max_age\",\n  \"dead_lettered_at\": 3,\n  \"last_error\": null,\n"
           "  \"manifest\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}\n"},
      // The record's own ok value is not looked at.
      {{"dl", "replay", "urn:uuid:" + kId}, ok_reply(R"({"ok":false})"),
       R"({"verb":"dl_replay","args":{"id":")" + kId + "\"}}\n", "ok: replay\n"},
      {{"dl", "discard", kId, "--yes"}, ok_reply(R"({"ok":true})"),
       R"({"verb":"dl_discard","args":{"id":")" + kId + "\"}}\n", "ok: discard\n"},
      {{"dl", "export", kId, "sub/r.tar.gz"}, ok_reply(R"({"bytes_copied":1234})"),
       R"({"verb":"dl_export","args":{"id":")" + kId + R"(","dst":"sub/r.tar.gz"}})" "\n",
       "exported 1234 bytes to sub/r.tar.gz\n"},
  };
  for (const auto& c : cases) {
    daemon.set_reply(c.reply);
    auto r = run(c.args);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ(daemon.last_request(), c.request) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
  }
}

// The missing --yes is reported before the id is parsed: "not-a-uuid" without --yes fails on
// --yes. Positions count characters from 1, so the z at the end of the 36-character id is at 36. A
// thirteenth digit makes group 5 thirteen long.
TEST_F(ClientCommands, LocalChecksComeBeforeAnyConnection) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"dl", "discard", "not-a-uuid"}, "ferrowick: dl discard requires --yes (destructive)\n"},
      {{"dl", "discard", kId}, "ferrowick: dl discard requires --yes (destructive)\n"},
      {{"dl", "discard", "xyz", "--yes"}, "ferrowick: invalid id: invalid character: found `x` at 1\n"},
      {{"dl", "discard", "abc", "--yes"}, "ferrowick: invalid id: invalid length: found 3\n"},
      {{"dl", "inspect", kId + "0"}, "ferrowick: invalid id: invalid group length in group 5: expected 12, found 13\n"},
      {{"dl", "replay", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5z"},
       "ferrowick: invalid id: invalid character: found `z` at 36\n"},
      {{"dl", "export", "0190a1b2c3d4", "x"}, "ferrowick: invalid id: invalid length: found 12\n"},
      {{"dl", "list", "--after-id", "0190a1b2-c3d4-7e5f-8a9b"},
       "ferrowick: invalid after-id: invalid group count: expected 5, found 4\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // No request reached the daemon, so every case failed before connecting.
  EXPECT_TRUE(daemon.requests().empty());
}

// Each reply fails replay with one line on standard error. The daemon's snake_case kind is printed
// in CamelCase before its message. An empty reply, a success with a result that fits no record,
// and bytes that are not UTF-8 fail at reading.
TEST_F(ClientCommands, FailuresEndWithOneLineAndStatusOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok":false,"error":"not found","kind":"not_found"})" "\n", "ferrowick: NotFound: not found\n"},
      {R"({"ok":false,"error":"invalid args: dst must be relative","kind":"invalid_args"})" "\n",
       "ferrowick: InvalidArgs: invalid args: dst must be relative\n"},
      {"", "ferrowick: json: EOF while parsing a value at line 1 column 0\n"},
      {R"({"ok":true,"result":{}})" "\n",
       "ferrowick: json: data did not match any variant of untagged enum Response\n"},
      {"\xfe\n", "ferrowick: io: stream did not contain valid UTF-8\n"},
  };
  for (const auto& [reply, err] : cases) {
    daemon.set_reply(reply);
    auto r = run({"dl", "replay", kId});
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

// No daemon is listening and nothing exists at the socket path, so the connect fails with ENOENT.
// Each case passes --socket itself because the fixture's run is not used here.
TEST(ClientCommandsWithoutDaemon, EveryCommandFailsToConnect) {
  TempDir dir;
  const std::string sock = dir.file("control.sock");
  const std::vector<std::vector<std::string>> cases = {
      {"status", "--socket", sock},
      {"status", "--json", "--socket", sock},
      {"dl", "list", "--socket", sock},
      {"dl", "inspect", kId, "--socket", sock},
      {"dl", "replay", kId, "--socket", sock},
      {"dl", "discard", kId, "--yes", "--socket", sock},
      {"dl", "export", kId, "out.tar.gz", "--socket", sock},
  };
  for (const auto& args : cases) {
    auto r = ferrowick(args);
    EXPECT_TRUE(r.exited && r.status == 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ferrowick: connect: No such file or directory (os error 2)\n") << args[1];
  }
}

}  // namespace
}  // namespace fw::test
