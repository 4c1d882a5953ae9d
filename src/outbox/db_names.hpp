// The outbox database's files by name: who they are (device and inode), what a name holds as far
// as SQLite would read it, and the few ways the store changes a name: publishing a file of its own
// at a name whose holder it checks in the same step, and taking a name away only from the file it
// judged. The database's companions are named by suffixes SQLite fixes; the store adds hidden
// names of its own beside the database (HeldNames, and the lock in store_lock.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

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
// Whether `name` leads to the file `id` (false without an id).
bool names(const std::string& name, const std::optional<FileId>& id);

// Whether a file with this identity is open in this process (as SQLite keeps a connection's
// database, log and index open for as long as the connection lives).
bool open_in_this_process(const FileId& id);

// Whether another process may hold a lock on the file `id` (as every SQLite connection on a
// database in write-ahead mode holds one on the log's index, and on the database file while it
// reads or writes), from the kernel's list of locks (`locks`, "/proc/locks"). When the list
// cannot be read (a process that sees only its own part of /proc), the answer is yes.
bool locked_by_another_process(const FileId& id, const char* locks = "/proc/locks");
// The same, for a lock on the byte `byte` of the file only when given; nullopt when the list
// cannot be read.
std::optional<bool> lock_by_another_process(const FileId& id, const char* locks, std::optional<uint64_t> byte);
// The byte of a log's index that SQLite locks while it writes the log into the database (its
// checkpoint lock).
inline constexpr uint64_t kIndexCheckpointLockByte = 121;

// The names SQLite gives a database's companions: its write-ahead log, the log's index and its
// rollback journal.
inline constexpr const char* kLogSuffix = "-wal";
inline constexpr const char* kIndexSuffix = "-shm";
inline constexpr const char* kJournalSuffix = "-journal";

// What a name holds, as far as anything SQLite would read goes.
enum class Holds {
  Own,      // the file the store has open under that name (told by the store, never by path_holds)
  Nothing,  // no file has the name (and, for a database's path, nothing with content lies beside it)
  Empty,    // an empty file, or one of SQLite's own that holds nothing anyone could miss
  Other,    // anything else: a file with content, another kind of file, a link, a directory
};

// What the companion `name`, of the kind `suffix` says, holds: Nothing when absent; Empty when
// it holds nothing a database could need, as SQLite itself leaves such files (empty, a log of its
// header alone, or an index, which is rebuilt from the log); anything else, a link or a file of
// other content, Other. A file this process has open is not read (closing a descriptor would
// drop SQLite's locks on it) and is Other. The error is the errno of a failed look.
Result<Holds, int> companion_holds(const std::string& name, const char* suffix);

// What the database path `path` holds: Nothing when no file has the name and no log or journal
// with content lies beside it; Empty for an empty file, or a database without a table, index,
// view or trigger, whose log holds no page and whose journal is empty or absent; Other for
// anything else. The look reads at most the first bytes of a regular file, and no file that this
// process has open (such a file is Other). `seen` gets the identity of what was looked at;
// companions whose identity is among `own` are the caller's, not the file's, and are not judged.
Result<Holds, std::string> path_holds(const std::string& path, std::optional<FileId>* seen = nullptr,
                                      const std::vector<FileId>& own = {});

// Whether the log `name`, of identity `id`, is whole as far as its file alone tells: it starts
// with a log's header (one cut short under SQLite and written on starts with zeros, which SQLite
// never writes there), and its first `listed` bytes have no hole (one cut part-way and written
// on past the cut has one, which reads as zeros). True too when it is not that file any more.
// `listed` 0 judges every byte the file has.
bool log_is_whole(const std::string& name, const FileId& id, uint64_t listed = 0);

// The database's second names: hard links in its directory, hidden from a removal of the names
// that start with the database's own, to its file, its log and the log's index. The store that
// owns the files keeps them while it has the files open, so that a removal of the names at the
// path frees nothing, and puts a removed name back from them. SQLite pairs them as it pairs the
// names at the path.
struct HeldNames {
  std::string db, log, index;
};
HeldNames held_names(const std::string& path);

// How many names the file `name` leads to has; 0 when there is none.
nlink_t links_of(const std::string& name);

// Makes `held` a second name of the file `id`, which `name` leads to: nothing when it already
// is one. What `held` leads to otherwise goes only when it is a second name of its file (a link
// goes too); the one name of a file stays. False when it could not be made (that name kept,
// `name` no longer leading to `id`, or the link failed); no other file is left at `held` then.
bool hold(const std::string& name, const std::string& held, const FileId& id);
// Removes the second name `held` (only while it leads to `id`, when one is given).
void let_go(const std::string& held, const std::optional<FileId>& id = std::nullopt);

// A name of its own for a file the store is about to publish or take away, beside `path` in its
// directory: ".{name}.{uuid}.{what}", where {name} is the database's (for a companion's path too).
std::string scratch_name(const std::string& path, const std::string& what);

// How a file of the store's own took a name.
enum class Published {
  Done,   // the file has the name; what held it before (the file judged) is gone
  Taken,  // the name held another file than the one judged: nothing changed
};

// Gives the file `from` (a name of the store's own) the name `to`, which was judged to hold
// `replaced` (nothing when nullopt, or that file). No name is replaced or removed that was not
// checked in the same step: into a free name the file is linked (or renamed, with `move`)
// without replacing; over a file the two names are exchanged atomically and what came back is
// looked at, and removed only when it is the file judged and still holds nothing (`suffix`: as a
// companion of that kind; nullptr: as a database path), otherwise the exchange is undone. With
// `move`, `from` no longer names the file afterwards; without, it still does. The error is the
// errno of a step that failed (EINVAL where the file system exchanges no names): nothing
// changed then.
Result<Published, int> publish(const std::string& from, const std::string& to, const std::optional<FileId>& replaced,
                               const char* suffix, bool move);
// The same with the judge of what came back given (its private name): it goes when the judge
// accepts it. For the store's own file, judged by identity alone.
Result<Published, int> publish(const std::string& from, const std::string& to, const std::optional<FileId>& replaced,
                               const std::function<bool(const std::string&)>& may_go, bool move);

// Takes the name `name` away from the file it leads to, only when that file is the one `judge`
// accepts (given the file's new, private name): the name is first moved to a private one, in
// one step, and moved back when the judge refuses. True when the name was taken away (or was
// free already); false when it still names a file the judge refused.
Result<bool, int> take_away(const std::string& name, const std::function<bool(const std::string&)>& judge);

// The name the database's path leads to when it is a symbolic link (followed as SQLite follows
// it, also when it leads nowhere yet): the database's companions, hidden names and lock lie
// beside that name. `path` itself when it is no link, or when the links go round in a loop.
std::string followed_links(const std::string& path);

// The directory of `path`, "." when it has none.
std::string dir_of(const std::string& path);

}  // namespace fw::outbox
