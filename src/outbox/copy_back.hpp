// Putting a database whose file was removed back at its path, from the connection that still
// has it open.
#pragma once

#include <string>

#include "outbox/sqlite.hpp"

namespace fw::outbox {

enum class CopyBack {
  Published,  // a copy of everything the connection sees now has the path
  PathTaken,  // something else holds the path (or lies beside it): nothing was touched
};

// For a connection whose file no longer has the name `path` (Connection::file_moved):
//  - when the path names anything, or a write-ahead log, its index or a rollback journal of a
//    database not open in this process lies beside it, the result is PathTaken and nothing is
//    touched: SQLite would take such files for those of whatever database gets the path;
//  - otherwise the database as the connection sees it (its write-ahead log included) is copied
//    with VACUUM INTO to a new file of a name of its own in the path's directory, which is
//    synced; the log and index of the connection's own that are still named beside the path
//    are removed (the copy holds what they held); then the copy is given the path, unless
//    something took it meanwhile (PathTaken, the copy removed), and the directory is synced.
// The caller must hold the connection for the whole call, so that nothing is written between
// the copy and the publication. On an error the copy is removed and the path left free.
DbResult<CopyBack> copy_back(Connection& c, const std::string& path);

// For a connection whose path another file has taken: the database as the connection sees it
// is copied to a new file "{path}.{uuid}.kept" beside the path (a name SQLite pairs with no
// database), synced with its directory; its name is returned. Nothing else is touched. On an
// error the copy is removed.
DbResult<std::string> keep_copy(Connection& c, const std::string& path);

}  // namespace fw::outbox
