// The control socket server through real sockets: framing, replies, audit events, binding,
// re-binding, access and shutdown.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "control/support/harness.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::control {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kStatus = "{\"verb\":\"status\"}";
const std::string kOkLine = "{\"ok\":true,\"result\":{\"ok\":true}}\n";

class ControlServer : public ::testing::Test {
 protected:
  // Events::install runs once for the whole suite; the per-test mark in SetUp sets where each
  // test's captured events start, since the installed capture outlives any one test.
  static void SetUpTestSuite() { Events::install(); }
  void SetUp() override { events.mark(); }

  // The audit events written since the test began.
  std::vector<json> audit() const {
    std::vector<json> out;
    // Only events on the audit target count here; listener lifecycle messages such as "operator
    // listener up" use the "ferrowick.operator" target and are left out.
    for (auto& e : events.all())
      if (e["target"] == "ferrowick.operator.audit") out.push_back(e);
    return out;
  }

  // dir must stay declared before sock: members are initialised in declaration order, and sock is
  // built from dir.file.
  test::TempDir dir;
  std::string sock = dir.file("control.sock");
  Runtime rt;
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  Events events;
};

TEST_F(ControlServer, AnswersOneRequestAndAuditsIt) {
  // Constructing the Server starts the listener; the test waits for the "operator listener up"
  // event before it checks the socket file.
  Server server(rt, sock, service);
  auto up = events.await("operator listener up");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["level"], "INFO");
  EXPECT_EQ((*up)["target"], "ferrowick.operator");
  EXPECT_EQ((*up)["fields"]["socket"], sock);

  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 07777 drops the file-type bits, so only the permission bits are compared: the
  // socket must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // This request uses the object form, with named args; the next test sends a positional args
  // array and a fully positional [verb, args] array, so all three forms must parse.
  const std::string req = "{\"verb\":\"dl_export\",\"args\":{\"id\":\"" + kId + "\",\"dst\":\"a/b\"}}\n";
  EXPECT_EQ(round_trip(sock, req), kOkLine);
  ASSERT_EQ(service->calls().size(), 1u);
  // The service receives a typed Request, so the id and dst have already been parsed and checked
  // by the server before dispatch.
  EXPECT_EQ(service->calls()[0], Request(DlExportArgs{Uuid::parse(kId).value(), "a/b"}));

  // A successful call leaves exactly one INFO audit event. The client runs in this process, so the
  // pid and euid taken from the peer equal this process's own.
  auto a = audit();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["level"], "INFO");
  EXPECT_EQ(a[0]["fields"]["message"], "operator verb");
  EXPECT_EQ(a[0]["fields"]["pid"], ::getpid());
  EXPECT_EQ(a[0]["fields"]["uid"], ::geteuid());
  EXPECT_EQ(a[0]["fields"]["verb"], "dl_export");
  EXPECT_EQ(a[0]["fields"]["ok"], true);
}

TEST_F(ControlServer, ServiceErrorsLeaveTwoWarnings) {
  // The scripted answer is read on each call, so it can be changed between round trips while the
  // same Server keeps running.
  service->answer = OperatorError::not_found();
  Server server(rt, sock, service);
  EXPECT_EQ(round_trip(sock, "{\"verb\":\"dl_replay\",\"args\":[\"" + kId + "\"]}\n"),
            "{\"ok\":false,\"error\":\"not found\",\"kind\":\"not_found\"}\n");
  service->answer = OperatorError::invalid_args("dst must be relative");
  EXPECT_EQ(round_trip(sock, "[\"dl_export\",[\"" + kId + "\",\"/abs\"]]\n"),
            "{\"ok\":false,\"error\":\"invalid args: dst must be relative\",\"kind\":\"invalid_args\"}\n");

  auto a = audit();
  // Each failed call leaves two WARN audit events, so two calls give four. The first of each pair
  // has ok:false and the error but no kind; the second has kind and error but no ok.
  ASSERT_EQ(a.size(), 4u);
  for (auto& e : a) {
    EXPECT_EQ(e["level"], "WARN");
    EXPECT_EQ(e["fields"]["message"], "operator verb failed");
    EXPECT_EQ(e["fields"]["pid"], ::getpid());
  }
  EXPECT_EQ(a[0]["fields"]["verb"], "dl_replay");
  EXPECT_EQ(a[0]["fields"]["ok"], false);
  EXPECT_EQ(a[0]["fields"]["error"], "not found");
  EXPECT_FALSE(a[0]["fields"].contains("kind"));
  EXPECT_EQ(a[1]["fields"]["verb"], "dl_replay");
  EXPECT_EQ(a[1]["fields"]["kind"], "NotFound");
  EXPECT_EQ(a[1]["fields"]["error"], "not found");
  EXPECT_FALSE(a[1]["fields"].contains("ok"));
  EXPECT_EQ(a[3]["fields"]["verb"], "dl_export");
  EXPECT_EQ(a[3]["fields"]["kind"], "InvalidArgs");
  EXPECT_EQ(a[3]["fields"]["error"], "invalid args: dst must be relative");
}

