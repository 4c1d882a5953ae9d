/*
 * Runs every plugin of one collection: the ordinary ones concurrently up to a bound, then the
 * special plugin alone at the end. Each ordinary plugin is spawned on its own strand. Its
 * completion handler stores either the report or the failure text in the plugin's slot, then sends
 * the index on a channel; each receive frees one permit. Reports are gathered in the original
 * plugin order, and tasks that ended without a report are only logged.
 */
#include "collect/runner.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "collect/plugin_files.hpp"
#include "collect/process.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fw::collect {

namespace asio = boost::asio;

namespace {

constexpr const char* kPluginTarget = "ferrowick.plugin";

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;

// There is one slot per plugin index, written only by that plugin's completion handler and read
// only after every completion has been received.
struct Slot {
  std::optional<RunReport> report;
  std::string failure;  // why the task ended without a report
};

// One ordinary plugin; the caller counts it as running until the task's completion arrives.
asio::awaitable<RunReport> plugin_task(std::string plugin, std::string preliminary_dir, std::string final_dir,
                                       RunnerSettings settings, std::string run_id, int64_t time_value) {
  co_return co_await run_plugin(std::move(plugin), std::move(preliminary_dir), std::move(final_dir),
                                std::move(settings), std::move(run_id), time_value);
}

}  // namespace

asio::awaitable<std::vector<RunReport>> run_all_plugins(std::vector<std::string> plugins, std::string preliminary_dir,
                                                        std::string final_dir, RunnerSettings settings,
                                                        int64_t time_value, uint64_t parallelism, std::string run_id) {
  auto ex = co_await asio::this_coro::executor;

  std::optional<std::string> special;
  // Only the last entry is checked. A special plugin placed anywhere else in the list runs as an
  // ordinary one.
  if (!plugins.empty() && fs::file_name(plugins.back()) == kBackendInfoFile) {
    special = std::move(plugins.back());
    plugins.pop_back();
  }

  const size_t n = plugins.size();
  std::vector<RunReport> reports;
  if (n > 0) {
    // More permits than plugins change nothing, so the bound is capped there.
    const size_t permits = static_cast<size_t>(std::clamp<uint64_t>(parallelism, 1, n));
    // Slots and channel are shared with the completion handlers, so they stay alive however long a
    // handler runs.
    auto slots = std::make_shared<std::vector<Slot>>(n);
    auto done = std::make_shared<DoneChannel>(ex, n);  // room for every completion: sends never wait
    size_t running = 0;
    size_t finished = 0;
    for (size_t i = 0; i < n; ++i) {
      // Past the bound, one completion is awaited before the next spawn, and each completion
      // counts as a finished task.
      while (running >= permits) {
        co_await done->async_receive(asio::use_awaitable);
        --running;
        ++finished;
      }
      ++running;
      // Every task gets a new strand, so tasks may run in parallel on a multi-threaded executor.
      asio::co_spawn(asio::make_strand(ex),
                     plugin_task(plugins[i], preliminary_dir, final_dir, settings, run_id, time_value),
                     [slots, done, i](std::exception_ptr e, RunReport r) {
                       if (e) (*slots)[i].failure = exception_text(e);
                       else (*slots)[i].report = std::move(r);
                       done->try_send(boost::system::error_code{}, i);
                     });
    }
    // The remaining completions are drained so that every slot has been written before any is
    // read.
    while (finished < n) {
      co_await done->async_receive(asio::use_awaitable);
      ++finished;
    }
    // Results follow plugin index order, not completion order.
    for (auto& slot : *slots) {
      if (slot.report) {
        reports.push_back(std::move(*slot.report));
      } else {
        FW_WARN(kPluginTarget, "join failed", {"error", slot.failure});
      }
    }
  }

  if (special) {
    RunReport report = co_await run_plugin(*special, preliminary_dir, final_dir, settings, run_id, time_value);
    // Only FailedRun earns a single retry, after the scoop targets are cleared. The second report
    // replaces the first whatever its status.
    if (report.status == PluginStatus::FailedRun) {
      clear_scoop_targets(preliminary_dir, final_dir);
      const uint64_t ms = report.duration.secs * 1000 + report.duration.nanos / 1'000'000;
      const std::string code = text::debug_option_i32(report.exit_code);
      FW_WARN(kPluginTarget, "backend_info failed; retrying once after clearing partial scoop targets",
              {"run_id", run_id}, {"exit_code", code}, {"duration_ms", ms});
      report = co_await run_plugin(*special, preliminary_dir, final_dir, settings, run_id, time_value);
    }
    reports.push_back(std::move(report));
  }

  apply_error_file(reports, preliminary_dir);
  co_return reports;
}

}  // namespace fw::collect
