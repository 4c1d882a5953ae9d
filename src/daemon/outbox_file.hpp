// The daemon's watch over the outbox database's file: run at the start of every vacuum pass.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/task.hpp"
#include "outbox/async_outbox.hpp"

namespace fw::daemon {

// Checks that `db_path` still names the database the store has open (OutboxRepo::
// restore_if_moved) and reports, at level error with the field `path` (target
// "ferrowick.vacuum"):
//  - "outbox database was removed; restored it from the open connection" when it put the file
//    back;
//  - "outbox database path names another file; stopping", with the field `copy`, when another
//    file holds the path and a copy of the open database was kept beside it; the daemon is then
//    stopped through `fatal` with the error "outbox database at {path}: the path names another
//    file than the open database; what it held is kept in {copy}", and false is returned;
//  - "outbox database check failed", with the field `error` too, when the check or the restore
//    failed (the next pass tries again).
// True unless the daemon is being stopped.
boost::asio::awaitable<bool> keep_outbox_file(const outbox::AsyncOutbox& outbox, const std::string& db_path,
                                              const FatalStop& fatal);

}  // namespace fw::daemon
