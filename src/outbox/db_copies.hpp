// The copies of the outbox database that its watch writes beside it, and what the start of the
// store that owns the files does with the copies and the hidden names an earlier process left.
//
// Copies lie in the database's directory. One is written under a hidden name of its own,
// ".{name}.{uuid}.partial", synced, and only then renamed to its final name, so that a final
// name always names a complete database:
//   ".{name}.{uuid}.restore"  a copy on its way to the database's path (the file was removed);
//   "{name}.{uuid}.kept"      a copy kept beside a path that another file holds.
// No name of a copy is one that SQLite pairs with a database ("-wal", "-shm", "-journal").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "outbox/db_names.hpp"
#include "outbox/file_state.hpp"
#include "outbox/sqlite.hpp"

namespace fw::outbox {

// What a copy is for: to take a path that lost its database (Restore), to be kept beside
// another's file for the operator (Kept), or to take the place of the database at the path
// whose log is gone (Renewal, see begin_renewal).
enum class CopyKind { Restore, Kept, Renewal };

// The access a copy is given: the database file's own, so that a copy that takes its place or
// is kept beside it is as readable (and no more) as the file was.
struct FileAccess {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes the database as `c` sees it (its log included) to a new complete copy of `kind` beside
// `path`, with `access` when given (the owner only where this process may set it), synced with
// its directory, and returns its name. On an error nothing is left.
DbResult<std::string> write_copy(Connection& c, const std::string& path, CopyKind kind,
                                 const std::optional<FileAccess>& access);

// A copy that is to take the place of the database at `path`, the file `db`, whose log has no
// name left: ".{name}.{id}.renew". Before it is written, the file it replaces is given a second
// name, ".{name}.{id}.superseded", which tells a start after a crash which file the copy replaces
// (see settle_copies).
struct Renewal {
  std::string superseded;
  std::string copy;
};
// Names the file and writes the copy from `c` (as write_copy does). On an error nothing is left.
DbResult<Renewal> begin_renewal(Connection& c, const std::string& path, const FileId& db,
                                const std::optional<FileAccess>& access);
// Once the copy has the path, or the renewal was given up (the copy removed): the superseded
// name goes.
void end_renewal(const Renewal& r);

// Gives `copy`, a complete copy written for `path` (a Restore one), a Kept copy's name instead,
// synced with its directory, and returns that name. On an error the copy is removed.
DbResult<std::string> rename_to_kept(const std::string& copy, const std::string& path);

// Makes the database under the hidden name `held` (see HeldNames), which no connection has
// open, a kept copy beside `path`: what its log holds is written into it, it is made a database
// that needs no log beside it, and it gets a kept copy's name; the hidden names go. Returns that
// name.
DbResult<std::string> keep_held(const std::string& held, const std::string& path);

// What a start did with the copies and names an earlier process left beside the database's path.
struct Settled {
  std::string taken;                   // the copy, or hidden name, now at the path; or empty
  std::vector<std::string> removed;    // partial copies and spare names removed
  std::vector<LeftAlone> left_alone;  // names like a copy's that are not one
};

// Run before the database is opened, by the process that owns the files (holds their lock):
//  - partial copies (and an unfinished copy of an earlier release: a ".restore" beside its
//    rollback journal, or an empty one) are removed, and so are the spare names a repair cut
//    short left when they name a file that has another name or holds nothing;
//  - a renewal an earlier owner left (see begin_renewal) is finished: while the path still holds
//    the superseded file, the copy takes its place (the file's log, index and journal at the
//    path, which hold nothing the copy lacks, go first); where the copy's name holds it instead,
//    the two had been exchanged, and it goes. The hidden names of the superseded file go with it;
//    a renewal copy without its superseded name is a copy like the others;
//  - the hidden names of an earlier owner put back what a removal left without a name: the
//    database at a path that holds nothing or an empty file, its log where none lies beside it;
//    where the path holds another database, what they held becomes a kept copy (below), and
//    where the files live on under other names, they are let go of;
//  - when one complete copy lies beside a path that holds Nothing or an Empty file, the copy
//    takes the path (the path's log, index and journal, which would be read as the copy's own,
//    go first);
//  - when a complete copy lies beside a path that holds another database, or several lie there,
//    the error names them (the first few, and how many) and what the operator can do: nothing is
//    opened, so nothing is lost.
// A name like a copy's that is not a regular file is left alone (and said so).
DbResult<Settled> settle_copies(const std::string& path);

}  // namespace fw::outbox
