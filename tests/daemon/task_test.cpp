// A long-lived task's body: its failure, returned or thrown, is logged once as an error.
#include "daemon/task.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "collect/support/log_capture.hpp"
#include "daemon/support/daemon_support.hpp"

namespace fw::daemon {
namespace {

boost::asio::awaitable<Status> returns(Status s) { co_return s; }
boost::asio::awaitable<Status> throws_with_status() {
  throw std::runtime_error("store exploded");
  // The co_return after the throw makes the function a coroutine, so the exception is raised when
  // the body runs and reaches the awaiter, not when the awaitable is made.
  co_return Status{};
}
boost::asio::awaitable<void> ends() { co_return; }
boost::asio::awaitable<void> throws() {
  throw std::runtime_error("loop exploded");
  co_return;
}
// Gives the void bodies a bool result, since run_coro's completion handler needs a value of its
// type.
boost::asio::awaitable<bool> run(boost::asio::awaitable<void> body) {
  co_await std::move(body);
  co_return true;
}

TEST(LoggedTask, AFailureIsLoggedOnceWithItsMessageAndASuccessIsNot) {
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<void>()> body;
    std::string error;  // empty: nothing logged
  } cases[] = {
      {"returned error", [] { return logged_task(returns(Error("bind /x: denied")), "ferrowick.operator", "failed"); },
       "bind /x: denied"},
      {"throws, with a status", [] { return logged_task(throws_with_status(), "ferrowick.operator", "failed"); },
       "store exploded"},
      {"throws, without", [] { return logged_task(throws(), "ferrowick.sender", "failed"); }, "loop exploded"},
      {"returns success", [] { return logged_task(returns(Status{}), "ferrowick.operator", "failed"); }, ""},
      {"ends", [] { return logged_task(ends(), "ferrowick.sender", "failed"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so events of one case never count for the next.
    test::LogCapture log;
    // run_coro returning true shows that the failure did not escape logged_task.
    EXPECT_TRUE(test::run_coro(run(c.body())));
    const auto failed = log.with_message("failed");
    if (c.error.empty()) {
      EXPECT_TRUE(failed.empty());
      continue;
    }
    // Exactly one event, at error level, whose error field holds the status or exception message.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["fields"]["error"], c.error);
  }
}

}  // namespace
}  // namespace fw::daemon
