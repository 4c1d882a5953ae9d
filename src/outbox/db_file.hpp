// The watch over the outbox database's files: the database at its path, its write-ahead log
// ("-wal") and the log's index ("-shm"). It knows the identity (device and inode) of each file
// the store's connection has open, looks whether the names still lead to them, and does every
// repair itself:
//  - the database removed, or an empty file put in its place: a copy of the database as the
//    connection sees it takes the path, and the store moves over to it;
//  - the log or its index removed (or replaced by one of SQLite's own that holds nothing, as
//    another program's look leaves): the log is written into the database, and the store moves
//    to fresh ones, once no other process has the database open;
//  - another file at any of the names (or a rollback journal beside the database): the store
//    refuses every later call, the connection's own log and index are removed from beside it,
//    and a copy of the database is kept beside it; the other file is left as it is;
//  - the log cut short under the store: the store refuses, and the connection closes without
//    writing anything, so that the database keeps what was last written into it.
// It never removes or writes a file whose identity it has not checked, and it sees to it that
// SQLite does not either: a connection whose log or index names are not its own is closed
// without SQLite's removal of those names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "outbox/db_copies.hpp"
#include "outbox/pool.hpp"

namespace fw::outbox {

enum class FileState {
  InPlace,       // every name leads to the file the store has open
  TakenAtStart,  // (only from the first check) the start put a copy an earlier process left at the path
  Restored,      // the database was put back at its path from the open connection
  LogRenewed,    // the log or its index was removed: the log is in the database, the store on fresh ones
  LogWaiting,    // the same, but another process has the database open: until it closes it, the log is
                 // written into the database at every look (reported once)
  Replaced,      // another file holds a name: a copy was kept, the store serves nothing more
  LogCutShort,   // the log was cut short: the store serves nothing more and writes nothing
  Gone,          // the database was removed while the pool had no connection: nothing holds it
};

struct FileCheck {
  FileState state = FileState::InPlace;
  std::string path;         // the name concerned: the database, its log or its index
  std::string copy;         // TakenAtStart: the copy taken; Replaced: the copy kept
  bool over_empty = false;  // Restored: an empty file had taken the path, and the copy replaced it
};

class DbFileWatch {
 public:
  // Watches the database of `pool`, at the path it was opened with, from the connection it has
  // now on; `settled` is what the start did with the copies it found (settle_copies), reported
  // by the first check. Sets the pool's hooks: the pool must not be shared yet, and it must be
  // destroyed before the watch, whose hooks see its connections close.
  DbFileWatch(Pool& pool, Settled settled = {});
  DbFileWatch(const DbFileWatch&) = delete;
  DbFileWatch& operator=(const DbFileWatch&) = delete;

  // A look at the names: a few stat calls when everything is in place. Otherwise it holds the
  // store's connection (waiting for it like any caller), looks again and repairs (above). An
  // error leaves everything as it was, but for a store that refuses once another file holds a
  // name: the next check tries again to keep the copy.
  DbResult<FileCheck> check();
  // The first part of check alone, which touches neither the store nor its connection: true when
  // every name leads where it did and there is nothing to report, so that check would find
  // nothing to do.
  bool quiet() const;

 private:
  // What is known of the pool's connection's files.
  struct Known {
    bool open = false;  // the pool has a connection
    std::optional<FileId> db, log, index;
    std::string log_name, index_name;  // the connection's own names for them
    mode_t mode = 0;                   // the database file's, for a copy that takes its place
    uid_t uid = 0;
    gid_t gid = 0;
  };
  enum class Holds { Own, Nothing, Empty, Other };

  Known learn(Connection& c) const;
  Known known() const;
  void opened(Connection& c);
  void closing(Connection& c);
  bool looks_in_place() const;
  DbResult<FileCheck> look_and_mend(Lease lease);
  DbResult<FileCheck> renew_log(Lease lease, const std::string& removed, const Known& k);
  DbResult<FileCheck> restore(Lease lease, Holds db, std::optional<FileId> empty_file);
  // Stops the store for good because `taken` leads to another file, then keeps a copy (or
  // `copy`, a complete one already written); an error leaves the store stopped and the copy to
  // the next check.
  DbResult<FileCheck> keep(Connection& c, const std::string& taken, std::optional<std::string> copy = {});
  DbResult<FileCheck> keep_copy(Connection& c);
  DbResult<FileCheck> stop_cut_short(Connection& c, const Known& k);
  // Removes the connection's own log and index from beside the path, each only while its name
  // still leads to the file the connection has.
  static void remove_own_companions(const Known& k);
  // Whether another process has the database, its log or its index open.
  static bool open_elsewhere(const Known& k);

  Pool& pool_;
  const std::string path_;
  mutable std::mutex mu_;
  mutable Known known_;                // the access of the file is refreshed by each look
  mutable uint64_t log_size_ = 0;      // the log's size at the last look that found it in place
  std::optional<FileCheck> pending_;   // the start's report, until the first check
  std::optional<std::string> keeping_;  // another file holds this name; the copy is still to be kept
  bool log_waiting_ = false;           // LogWaiting reported; the log is written in at each look
  std::optional<FileCheck> final_;     // Replaced or LogCutShort: the store serves nothing more
};

}  // namespace fw::outbox
