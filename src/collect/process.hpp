// Running one plugin script as a child process on the asynchronous runtime.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "collect/plugin.hpp"

namespace fw::collect {

// Runs `<python> <plugin> <preliminary dir> --time=<time_value>` with a cleared environment,
// "/" as working directory and a process group of its own; logs its output up to a cap, kills
// the group at the time limit, classifies the exit and, after a successful special plugin,
// performs the legacy scoop. Never fails: every problem becomes the report's status.
boost::asio::awaitable<RunReport> run_plugin(std::string plugin_path, std::string preliminary_dir,
                                             std::string final_dir, RunnerSettings settings, std::string run_id,
                                             int64_t time_value);

}  // namespace fw::collect
