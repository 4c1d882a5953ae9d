// The runtime that the daemon and the one-shot run execute on.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace fw::daemon {

// How long the end of a run waits for blocking work that its tasks gave up (a store call, a
// file copy) before the runtime goes without it.
inline constexpr std::chrono::seconds kBlockingDrainBound{5};

// Runs `task` to its end on an I/O context served by the calling thread alone, with the
// context's blocking workers beside it (common/blocking.hpp), and returns the task's result.
// Then it waits for blocking jobs still queued or running, for at most kBlockingDrainBound,
// and ends the context: what is still waiting there (a task the given one left behind) is
// destroyed without being resumed. An exception escaping the task becomes the error
// "{name} failed: {exception text}".
Status run_on_runtime(boost::asio::awaitable<Status> task, std::string_view name);

}  // namespace fw::daemon
