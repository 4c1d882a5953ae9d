/*
 * Watches the outbox database's files and acts on what OutboxRepo::check_file reports.
 * keep_outbox_file makes one look, logs the outcome and, for outcomes that cannot be mended, stops
 * the daemon through FatalStop. outbox_file_task repeats looks on a schedule that backs off after
 * failures. last_outbox_look retries a final look at shutdown until one does not fail.
 * join_outbox_file bounds the wait for either of them, extending it while a repair copy is being
 * written.
 */
#include "daemon/outbox_file.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/blocking.hpp"
#include "common/log.hpp"

namespace fw::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = kOutboxFileTarget;

}  // namespace

asio::awaitable<FileLook> keep_outbox_file(const outbox::AsyncOutbox& outbox, const std::string& db_path,
                                           const FatalStop& fatal) {
  // The names alone first, off the store's lane: a store that is busy, or stuck on a disk that
  // no longer answers, does not hold up a look that finds everything in place.
  auto quiet = [repo = outbox.shared_repo()] { return repo->file_quiet(); };
  // When file_quiet reports nothing to do, the look ends as Fine without touching the store's lane
  // or logging anything.
  if (co_await run_blocking(BlockingPool::Files, std::move(quiet))) co_return FileLook::Fine;

  // The full check runs on the store's lane. An error is Failed, which the callers retry, never a
  // stop.
  auto state = co_await outbox.call(&outbox::OutboxRepo::check_file);
  if (!state) {
    FW_ERROR(kTarget, "outbox database check failed", {"path", db_path}, {"error", state.error().to_string()});
    co_return FileLook::Failed;
  }
  // Names left alone are warned about before the state is handled, whatever the state turns out to
  // be.
  for (const outbox::LeftAlone& left : state->left_alone)
    FW_WARN(kTarget, "left alone beside the outbox database", {"path", left.path}, {"reason", left.reason});
  switch (state->state) {
    case outbox::FileState::InPlace:
      break;
    case outbox::FileState::TakenAtStart:
      // `held` decides only the wording: in both messages `copy` names where the file came from.
      if (state->held)
        FW_WARN(kTarget, "outbox database put back from its hidden name", {"path", state->path},
                {"from", state->copy});
      else
        FW_WARN(kTarget, "outbox database put back from a copy left beside it", {"path", state->path},
                {"copy", state->copy});
      break;
    case outbox::FileState::Restored:
      // The two flags give four messages, all at error level, because a restore means the file had
      // been removed or emptied under the service.
      if (state->held && state->over_empty)
        FW_ERROR(kTarget, "outbox database was replaced by an empty file; put it back from its hidden name",
                 {"path", state->path}, {"from", state->copy});
      else if (state->held)
        FW_ERROR(kTarget, "outbox database was removed; put it back from its hidden name", {"path", state->path},
                 {"from", state->copy});
      else if (state->over_empty)
        FW_ERROR(kTarget, "outbox database was replaced by an empty file; restored it from the open connection",
                 {"path", state->path});
      else
        FW_ERROR(kTarget, "outbox database was removed; restored it from the open connection", {"path", state->path});
      break;
    case outbox::FileState::LogRestored:
      FW_ERROR(kTarget, "outbox database log was removed; put it back", {"path", state->path});
      break;
    case outbox::FileState::LogRenewed:
      FW_ERROR(kTarget, "outbox database log was removed; wrote it into the database and started anew",
               {"path", state->path});
      break;
    case outbox::FileState::LogWaiting:
      // An empty `seen` is the case where another process is known to have the database open. A
      // non-empty one records why that could not be ruled out.
      if (state->seen.empty())
        FW_ERROR(kTarget,
                 "outbox database log was removed while another process has the database open; writing it into the "
                 "database at every look until that process closes it",
                 {"path", state->path});
      else
        FW_ERROR(kTarget,
                 "outbox database log was removed while another process may have the database open; writing it into "
                 "the database at every look until it can be told that none has",
                 {"path", state->path}, {"seen", state->seen});
      break;
    case outbox::FileState::LogCutShort:
      FW_ERROR(kTarget, "outbox database log was cut short; stopping without writing it into the database",
               {"path", state->path});
      // Each stopping case calls fatal.stop before returning Stopping, so the watch's loop ends
      // without another look.
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error("its log " + state->path +
                                      " was cut short under the service; the database keeps what was last written "
                                      "into it")));
      co_return FileLook::Stopping;
    case outbox::FileState::Changed:
      // An empty `copy` means the log was left where it was, and the error text says the same.
      if (state->copy.empty()) {
        FW_ERROR(kTarget, "outbox database was changed in place; stopping without writing its log into it",
                 {"path", state->path}, {"seen", state->seen});
      } else {
        FW_ERROR(kTarget, "outbox database was changed in place; stopping without writing its log into it",
                 {"path", state->path}, {"seen", state->seen}, {"log", state->copy});
      }
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error("it was changed in place under the service: " + state->seen +
                                      (state->copy.empty() ? std::string("; its log is left beside it as it was")
                                                           : "; its log, which belongs to the file as it was, is set "
                                                             "aside as " + state->copy))));
      co_return FileLook::Stopping;
    case outbox::FileState::LockLost:
      FW_ERROR(kTarget, "outbox database lock was taken by another process; stopping", {"path", state->path},
               {"seen", state->seen});
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error("its lock was taken while the service held it: " + state->seen)));
      co_return FileLook::Stopping;
    case outbox::FileState::NotOwner:
      FW_ERROR(kTarget, "outbox database files changed while another process owns them; stopping",
               {"path", state->path}, {"seen", state->seen});
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error(state->path + " changed while another process owns the files (" + state->seen +
                                      "); they are left to it")));
      co_return FileLook::Stopping;
    case outbox::FileState::Gone:
      FW_ERROR(kTarget, "outbox database was removed while the service had it closed; stopping", {"path", db_path});
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error("removed while the service had no connection to it; what it held is lost")));
      co_return FileLook::Stopping;
    case outbox::FileState::Replaced: {
      FW_ERROR(kTarget, "outbox database path names another file; stopping", {"path", state->path},
               {"copy", state->copy});
      // The wording separates the database path itself from its log or index path.
      const std::string what = state->path == db_path
                                   ? "the path names another file than the open database"
                                   : state->path + " names another file than the open database's own";
      fatal.stop(Error::context("outbox database at " + db_path,
                                Error(what + "; what it held is kept in " + state->copy)));
      co_return FileLook::Stopping;
    }
  }
  // Reached by every case that breaks out of the switch: in place, taken at start, restored, and
  // the log outcomes that do not stop.
  co_return FileLook::Fine;
}

