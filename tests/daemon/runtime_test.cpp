// The runtime that runs one task to its end.
#include "daemon/runtime.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

namespace fw::daemon {
namespace {

namespace asio = boost::asio;

asio::awaitable<Status> succeed() { co_return Status{}; }
asio::awaitable<Status> fail() { co_return Error("outer", Error("inner")); }
// The unreachable co_return keeps this a coroutine. Without a co_return or co_await, it would be
// an ordinary function that throws before any awaitable exists.
asio::awaitable<Status> throw_std() {
  throw std::runtime_error("boom");
  co_return Status{};
}
asio::awaitable<Status> throw_other() {
  throw 42;
  co_return Status{};
}

// An Error result passes through with its chain joined by ": ". A thrown exception becomes an
// error prefixed with the name given, "job". The text is what() for a std::exception and "unknown
// exception" for anything else.
TEST(Runtime, ReturnsTheTaskResultOrItsException) {
  struct Case {
    const char* what;
    asio::awaitable<Status> (*task)();
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"success", succeed, ""},
      {"error", fail, "outer: inner"},
      {"std exception", throw_std, "job failed: boom"},
      {"other exception", throw_other, "job failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Calling c.task() only creates the coroutine; run_on_runtime then runs it to its end.
    Status s = run_on_runtime(c.task(), "job");
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace fw::daemon
