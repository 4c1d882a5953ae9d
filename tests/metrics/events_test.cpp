// The log events of the listener and of the process refresh, read back from a JSON log file.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "metrics/process.hpp"
#include "metrics/support/harness.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::metrics {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using json = nlohmann::json;

// Logging is process-wide, so it is set up once per suite, and each test reads only what was
// appended after its own SetUp mark.
class Events : public ::testing::Test {
 protected:
  // Opens log.jsonl for appending and routes Debug-level JSON logging to it; either assertion
  // failing stops suite setup.
  static void SetUpTestSuite() {
    tmp_.emplace();
    dir_ = tmp_->path();
    fd_ = ::open((dir_ / "log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    log::Options opts;
    opts.fd = fd_;
    ASSERT_TRUE(log::init_logging(log::Format::Json, log::Level::Debug, opts).has_value());
  }
  // Logging is reset before the descriptor is closed, so nothing is written to a closed fd; only
  // then is the directory removed.
  static void TearDownTestSuite() {
    log::testing::reset();
    ::close(fd_);
    tmp_.reset();
  }

  // The file size at test start becomes the byte offset from which events() reads.
  void SetUp() override { mark_ = fs::file_size(dir_ / "log.jsonl"); }

  // Events written since the test started.
  std::vector<json> events() const {
    std::ifstream f(dir_ / "log.jsonl");
    f.seekg(static_cast<std::streamoff>(mark_));
    std::vector<json> out;
    // Every line must parse: json::parse throws on a line that is not complete JSON.
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> with_message(const std::string& msg) const {
    std::vector<json> out;
    for (auto& e : events())
      if (e["fields"].value("message", "") == msg) out.push_back(e);
    return out;
  }
  // Polls for an event carrying `msg`.
  std::optional<json> await_event(const std::string& msg) const {
    // Keeps the first match once the polled predicate finds one; stays nullopt if polling gives
    // up.
    std::optional<json> event;
    test::eventually([&] {
      auto found = with_message(msg);
      if (!found.empty()) event = found.front();
      return event.has_value();
    });
    return event;
  }

  static inline std::optional<test::TempDir> tmp_;
  static inline fs::path dir_;
  static inline int fd_ = -1;
  size_t mark_ = 0;
  // These members are per test: each test gets its own runtime, metrics tagged with the test host
  // UUID, and health state.
  Runtime rt;
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(host_uuid());
  HealthState health;
};

TEST_F(Events, ListenerLifecycleIsLogged) {
  {
    Listener l(rt, metrics, health);
    auto up = await_event("metrics listener up");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["level"], "INFO");
    EXPECT_EQ((*up)["target"], "ferrowick.exporter");
    EXPECT_EQ((*up)["fields"]["bind"], "127.0.0.1:0");

    // A second listener on the port the first one holds cannot bind; its result carries no value,
    // and the logged error ends with the OS error number.
    Listener busy(rt, metrics, health, l.port());
    ASSERT_FALSE(busy.result().has_value());
    auto failed = await_event("exporter failed to start");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["level"], "ERROR");
    EXPECT_EQ((*failed)["fields"]["error"],
              "bind 127.0.0.1:" + std::to_string(l.port()) + ": Address already in use (os error 98)");

    l.token().cancel();
    ASSERT_TRUE(l.result().has_value());
  }
  // Awaited after the block, once both listeners have been destroyed.
  auto down = await_event("shutdown received");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["level"], "INFO");
  EXPECT_EQ((*down)["target"], "ferrowick.exporter");
}

TEST_F(Events, ConnectionProblemsAreLoggedAndASilentPeerIsNot) {
  Listener l(rt, metrics, health);
  ASSERT_TRUE(await_event("metrics listener up"));

  // The server closes only once its connection task has ended, so anything it would log is
  // written by the time this returns.
  EXPECT_EQ(exchange(l.port(), "", true), "");
  // Everything since the mark must still be only the listener-up event, so the silent peer
  // produced no log at all.
  for (auto& e : events()) EXPECT_EQ(e["fields"].value("message", ""), "metrics listener up") << e.dump();

  // The doubled space and the stray carriage return make the request line malformed; the logged
  // line has its line-ending bytes removed.
  exchange(l.port(), "GET  /metrics HTTP/1.1\r\r\n\r\n");
  auto malformed = await_event("malformed request line");
  ASSERT_TRUE(malformed);
  EXPECT_EQ((*malformed)["level"], "DEBUG");
  EXPECT_EQ((*malformed)["fields"]["line"], "GET  /metrics HTTP/1.1");

  // Byte 0xff can never appear in UTF-8, so the connection handler fails and logs at WARN instead
  // of the DEBUG used for a malformed line.
  exchange(l.port(), "GET /\xff HTTP/1.1\r\n\r\n");
  auto failed = await_event("handle_conn failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_EQ((*failed)["target"], "ferrowick.exporter");
  EXPECT_EQ((*failed)["fields"]["error"], "request line is not valid UTF-8");
}

TEST_F(Events, APeerThatResetsAfterTheRequestLineIsLogged) {
  Listener l(rt, metrics, health);
  ASSERT_TRUE(await_event("metrics listener up"));
  int fd = connect_loopback(l.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /metrics HTTP/1.1\r\n");  // the headers never come
  // Lingering on with a zero timeout makes close discard unsent data and reset the connection.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);  // sends a reset instead of an end of stream

  auto failed = await_event("handle_conn failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_EQ((*failed)["target"], "ferrowick.exporter");
  EXPECT_EQ((*failed)["fields"]["error"], "Connection reset by peer (os error 104)");
}

TEST_F(Events, AFailedRefreshStepLogsOneWarning) {
  {
    test::TempDir proc;
    // A fake proc directory with a stat line and an empty fd directory but no statm file, so only
    // the statm read fails.
    std::ofstream(proc.file("stat")) << "1 (x) S 1 1 1 0 -1 0 0 0 0 0 100 100 0 0 20 0 1 0 5 6 7\n";
    fs::create_directory(proc.file("fd"));
    refresh_process_metrics(*metrics, proc.path());
  }

  // Nothing else in this test logs, so the statm warning must be the only event since the mark.
  auto warns = events();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["target"], "ferrowick.exporter.process");
  EXPECT_EQ(warns[0]["fields"]["error"], "No such file or directory (os error 2)");
  EXPECT_NE(warns[0]["fields"].value("message", "").find("statm"), std::string::npos);
}

}  // namespace
}  // namespace fw::metrics