// Example with a 1 s period: failures give waits of 2, 4, 8, 16, 16 s, and any success resets the
// wait to 1 s. With a 30 s period the cap becomes 30 s, so a failure gives min(60, 30) = 30 s.
std::chrono::nanoseconds next_look_wait(std::chrono::nanoseconds wait, bool failed, std::chrono::nanoseconds period) {
  if (!failed) return period;
  const std::chrono::nanoseconds longest = std::max<std::chrono::nanoseconds>(period, kOutboxFileMaxBackoff);
  return std::min(std::max(wait, period) * 2, longest);
}

asio::awaitable<void> outbox_file_task(outbox::AsyncOutbox outbox, std::string db_path, FatalStop fatal,
                                       ShutdownToken shutdown, const Clock& clock, std::chrono::nanoseconds period) {
  // `next` starts at now, so the first look happens at once.
  std::chrono::nanoseconds wait = period;
  SteadyTime next = clock.steady();
  for (;;) {
    (void)co_await (clock.sleep_until(next) || shutdown.wait());
    if (shutdown.is_cancelled()) co_return;
    const FileLook look = co_await keep_outbox_file(outbox, db_path, fatal);
    if (look == FileLook::Stopping) co_return;
    // `wait` carries across iterations so that consecutive failures keep doubling.
    wait = next_look_wait(wait, look == FileLook::Failed, period);
    // Saturating keeps a very long configured period from overflowing the steady clock.
    next = saturating_add(clock.steady(), wait);
  }
}

asio::awaitable<void> last_outbox_look(outbox::AsyncOutbox outbox, std::string db_path, FatalStop fatal,
                                       const Clock& clock, std::chrono::nanoseconds period) {
  // (g++ 12 miscompiles a co_await in a loop's condition.)
  for (;;) {
    // Fine and Stopping both end the final look. Failures are retried every `period` with no
    // back-off, since the caller bounds the total wait.
    const FileLook look = co_await keep_outbox_file(outbox, db_path, fatal);
    if (look != FileLook::Failed) co_return;
    co_await clock.sleep_for(period);
  }
}

asio::awaitable<bool> join_outbox_file(const TaskHandle& task, const outbox::AsyncOutbox& outbox,
                                       std::chrono::nanoseconds bound, const Clock& clock) {
  SteadyTime deadline = saturating_add(clock.steady(), bound);
  bool said = false;
  for (;;) {
    // Index 0 of the race's result means the task ended before the deadline.
    auto ended = co_await (task.join() || clock.sleep_until(deadline));
    if (ended.index() == 0) co_return true;
    // A copy being written holds what a removed database held: it is waited for, as long as
    // it takes. Anything else is cut off at the bound.
    if (!outbox.repo().file_mending()) co_return co_await task.join_for(std::chrono::milliseconds(0));
    // std::exchange makes the info line appear only on the first extension.
    if (!std::exchange(said, true)) FW_INFO(kTarget, "stopping waits for the outbox database's repair");
    // While a repair is being written, the deadline moves one watch period at a time, so
    // file_mending is checked again about every second.
    deadline = saturating_add(clock.steady(), kOutboxFilePeriod);
  }
}

}  // namespace fw::daemon
