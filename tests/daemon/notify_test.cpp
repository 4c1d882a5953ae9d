// Notifications to the service manager and the keep-alive task.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/notify.hpp"
#include "daemon/support/daemon_support.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace fw::daemon {
namespace {

using namespace std::chrono_literals;
using test::DatagramSink;
using test::ScopedEnv;
using test::TempDir;

// A path of exactly `len` bytes inside `dir` (the file name is padded with 'n').
std::string path_of_length(const std::string& dir, size_t len) {
  const std::string prefix = dir + "/";
  EXPECT_LT(prefix.size() + 1, len) << "temporary directory path too long for this test";
  return prefix + std::string(len - prefix.size(), 'n');
}

TEST(Notify, MessageIsEachStateFollowedByALineFeed) {
  EXPECT_EQ(notify_message({"READY=1"}), "READY=1\n");
  EXPECT_EQ(notify_message({"READY=1", "STATUS=x"}), "READY=1\nSTATUS=x\n");
}

TEST(Notify, A107BytePathWorksAnd108Fails) {
  TempDir dir;
  DatagramSink sink(path_of_length(dir.path(), 107));
  ASSERT_EQ(sink.path().size(), 107u);
  ScopedEnv env("NOTIFY_SOCKET", sink.path());
  ASSERT_TRUE(notify_service_manager(kNotifyReady));
  EXPECT_EQ(sink.receive_until([](auto& v) { return !v.empty(); }), std::vector<std::string>{"READY=1\n"});

  const std::string too_long = path_of_length(dir.path(), 108);
  ScopedEnv env2("NOTIFY_SOCKET", too_long);
  Status s = notify_service_manager(kNotifyReady);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("108 bytes"), std::string::npos) << s.error().message();
}

TEST(Notify, ALeadingAtIsAFilePathNeverAnAbstractName) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    // "@fw-notify" relative to the working directory: a file of that name receives it.
    DatagramSink sink("@fw-notify");
    ScopedEnv env("NOTIFY_SOCKET", "@fw-notify");
    ASSERT_TRUE(notify_service_manager(kNotifyStopping));
    EXPECT_EQ(sink.receive_until([](auto& v) { return !v.empty(); }), std::vector<std::string>{"STOPPING=1\n"});
    EXPECT_TRUE(test::file_exists(dir.file("@fw-notify")));
  }
  // With no such file, the name is not tried as an abstract socket: connecting fails.
  ScopedEnv env("NOTIFY_SOCKET", "@fw-notify-absent");
  EXPECT_FALSE(notify_service_manager(kNotifyReady));
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(Notify, UnsetSendsNothingAndSucceedsEmptyOrMissingFails) {
  {
    ScopedEnv env("NOTIFY_SOCKET", std::nullopt);
    EXPECT_TRUE(notify_service_manager(kNotifyReady));
  }
  {
    ScopedEnv env("NOTIFY_SOCKET", "");
    EXPECT_FALSE(notify_service_manager(kNotifyReady));
  }
  TempDir dir;
  ScopedEnv env("NOTIFY_SOCKET", dir.file("absent.sock"));
  Status s = notify_service_manager(kNotifyReady);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("os error 2"), std::string::npos) << s.error().message();
}

TEST(Notify, APathWithANulByteIsRefused) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(send_notification("/tmp/a\0b"sv, "READY=1\n"));
}

TEST(Notify, KeepAlivePeriodIsHalfTheAnnouncedInterval) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> period_us;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"1", std::nullopt},  // half of 1 µs is no period
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {" 20000000", std::nullopt},
      {"20000000 ", std::nullopt},
      {"++2", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"3", 1},
      {"+20000000", 10'000'000},
      {"30000000", 15'000'000},
      {"18446744073709551615", 9'223'372'036'854'775'807},
  };
  for (const Case& c : cases) {
    auto p = keepalive_period(c.value);
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ASSERT_EQ(p.has_value(), c.period_us.has_value());
    if (p) {
      EXPECT_EQ(p->count(), *c.period_us);
    }
  }
}

// Runs the keep-alive task on a test clock for `periods` periods, then stops it, sends
// "STOPPING=1" as the daemon does, and lets the task end. Returns every datagram received.
std::vector<std::string> run_keepalive(int periods) {
  TempDir dir;
  DatagramSink sink(dir.file("notify.sock"));
  ScopedEnv env("NOTIFY_SOCKET", sink.path());
  test::TestClock clock;
  boost::asio::io_context io;
  auto control = std::make_shared<KeepAliveControl>();
  bool ended = false;
  boost::asio::co_spawn(io, watchdog_task(clock, 20ms, control), [&](std::exception_ptr) { ended = true; });
  std::thread runner([&io] { io.run(); });
  for (int i = 1; i <= periods; ++i) {
    EXPECT_TRUE(clock.await_sleepers());
    clock.advance(20ms);
    sink.receive_until([i](const std::vector<std::string>& v) { return v.size() >= static_cast<size_t>(i); });
  }
  EXPECT_TRUE(clock.await_sleepers());
  control->stop();
  EXPECT_TRUE(notify_service_manager(kNotifyStopping));
  runner.join();  // the task ends once stopped, and with it the context's work
  EXPECT_TRUE(ended);
  return sink.drain();
}

TEST(Watchdog, SendsAKeepAliveEveryPeriodAndNoneAfterStop) {
  const auto got = run_keepalive(3);
  EXPECT_EQ(got, (std::vector<std::string>{"WATCHDOG=1\n", "WATCHDOG=1\n", "WATCHDOG=1\n", "STOPPING=1\n"}));
}

TEST(Watchdog, TheFirstTickSendsNothing) {
  // With a period of an hour the only tick that comes is the first, due at once.
  boost::asio::io_context io;
  TempDir dir;
  DatagramSink sink(dir.file("notify.sock"));
  ScopedEnv env("NOTIFY_SOCKET", sink.path());
  auto control = std::make_shared<KeepAliveControl>();
  boost::asio::co_spawn(io, watchdog_task(system_clock(), std::chrono::hours(1), control), boost::asio::detached);
  // Runs every ready handler until the task waits for its second tick.
  while (io.poll() > 0) {
  }
  control->stop();
  io.run();
  EXPECT_TRUE(sink.drain().empty());
}

TEST(Watchdog, APeriodOfCenturiesNeverComesDue) {
  boost::asio::io_context io;
  auto control = std::make_shared<KeepAliveControl>();
  boost::asio::co_spawn(io, watchdog_task(system_clock(), std::chrono::microseconds::max(), control), boost::asio::detached);
  while (io.poll() > 0) {
  }
  control->stop();
  io.run();  // ends: the timer's deadline saturated instead of wrapping into the past
}

}  // namespace
}  // namespace fw::daemon
