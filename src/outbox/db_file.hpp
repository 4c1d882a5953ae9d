// The watch over the outbox database's files: the database at its path, its write-ahead log
// ("-wal") and the log's index ("-shm"). It knows the identity (device and inode) of each file
// the store's connection has open, looks whether the names still lead to them, and does every
// repair itself:
//  - the database removed, or an empty file put in its place: a copy of the database as the
//    connection sees it takes the path, and the store moves over to it;
//  - the log or its index removed: the log is written into the database, and the store moves
//    to fresh ones;
//  - another file at any of the names: it is left as it is, a copy of the database is kept
//    beside it, the connection's own log and index are removed from beside it, and the store
//    refuses every later call.
// It never removes or writes a file whose identity it has not checked, and it sees to it that
// SQLite does not either: a connection whose log or index names are not its own is closed
// without SQLite's removal of those names.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "outbox/db_copies.hpp"
#include "outbox/pool.hpp"

namespace fw::outbox {

enum class FileState {
  InPlace,      // every name leads to the file the store has open
  TakenAtStart, // (only from the first check) the start put a copy an earlier process left at the path
  Restored,     // the database was put back at its path from the open connection
  LogRenewed,   // the log or its index was removed: the log is in the database, the store on fresh ones
  Replaced,     // another file holds a name: a copy was kept, the store serves nothing more
};

struct FileCheck {
  FileState state = FileState::InPlace;
  std::string path;       // the name concerned: the database, its log or its index
  std::string copy;       // TakenAtStart: the copy taken; Replaced: the copy kept
  bool over_empty = false;  // Restored: an empty file had taken the path, and the copy replaced it
};

class DbFileWatch {
 public:
  // Watches the database of `pool`, at the path it was opened with, from the connection it has
  // now on; `settled` is what the start did with the copies it found (settle_copies), reported
  // by the first check. Sets the pool's hooks: the pool must not be shared yet.
  DbFileWatch(Pool& pool, Settled settled = {});
  DbFileWatch(const DbFileWatch&) = delete;
  DbFileWatch& operator=(const DbFileWatch&) = delete;

  // A look at the names: a few stat calls when everything is in place. Otherwise it holds the
  // store's connection (waiting for it like any caller), looks again and repairs (above). An
  // error leaves everything as it was, except that the store refuses after Replaced; the next
  // check tries again.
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
  };
  enum class Holds { Own, Nothing, Empty, Other };

  Known learn(Connection& c) const;
  void opened(Connection& c);
  void closing(Connection& c);
  bool looks_in_place() const;
  DbResult<FileCheck> look_and_mend(Lease lease);
  DbResult<FileCheck> renew_log(Lease lease, const std::string& removed, const Known& k);
  DbResult<FileCheck> restore(Lease lease, Holds db, const std::optional<FileId>& empty_file);
  DbResult<FileCheck> keep(Connection& c, const std::string& taken, std::optional<std::string> copy = {});
  // Removes the connection's own log and index from beside the path, each only while its name
  // still leads to the file the connection has.
  void remove_own_companions(const Known& k) const;

  Pool& pool_;
  const std::string path_;
  mutable std::mutex mu_;
  Known known_;
  std::optional<FileCheck> pending_;   // the start's report, until the first check
  std::optional<FileCheck> replaced_;  // once another file holds a name
};

}  // namespace fw::outbox
