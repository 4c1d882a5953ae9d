// The daemon's watch over the outbox database's files (outbox/db_file.hpp): a look every second,
// whatever the vacuum's interval, and a last one at an orderly stop, once nothing writes to the
// store any more and before its connection closes.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/shutdown.hpp"
#include "daemon/task.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

// How often the watch looks.
inline constexpr std::chrono::seconds kOutboxFilePeriod{1};
// After a look that failed, the watch waits twice as long as before for the next, up to this.
inline constexpr std::chrono::seconds kOutboxFileMaxBackoff{16};

enum class FileLook {
  Fine,      // nothing amiss, or mended
  Failed,    // the look or its repair failed; the next may succeed
  Stopping,  // another file holds a name: the daemon is being stopped through `fatal`
};

// The target of the watch's events.
inline constexpr const char* kOutboxFileTarget = "ferrowick.outbox.file";

// One look (OutboxRepo::check_file), first from the names alone on a file worker, and only when
// they show something to do on the store's lane. What it did is logged with the field `path`
// (target "ferrowick.outbox.file"):
//  - warning "outbox database put back from a copy left beside it", with the field `copy`, or
//    "outbox database put back from its hidden name", with the field `from`: the start took a
//    copy, or put back the files a killed service's hidden names held (first look only);
//    and warning "left alone beside the outbox database", with the field `reason`, for each name
//    like one of the store's that the start did not take;
//  - error "outbox database was removed; put it back from its hidden name", or "outbox database
//    was replaced by an empty file; put it back from its hidden name" (field `from`): the file
//    itself went back, with everything written into it; error "outbox database was removed;
//    restored it from the open connection", or "outbox database was replaced by an empty file;
//    restored it from the open connection": a copy took the path;
//  - error "outbox database log was removed; put it back" (the log or its index, `path` the one
//    removed), "outbox database log was removed; wrote it into the database and started anew", or,
//    while another process has the database open, "outbox database log was removed while another
//    process has the database open; writing it into the database at every look until that process
//    closes it" (once; where that cannot be told, "…while another process may have the database
//    open; writing it into the database at every look until it can be told that none has", with
//    the field `seen`);
//  - error "outbox database log was cut short; stopping without writing it into the database",
//    error "outbox database was changed in place; stopping without writing its log into it" (field
//    `seen`), error "outbox database lock was taken by another process; stopping" and error
//    "outbox database files changed while another process owns them; stopping" (field `seen`),
//    and error "outbox database was removed while the service had it closed; stopping": the daemon
//    is stopped through `fatal`, with the error naming the database;
//  - error "outbox database path names another file; stopping", with the field `copy`: `path`
//    (the database, its log or its index) leads to another file, which is left alone; what the
//    store held is kept in `copy`, and the daemon is stopped through `fatal` with the error
//    "outbox database at {db}: the path names another file than the open database; what it
//    held is kept in {copy}" (for the log or its index: "{path} names another file than the
//    open database's own; …");
//  - error "outbox database check failed", with the field `error`.
boost::asio::awaitable<FileLook> keep_outbox_file(const outbox::AsyncOutbox& outbox, const std::string& db_path,
                                                  const FatalStop& fatal);

// How long the watch waits for its next look, having waited `wait` for this one, which failed
// or not: `period` after a look that did not fail; after one that failed twice as long as
// before (at least twice `period`), up to kOutboxFileMaxBackoff (or `period`, when longer).
std::chrono::nanoseconds next_look_wait(std::chrono::nanoseconds wait, bool failed, std::chrono::nanoseconds period);

// Looks at once and then every `period` until `shutdown` is cancelled or a look stops the
// daemon; after a failed look the next waits twice as long, up to kOutboxFileMaxBackoff, so that
// a repair that cannot succeed yet (a full disk) is not tried again every second.
boost::asio::awaitable<void> outbox_file_task(outbox::AsyncOutbox outbox, std::string db_path, FatalStop fatal,
                                              ShutdownToken shutdown, const Clock& clock,
                                              std::chrono::nanoseconds period = kOutboxFilePeriod);

// The look at an orderly stop, tried again every `period` while it fails; it ends once a look
// has not failed. The caller bounds how long it waits for that (see join_outbox_file).
boost::asio::awaitable<void> last_outbox_look(outbox::AsyncOutbox outbox, std::string db_path, FatalStop fatal,
                                              const Clock& clock, std::chrono::nanoseconds period = kOutboxFilePeriod);

// Waits for `task` (the watch's task, or its last look) to end: at most `bound`, unless a repair of
// the files is being written, which is waited for as long as it takes (and said so, once, at
// info, "stopping waits for the outbox database's repair"). True when the task has ended.
boost::asio::awaitable<bool> join_outbox_file(const TaskHandle& task, const outbox::AsyncOutbox& outbox,
                                              std::chrono::nanoseconds bound, const Clock& clock);

}  // namespace fw::daemon
