// Running one plugin script as a child process on the asynchronous runtime.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "collect/plugin.hpp"

namespace fw::collect {

// Runs `<python> <plugin> <preliminary dir> --time=<time_value>` with a cleared environment,
// "/" as working directory and a process group of its own; logs its output up to a cap, kills
// the group at the time limit, classifies the exit and, after a successful special plugin,
// performs the legacy scoop. Never fails: every problem becomes the report's status (a failure
// of the runtime itself is logged and reported as FailedRun).
boost::asio::awaitable<RunReport> run_plugin(std::string plugin_path, std::string preliminary_dir,
                                             std::string final_dir, RunnerSettings settings, std::string run_id,
                                             int64_t time_value);

namespace testing {
// TEST ONLY: the next plugin run meets `e` once its child has started, where the runtime takes
// over the child's descriptors (as when the runtime refuses one).
void fail_next_run(std::exception_ptr e);

// TEST ONLY: called on a plugin run's strand each time the run is about to wait for its child
// to end; when it answers true, that wait ends at once, as when the runtime reports the child's
// descriptor ready before the child has exited. An empty hook removes it.
void set_wait_hook(std::function<bool()> hook);
}  // namespace testing

}  // namespace fw::collect
