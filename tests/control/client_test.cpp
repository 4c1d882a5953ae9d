// The client's exchange against a test-owned daemon: the bytes sent, and every error text.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/client.hpp"
#include "support/fake_daemon.hpp"
#include "support/files.hpp"
#include "support/sockets.hpp"

namespace fw::control {
namespace {

// Parsed into the Uuid given to every request that carries an id; any well-formed id would serve,
// since the test checks only the bytes sent.
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
// A success envelope whose result is {"ok":true}; the client decodes it as the ResultValue
// alternative at index 3, which outcome prints as "result 3".
const std::string kOkReply = "{\"ok\":true,\"result\":{\"ok\":true}}\n";

// Folds both paths into one string so each case is a single comparison: the index of the decoded
// alternative on success, the error's display text on failure.
std::string outcome(const Result<ResultValue, ClientError>& r) {
  if (r) return "result " + std::to_string(r->index());
  return r.error().to_string();
}

// Members initialize in declaration order, so dir exists before sock is built from it; each test
// gets its own directory and socket path.
class Client : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string sock = dir.file("control.sock");
};

TEST_F(Client, SendsOneLineAndShutsDownItsSendingSide) {
  test::FakeDaemon daemon(sock, kOkReply);
  const Uuid id = Uuid::parse(kId).value();
  const std::vector<Request> requests = {StatusArgs{}, DlListArgs{}, DlListArgs{0, id}, DlInspectArgs{id},
                                         DlReplayArgs{id}, DlDiscardArgs{id}, DlExportArgs{id, "out/r.tar.gz"}};
  // For each request the daemon must have received exactly its written form plus one line feed;
  // the final count shows each call delivered one request and no more.
  for (const auto& req : requests) {
    auto r = operator_call(sock, req);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(daemon.last_request(), write_request(req) + "\n");
  }
  EXPECT_EQ(daemon.requests().size(), requests.size());
}

TEST_F(Client, DecodesWhatTheDaemonAnswers) {
  // Starts with an empty reply; each case sets its own before its call.
  test::FakeDaemon daemon(sock, "");
  // Leading whitespace pads the ok reply to exactly kMaxReplyBytes bytes, line feed included, and
  // it still decodes; the last case adds one more space, so the same content is one byte over and
  // is refused as too long.
  const std::string big_ok = std::string(kMaxReplyBytes - kOkReply.size(), ' ') + kOkReply;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kOkReply, "result 3"},
      {"{\"ok\":true,\"result\":{\"bytes_copied\":9}}", "result 4"},  // no line feed: the end of the stream
      {kOkReply + "{\"more\":1}\n", "result 3"},                       // what follows the first line is not read
      {"{\"ok\":true,\"result\":{\"ok\":true}} \t\r\n", "result 3"},
      {"{\"ok\":false,\"error\":\"not found\",\"kind\":\"not_found\"}\n", "NotFound: not found"},
      {"{\"ok\":false,\"error\":\"invalid args: dst must be relative\",\"kind\":\"invalid_args\"}\n",
       "InvalidArgs: invalid args: dst must be relative"},
      {"{\"ok\":false,\"error\":\"outbox error: x\",\"kind\":\"outbox_error\"}\n", "OutboxError: outbox error: x"},
      {"{\"ok\":false,\"error\":\"internal: y\",\"kind\":{\"internal\":null}}\n", "Internal: internal: y"},
      {"", "json: EOF while parsing a value at line 1 column 0"},
      {"{\"ok\":true,\"result\":{}}\n", "json: data did not match any variant of untagged enum Response"},
      {"{\"ok\":false,\"error\":\"e\",\"kind\":\"teapot\"}\n",
       "json: data did not match any variant of untagged enum Response"},
      {"{\"ok\":true,\"result\":{\"ok\":true}} {}\n", "json: trailing characters at line 1 column 34"},
      {"not json\n", "json: expected ident at line 1 column 2"},
      {"{\"ok\":false,\"error\":\"\xff\",\"kind\":\"internal\"}\n", "io: stream did not contain valid UTF-8"},
      // The longest answer read, and one byte more.
      {big_ok, "result 3"},
      {" " + big_ok, "io: reply too long"},
  };
  for (const auto& [reply, expected] : cases) {
    daemon.set_reply(reply);
    // Only the first 80 bytes of a reply go into the failure message, which keeps the padded cases
    // readable.
    EXPECT_EQ(outcome(operator_call(sock, StatusArgs{})), expected) << reply.substr(0, 80);
  }
}

TEST_F(Client, ConnectFailuresCarryTheSystemsDescription) {
  // No daemon is started in this test, so the socket file does not exist yet.
  EXPECT_EQ(outcome(operator_call(sock, StatusArgs{})), "connect: No such file or directory (os error 2)");

  // A socket file that nobody listens on any more.
  ASSERT_TRUE(test::leave_stale_unix_socket(sock));
  EXPECT_EQ(outcome(operator_call(sock, StatusArgs{})), "connect: Connection refused (os error 111)");

  // The address holds at most 107 bytes of path.
  std::string longest = dir.path() + "/";
  // The sun_path field of sockaddr_un holds 108 bytes including the terminating NUL, so 107 bytes
  // of path still reach connect and fail for the missing file, while 108 are refused with the
  // SUN_LEN text instead of a system error.
  longest += std::string(107 - longest.size(), 'x');
  ASSERT_EQ(longest.size(), 107u);
  EXPECT_EQ(outcome(operator_call(longest, StatusArgs{})), "connect: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(operator_call(longest + "x", StatusArgs{})), "connect: path must be shorter than SUN_LEN");
}

TEST_F(Client, ARelativePathIsTakenFromTheWorkingDirectory) {
  test::FakeDaemon daemon(sock, kOkReply);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; a failed expectation then cannot leave later tests running inside the temporary
  // directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto r = operator_call("control.sock", StatusArgs{});
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(outcome(r), "result 3");
}

}  // namespace
}  // namespace fw::control
