// The outbox database's files as files: who they are (device and inode), what a path holds,
// the copies of the database that its watch writes beside it, and what a start does with the
// copies an earlier process left.
//
// Copies lie in the database's directory. One is written under a hidden name of its own,
// ".{name}.{uuid}.partial", synced, and only then renamed to its final name, so that a final
// name always names a complete database:
//   ".{name}.{uuid}.restore"  a copy on its way to the database's path (the file was removed);
//   "{name}.{uuid}.kept"      a copy kept beside a path that another file holds.
// No name of a copy is one that SQLite pairs with a database ("-wal", "-shm", "-journal").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "outbox/sqlite.hpp"

namespace fw::outbox {

// A file's identity: the device and inode its name leads to.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of what `path` names, without following a symbolic link at the name (nullopt when
// nothing has the name); the error is the errno of a failed look.
Result<std::optional<FileId>, int> identity_of(const std::string& path);

// Whether a file with this identity is open in this process (as SQLite keeps a connection's
// database, log and index open for as long as the connection lives).
bool open_in_this_process(const FileId& id);

// Whether another process holds a lock on the file `id` (as every SQLite connection on a
// database in write-ahead mode holds one on the log's index, and on the database file while it
// reads or writes), from the kernel's list of locks.
bool locked_by_another_process(const FileId& id);

// The names SQLite gives a database's companions: its write-ahead log, the log's index and its
// rollback journal.
inline constexpr const char* kLogSuffix = "-wal";
inline constexpr const char* kIndexSuffix = "-shm";
inline constexpr const char* kJournalSuffix = "-journal";

// Whether the companion `name`, of the kind `suffix` says, holds nothing a database could need,
// as SQLite itself leaves such files: absent, empty, a log of its header alone, or an index
// (rebuilt from the log). Anything else, a link or a file of other content, holds something.
// The error is the errno of a failed look.
Result<bool, int> companion_holds_nothing(const std::string& name, const char* suffix);

// Whether the log `name`, of identity `id`, still starts with a log's header (true too when it is
// too short to have one, or is not that file any more): one cut short under SQLite and written
// on starts with zeros, which SQLite never writes there.
bool log_starts_well(const std::string& name, const FileId& id);

// What a database path holds, as far as anything SQLite would read goes.
// A log that holds a page, or a journal with content, counts with the file: beside any file,
// or none, SQLite would read it as that file's own.
enum class PathHolds {
  Nothing,  // no file has the name, and no log or journal with content lies beside it
  Empty,    // an empty file, or a database without a table, index, view or trigger, whose log
            // holds no page and whose journal is empty or absent: nothing anyone could miss
  Other,    // anything else: a database with content, another kind of file, a link, a directory
};
// The look reads at most the first bytes of a regular file, and no file that this process has
// open (such a file is Other): closing a descriptor would drop SQLite's locks on it. `seen` gets
// the identity of what was looked at; companions whose identity is among `own` are the
// caller's, not the file's, and are not judged.
Result<PathHolds, std::string> path_holds(const std::string& path, std::optional<FileId>* seen = nullptr,
                                          const std::vector<FileId>& own = {});

enum class CopyKind { Restore, Kept };

// Writes the database as `c` sees it (its log included) to a new complete copy of `kind` beside
// `path`, synced with its directory, and returns its name. On an error nothing is left.
DbResult<std::string> write_copy(Connection& c, const std::string& path, CopyKind kind);

// Gives `copy`, a complete copy written for `path` (a Restore one), a Kept copy's name instead,
// synced with its directory, and returns that name. On an error the copy is removed.
DbResult<std::string> keep_instead(const std::string& copy, const std::string& path);

// What a start did with the copies an earlier process left beside the database's path.
struct Settled {
  std::string taken;                 // the copy now at the path, or empty
  std::vector<std::string> removed;  // partial copies removed
};

// Run before the database is opened, by a process that will write it:
//  - partial copies (and an unfinished copy of an earlier release: a ".restore" beside its
//    rollback journal, or an empty one) are removed;
//  - when one complete copy lies beside a path that holds Nothing or an Empty file, the copy
//    takes the path (the path's log, index and journal, which would be read as the copy's own,
//    go first);
//  - when a complete copy lies beside a path that holds another database, or several lie there,
//    the error names them and what the operator can do: nothing is opened, so nothing is lost.
DbResult<Settled> settle_copies(const std::string& path);

// The directory of `path`, "." when it has none.
std::string dir_of(const std::string& path);

}  // namespace fw::outbox
