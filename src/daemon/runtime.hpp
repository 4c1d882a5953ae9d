// The multi-threaded runtime that the daemon and the one-shot run execute on.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace fw::daemon {

// Runs `task` to its end on an io_context served by one thread per hardware thread (at least
// one; the calling thread is one of them), then stops the runtime, joins its threads and
// returns the task's result. An exception escaping the task becomes the error
// "{name} failed: {exception text}"; a task that never completes, "{name} ended without a
// result". A worker thread that cannot be started stops the runtime at once, with the error
// "building the runtime" caused by the system's error.
//
// Tasks the given one left behind (a listener that did not stop in time, a store call of a
// task that was given up) never resume; the runtime itself is kept, not destroyed, so that
// blocking work still under way can hand its result back to it.
Status run_on_runtime(boost::asio::awaitable<Status> task, std::string_view name);

}  // namespace fw::daemon
