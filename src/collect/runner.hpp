// Running all plugins of one collection: ordinary plugins in parallel under a bound, the
// special plugin last and alone with one retry, then the error file's verdicts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "collect/plugin.hpp"

namespace fw::collect {

// One report per plugin that ran, ordinary plugins in list order, then the special plugin.
// A plugin task that ends abnormally is logged ("join failed") and contributes no report.
// Never fails.
boost::asio::awaitable<std::vector<RunReport>> run_all_plugins(std::vector<std::string> plugins,
                                                               std::string preliminary_dir, std::string final_dir,
                                                               RunnerSettings settings, int64_t time_value,
                                                               uint64_t parallelism, std::string run_id);

}  // namespace fw::collect