TEST_F(ControlServer, AnAnswerThatCannotBeWrittenGetsNoReply) {
  // Byte 0xff makes the payload path invalid UTF-8, so the result cannot be written as a reply.
  DlInspectResult bad{Uuid::parse(kId).value(), Uuid::parse(kId).value(), "/spool/\xff.tar.gz", "", 0, 0, "", 0,
                      std::nullopt, std::nullopt};
  service->answer = ResultValue(bad);
  Server server(rt, sock, service);
  // An empty reply means the server closed the connection without writing anything. The failure
  // shows up only as a "handle_conn failed" log event.
  EXPECT_EQ(round_trip(sock, "[\"dl_inspect\",[\"" + kId + "\"]]\n"), "");
  auto failed = events.await("handle_conn failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["fields"]["error"], "path contains invalid UTF-8 characters");
}

TEST_F(ControlServer, FramingOfTheRequestLine) {
  Server server(rt, sock, service);
  const std::string too_long = "invalid_args\"}\n";
  // half_close says whether the client shuts its write side after sending. Without it, the server
  // must answer on the first line feed alone, as the second-line case checks.
  struct Case {
    std::string what;
    std::string sent;
    bool half_close;
    std::string reply;
  };
  // kStatus is 17 bytes, so padded_ok is 17 + 65517 spaces + LF = 65535 bytes and is accepted.
  // padded_over has one more space (65536 bytes) and is refused, so a request line including its
  // LF must stay under 65536 bytes.
  const std::string padded_ok = kStatus + std::string(65535 - kStatus.size() - 1, ' ') + "\n";
  const std::string padded_over = kStatus + std::string(65536 - kStatus.size() - 1, ' ') + "\n";
  // The limit is reported as "64 KB" even though the refusal comes at 65536 bytes.
  const std::string exceeds = "{\"ok\":false,\"error\":\"request exceeds 64 KB\",\"kind\":\"invalid_args\"}\n";
  const std::vector<Case> cases = {
      {"65535 bytes with the line feed", padded_ok, true, kOkLine},
      {"65536 bytes with the line feed", padded_over, true, exceeds},
      {"65536 bytes without one, more following", std::string(70000, ' '), true, exceeds},
      {"CR LF", kStatus + "\r\n", true, kOkLine},
      {"several CR and LF", kStatus + "\r\r\r\n\n\r\n", true, kOkLine},
      {"no line feed, then half-close", kStatus, true, kOkLine},
      {"a second line is not read", kStatus + "\n" + kStatus + "\n", true, kOkLine},
      {"a second line is not read, nor waited for", kStatus + "\n{\"verb\"", false, kOkLine},
      {"an empty line", "\n", true,
       "{\"ok\":false,\"error\":\"invalid json: EOF while parsing a value at line 1 column 0\",\"kind\":\"invalid_args\"}\n"},
      {"not JSON", "status\n", true,
       "{\"ok\":false,\"error\":\"invalid json: expected value at line 1 column 1\",\"kind\":\"invalid_args\"}\n"},
      {"invalid UTF-8 becomes U+FFFD", "{\"verb\":\"\xff\"}\n", true,
       "{\"ok\":false,\"error\":\"invalid json: unknown variant `\xef\xbf\xbd`, expected one of `status`, `dl_list`, "
       "`dl_inspect`, `dl_replay`, `dl_discard`, `dl_export` at line 1 column 13\",\"kind\":\"invalid_args\"}\n"},
      {"escaped error text", "{\"verb\":\"a\\\"b\\\\\"}\n", true,
       "{\"ok\":false,\"error\":\"invalid json: unknown variant `a\\\"b\\\\`, expected one of `status`, `dl_list`, "
       "`dl_inspect`, `dl_replay`, `dl_discard`, `dl_export` at line 1 column 16\",\"kind\":\"invalid_args\"}\n"},
  };
  // Each case opens its own connection; the case description is printed when a reply differs.
  for (const auto& c : cases) EXPECT_EQ(round_trip(sock, c.sent, c.half_close), c.reply) << c.what;

  // Refusals before the service leave one audit event each, with the verb "?".
  size_t refused = 0;
  for (auto& e : audit()) {
    if (e["fields"]["message"] != "operator verb failed") continue;
    ++refused;
    EXPECT_EQ(e["fields"]["verb"], "?");
    EXPECT_EQ(e["fields"]["kind"], "InvalidArgs");
  }
  EXPECT_EQ(refused, 6u);
  // Events come back in order, so the first "operator verb failed" event belongs to padded_over,
  // the first refused case in the list.
  EXPECT_EQ(events.with_message("operator verb failed")[0]["fields"]["error"], "request exceeds 64 KB");
}

TEST_F(ControlServer, AnEmptyConnectionGetsNothingAndLeavesNoTrace) {
  Server server(rt, sock, service);
  ASSERT_TRUE(events.await("operator listener up"));
  // A client that connects and sends nothing gets no reply, no audit event, no failure log and no
  // service call.
  EXPECT_EQ(round_trip(sock, ""), "");
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(events.with_message("handle_conn failed").empty());
  EXPECT_TRUE(service->calls().empty());
}

TEST_F(ControlServer, ASilentPeerIsDroppedAfterTheTimeOutAndConnectionsAreBounded) {
  ServeOptions opts;
  opts.request_timeout = 300ms;
  // A 300 ms request time-out and a single connection slot let the test fill the limit with one
  // idle client.
  opts.max_connections = 1;
  Server server(rt, sock, service, opts);

  // silent connects and never sends, so it holds the only slot until the server times it out.
  int silent = connect_unix(sock);
  ASSERT_GE(silent, 0);
  // While it holds the one slot, a further connection is closed unanswered.
  int extra = connect_unix(sock);
  ASSERT_GE(extra, 0);
  // extra's request is never answered: the server closes this connection because silent holds the
  // one slot.
  send_all(extra, kStatus + "\n");
  EXPECT_EQ(read_all_and_close(extra), "");

  // The read blocks until the server closes silent, which happens at roughly the 300 ms time-out.
  EXPECT_EQ(read_all_and_close(silent), "");  // closed by the server at its time-out
  auto failed = events.await("handle_conn failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["fields"]["error"], "timed out waiting for the request");

  // The slot is free again.
  EXPECT_TRUE(test::eventually([&] { return round_trip(sock, kStatus + "\n") == kOkLine; }));
}

TEST_F(ControlServer, AnotherUserIsRefusedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Server server(rt, sock, service);
  ASSERT_TRUE(events.await("operator listener up"));
  // Open the way for the other user, as a wrong mode on the file would; the credentials
  // check must still keep it out.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);

  // The pipe carries the child's reply back. The parent closes its write end so that the read at
  // the end sees EOF once the child exits.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    // The group is changed first because a process that has already given up root can no longer
    // change its gid. The exit codes 10 and 11 tell the failure points apart.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int fd = connect_unix(sock);
    if (fd < 0) ::_exit(11);
    send_all(fd, kStatus + "\n");
    ::shutdown(fd, SHUT_WR);
    const std::string got = read_all_and_close(fd);
    (void)!::write(answer[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The child got no bytes back, and the service was never called.
  EXPECT_EQ(read_all_and_close(answer[0]), "");
  EXPECT_TRUE(service->calls().empty());

  auto refused = events.await("operator connection refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["level"], "WARN");
  EXPECT_EQ((*refused)["target"], "ferrowick.operator.audit");
  // The refusal is logged with the peer's credentials: uid 65534 and the forked child's pid. It is
  // the only audit event, because no "operator verb" event follows a refused connection.
  EXPECT_EQ((*refused)["fields"]["uid"], 65534);
  EXPECT_EQ((*refused)["fields"]["pid"], child);
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(ControlServer, ReBindsWhenTheSocketFileIsRemoved) {
  ServeOptions opts;
  // A 50 ms watch interval makes the server notice the missing socket file quickly.
  opts.watch_interval = 50ms;
  Server server(rt, sock, service, opts);
  ASSERT_EQ(round_trip(sock, kStatus + "\n"), kOkLine);

  // Once the path is unlinked, clients cannot reach the listening socket even though it is still
  // open, so the server must bind a new one.
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  auto vanished = events.await("socket vanished — re-binding");
  ASSERT_TRUE(vanished);
  EXPECT_EQ((*vanished)["level"], "WARN");
  EXPECT_EQ((*vanished)["fields"]["path"], sock);
  auto rebound = events.await("operator listener re-bound after socket vanished");
  ASSERT_TRUE(rebound);
  EXPECT_EQ((*rebound)["fields"]["socket"], sock);
  // binds() counts successful binds: the first one plus one re-bind gives 2.
  EXPECT_TRUE(test::eventually([&] { return server.binds() == 2; }));
  EXPECT_EQ(round_trip(sock, kStatus + "\n"), kOkLine);

  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The re-bound socket again gets owner-only permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ControlServer, AFailedReBindEndsTheListenerWithItsError) {
  ServeOptions opts;
  opts.watch_interval = 50ms;
  // The socket is placed in a subdirectory so that the subdirectory can later be replaced by a
  // regular file.
  const std::string sub = dir.file("run");
  const std::string path = sub + "/control.sock";
  Server server(rt, path, service, opts);
  ASSERT_FALSE(server.ended());
  // The socket's directory turns into a regular file: the next bind cannot succeed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  // With "run" now a regular file, the re-bind fails with ENOTDIR, and result() returns that error
  // instead of success.
  test::write_file(sub, "not a directory");
  auto r = server.result();
  ASSERT_FALSE(r);
  // Errors read "bind <path>: <system message> (os error <errno>)".
  EXPECT_EQ(r.error().to_string(), "bind " + path + ": Not a directory (os error 20)");
}

TEST_F(ControlServer, ShutdownRemovesTheSocketFile) {
  Server server(rt, sock, service);
  ASSERT_TRUE(test::file_exists(sock));
  // Cancelling the token stops the server; result() then reports success, and by then the socket
  // file has been removed.
  server.token().cancel();
  ASSERT_TRUE(server.result());
  EXPECT_FALSE(test::file_exists(sock));
  auto down = events.await("shutdown received");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["target"], "ferrowick.operator");
}

TEST_F(ControlServer, ALiveSocketIsNotTakenOver) {
  Server first(rt, sock, service);
  ASSERT_FALSE(first.ended());
  // A path where a live listener answers is not unlinked: the second bind fails with EADDRINUSE,
  // and the first server keeps answering.
  Server second(rt, sock, service);
  auto r = second.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bind " + sock + ": Address already in use (os error 98)");
  EXPECT_EQ(round_trip(sock, kStatus + "\n"), kOkLine);  // the first one still answers
}

TEST_F(ControlServer, WhatLiesAtThePathIsReplacedAndMissingDirectoriesCreated) {
  // A stale socket (nobody listens) and a regular file are replaced.
  {
    // The helper leaves a socket file that nobody listens on. A new Server must replace it.
    ASSERT_TRUE(test::leave_stale_unix_socket(sock));
    Server server(rt, sock, service);
    EXPECT_EQ(round_trip(sock, kStatus + "\n"), kOkLine);
  }
  // The previous Server has gone out of scope and removed its socket, so a regular file is written
  // at the path for the next Server to replace.
  test::write_file(sock, "stale");
  {
    Server server(rt, sock, service);
    EXPECT_EQ(round_trip(sock, kStatus + "\n"), kOkLine);
  }

  // umask can only be read by setting it, so it is set to 0 and restored straight away.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string deep = dir.file("a/b/control.sock");
  Server server(rt, deep, service);
  EXPECT_EQ(round_trip(deep, kStatus + "\n"), kOkLine);
  for (const char* d : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(d).c_str(), &st), 0);
    // Created directories get 0755 minus the umask. For example, umask 022 gives 0755 and umask
    // 077 gives 0700.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask) << d;
  }
}

TEST_F(ControlServer, BindErrors) {
  test::write_file(dir.file("file"), "x");
  // "file" is a regular file, so creating file/sub fails with ENOTDIR before any bind is tried.
  const std::string under_file = dir.file("file/sub/control.sock");
  std::string too_long = dir.path() + "/";
  // The path is padded to exactly 108 characters, the full size of sun_path on Linux, which leaves
  // no room for the terminating NUL.
  too_long += std::string(108 - too_long.size(), 's');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {under_file, "mkdir " + dir.file("file/sub") + ": Not a directory (os error 20)"},
      {too_long, "bind " + too_long + ": path must be shorter than SUN_LEN"},
  };
  for (const auto& [path, error] : cases) {
    Server server(rt, path, service);
    auto r = server.result();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().to_string(), error);
  }
}

// Seconds of the day of a log timestamp ("YYYY-MM-DDTHH:MM:SS.ffffffZ").
double seconds_of_day(const std::string& ts) {
  // Skipping 11 characters passes "YYYY-MM-DDT". For example, "...T12:34:56.5Z" gives 12*3600 +
  // 34*60 + 56.5 = 45296.5.
  int h = 0, m = 0;
  double sec = 0;
  std::sscanf(ts.c_str() + 11, "%d:%d:%lf", &h, &m, &sec);
  return h * 3600.0 + m * 60.0 + sec;
}

// A descriptor table that is full fails every accept at once; the listener must pause between
// attempts. Run in a child process, whose descriptor limit can be lowered without harm.
TEST(ControlServerLimits, AcceptFailuresPauseInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe they open on demand: without free descriptors
  // they report errors that are not there.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  test::TempDir dir;
  const std::string sock = dir.file("control.sock");
  // log_pipe carries the child's JSON log to the parent; go_pipe tells the child when to raise its
  // descriptor limit again.
  int log_pipe[2], go_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  ASSERT_EQ(::pipe(go_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(log_pipe[0]);
    ::close(go_pipe[1]);
    // The forked child resets logging and sends JSON at debug level to the pipe, so the parent can
    // read the "accept failed" events.
    log::testing::reset();
    log::Options opts;
    opts.fd = log_pipe[1];
    if (!log::init_logging(log::Format::Json, log::Level::Debug, opts)) ::_exit(10);
    Runtime rt;
    Server server(rt, sock, std::make_shared<ScriptedService>());
    // The client's descriptor is made first; then no descriptor can be made any more, and the
    // connection that follows cannot be accepted.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) ::_exit(11);
    // dup returns the lowest free descriptor. Setting the soft limit to that number makes every
    // later allocation fail. For example, if 7 is the lowest free descriptor, a limit of 7 allows
    // 0–6, and all of those are in use.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(12);
    const sockaddr_un sa = test::unix_address(sock);
    // connect creates no new descriptor in this process, so it succeeds. The connection then waits
    // in the listen queue while accept fails with EMFILE.
    if (::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ::_exit(13);
    send_all(client, kStatus + "\n");
    ::shutdown(client, SHUT_WR);
    char go = 0;
    // The child blocks here until the parent has seen three accept failures.
    if (::read(go_pipe[0], &go, 1) != 1) ::_exit(14);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Accepted now, and answered.
    ::_exit(read_all_and_close(client) == kOkLine ? 0 : 15);
  }
  ::close(log_pipe[1]);
  ::close(go_pipe[0]);

  // The child's log, line by line, with a generous deadline for each read.
  std::vector<json> failures;
  std::string pending;
  // The loop stops after three "accept failed" events, a 60 s poll with no data, or EOF.
  while (failures.size() < 3) {
    pollfd p{log_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) break;
    char buf[4096];
    const ssize_t n = ::read(log_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Only complete lines are parsed; a partial line stays in pending until the rest of it
    // arrives.
    for (size_t nl; failures.size() < 3 && (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      json e = json::parse(pending.substr(0, nl));
      if (e["fields"].value("message", "") == "accept failed") failures.push_back(e);
    }
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0]["level"], "WARN");
  EXPECT_EQ(failures[0]["target"], "ferrowick.operator");
  EXPECT_EQ(failures[0]["fields"]["error"], "Too many open files (os error 24)");
  // Two pauses of 100 ms lie between the first and the third attempt.
  EXPECT_GE(seconds_of_day(failures[2]["timestamp"]) - seconds_of_day(failures[0]["timestamp"]), 0.19);

  ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);
  ::close(go_pipe[1]);
  int status = 0;
  // The child exits only after it has been signalled and its queued request has been answered, so
  // waiting here checks both.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(log_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fw::control
