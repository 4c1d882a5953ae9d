// The watch over the outbox database's files: the database at its path, its write-ahead log
// ("-wal") and the log's index ("-shm"). It is the pool's keeper (pool.hpp): it alone decides
// whether a connection may be closed, renewed or opened on the path, it learns the identity
// (device and inode) of each file a connection has open, and it looks whether the names still
// lead to them, cheaply every time and closely when something looks amiss.
//
// The store that owns the files (holds their lock, store_lock.hpp) keeps a second, hidden name
// for each of them (HeldNames) while it has them open, and does every repair itself:
//  - the database removed, or an empty file put in its place: the files go back to their names
//    from the hidden ones, with everything written into them, so that every connection on them
//    goes on as before; when the file has another name (moved away) or no hidden one, a copy of
//    the database as the connection sees it takes the path instead, and the store moves to it;
//  - the log or its index removed (or replaced by one of SQLite's own that holds nothing, as
//    another program's look leaves): put back from its hidden name; without one, the log is
//    written into the database, and the store moves to fresh ones once no other process has the
//    database open;
//  - another file at any of the names (or a rollback journal beside the database): the store
//    refuses every later call, the connection's own log and index are removed from beside it,
//    and a copy of the database is kept beside it; the other file is left as it is;
//  - the log cut short, or cut and written on past the cut (a hole): the store refuses, and
//    nothing of the log is written into the database, which keeps what was last written into it;
//  - the database file changed in place (cut, emptied, its header no longer the one the store
//    wrote, or written while nothing was written into it and found damaged), or a call that
//    finds it damaged or not a database: the store stops writing at once and refuses, and its
//    log stays beside the file as it is, for the operator.
// A store without the lock (a one-shot run beside the service) mends nothing: whatever it finds
// amiss stops it, and the owner deals with it. The watch never removes or writes a file whose
// identity it has not checked, and it sees to it that SQLite does not either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outbox/db_copies.hpp"
#include "outbox/db_names.hpp"
#include "outbox/file_state.hpp"
#include "outbox/pool.hpp"
#include "outbox/store_lock.hpp"
#include "outbox/wal_index.hpp"

namespace fw::outbox {

class DbFileWatch final : public PoolKeeper {
 public:
  struct Options {
    // What the start did with the copies it found beside the path, reported by the first check.
    Settled settled;
    // The lock of the files. A store that holds it, or is told it owns the files without one
    // (`owner`, for a pool of its own), mends them; one without does not.
    std::unique_ptr<StoreLock> lock;
    bool owner = true;
  };

  // Watches the database of `pool`, at the path it was opened with, from the connection it has
  // now on, and becomes the pool's keeper: the pool must not be shared yet, and it must be
  // destroyed before the watch.
  DbFileWatch(Pool& pool, Options options);
  explicit DbFileWatch(Pool& pool) : DbFileWatch(pool, Options{}) {}
  DbFileWatch(const DbFileWatch&) = delete;
  DbFileWatch& operator=(const DbFileWatch&) = delete;
  // Lets go of the hidden names when the pool closed its last connection with every name in
  // place; otherwise they stay, and the next start puts the files back from them.
  ~DbFileWatch() override;

  // A look at the names: a few stat calls when everything is in place. Otherwise it holds the
  // store's connection (waiting for it like any caller), looks closely and repairs (above). An
  // error leaves everything as it was, but for a store that refuses once another file holds a
  // name: the next check tries again to keep the copy.
  DbResult<FileCheck> check();
  // The first part of check alone, which touches neither the store nor its connection: true when
  // every name leads where it did and there is nothing to report, so that check would find
  // nothing to do.
  bool quiet() const;
  // Whether a repair is being written now (a copy of the database), which a stop waits for.
  bool mending() const { return mending_.load(std::memory_order_acquire) > 0; }
  // Set while the database was removed and cannot be put back yet.
  std::optional<FileTrouble> trouble() const;
  // Whether this store owns the files (holds their lock).
  bool owner() const { return owner_; }

  // The pool's keeper.
  void opened(Connection& c) override;
  void closing(Connection& c) override;
  bool may_close(Connection& c) override;
  bool may_open() override;
  void damaged(Connection& c, const DbError& error) override;
  void committed(Connection& c, int pages) override;

 private:
  // Whether the log may go into the database file now.
  bool may_checkpoint();
  // What is known of the pool's connection's files.
  struct Known {
    bool open = false;  // the pool has a connection
    std::optional<FileId> db, log, index;
    std::string log_name, index_name;  // the connection's own names for them
    mode_t mode = 0;                   // the database file's, for a copy that takes its place
    uid_t uid = 0;
    gid_t gid = 0;
    // Which hidden names were made (a file system without hard links makes none).
    bool held_db = false, held_log = false, held_index = false;
  };
  // The database file as it was when it was last judged sound: a change since then that no
  // checkpoint explains is a change in place.
  struct Baseline {
    FileId id;
    uint64_t size = 0;
    struct timespec mtime {};
    DbHeader header;
    std::optional<LogListing> listing;
  };
  // What a look found of the database changed in place.
  struct Change {
    std::string seen;               // for the operator
    bool another_database = false;  // its header is another database's: the log does not belong to it
  };
  // What a close look found at each name.
  struct Findings {
    Holds db = Holds::Own;
    std::optional<FileId> db_seen;  // what the path held when it was judged
    Holds log = Holds::Own, index = Holds::Own, journal = Holds::Nothing;
    std::optional<FileId> log_seen, index_seen;
    std::optional<Change> changed;       // the database changed in place
    bool log_cut = false;                // the log was cut short
    bool lock_lost = false;              // the lock's name leads elsewhere
  };

  Known learn(Connection& c) const;
  Known known() const;
  void note_opened(Known k, Connection& c);
  bool looks_in_place() const;
  bool files_in_place(const Known& k) const;
  // Sets the baseline from the database file as `c` reads it now.
  void take_baseline(Connection& c, const Known& k);
  // What the database file shows, against the baseline: nullopt when nothing says it changed
  // in place; an error when it cannot be read.
  DbResult<std::optional<Change>> judge_database(Connection& c, const Known& k);
  DbResult<Findings> classify(Connection& c, const Known& k);
  DbResult<FileCheck> act(Lease lease, const Known& k, Findings f);
  DbResult<FileCheck> act_as_guest(Lease lease, const Known& k, const Findings& f);
  DbResult<FileCheck> put_back_companions(Lease lease, const Known& k, const Findings& f, FileCheck done);
  DbResult<FileCheck> renew_log(Lease lease, const std::string& removed, const Known& k);
  // For a log that lost its own name: a copy of the database takes the place of the connection's
  // own file, and the store moves to it.
  DbResult<FileCheck> renew_by_copy(Lease lease, const std::string& removed, const Known& k);
  DbResult<FileCheck> restore(Lease lease, const Known& k, Findings f);
  DbResult<FileCheck> restore_from_held(Lease lease, const Known& k, Findings f);
  DbResult<FileCheck> restore_from_copy(Lease lease, const Known& k, Findings f);
  // Without a connection: the database removed while the pool had none.
  DbResult<FileCheck> restore_closed();
  // Keeps the hidden names leading to the connection's files, and notes in `k` which could be made.
  void hold_names(Known& k);
  // Stops the store for good because `taken` leads to another file, then keeps a copy (or
  // `copy`, a complete one already written); an error leaves the store stopped and the copy to
  // the next check.
  DbResult<FileCheck> refuse_for_other_file(Connection& c, const std::string& taken,
                                            std::optional<std::string> copy = {});
  DbResult<FileCheck> write_kept_copy(Connection& c);
  // The store stopped for another file, and `kept` holds what it held.
  DbResult<FileCheck> kept_in(const std::string& kept);
  // Stops the store for good: nothing more is served, and the connection closes without
  // writing its log into the database or removing anything.
  FileCheck stop(Connection& c, FileCheck why);
  FileCheck stop_for_change(Connection& c, const Known& k, const Change& change);
  // Removes the connection's own log and index from beside the path, each only while its name
  // still leads to the file the connection has.
  static void remove_own_companions(const Known& k);
  // Whether another process has the database, its log or its index open.
  static bool open_elsewhere(const Known& k);
  void set_trouble(std::optional<FileTrouble> t);

  Pool& pool_;
  const std::string path_;
  const HeldNames held_;
  std::unique_ptr<StoreLock> lock_;
  const bool owner_;
  std::atomic<int> mending_{0};  // repairs in progress

  mutable std::mutex mu_;
  mutable Known known_;               // the access of the file is refreshed by each look
  mutable uint64_t log_size_ = 0;     // the log's size at the last look that found it in place
  std::optional<Baseline> baseline_;  // the database file when it was last judged sound
  bool suspect_ = false;              // changed against the baseline while a checkpoint may be under way
  LogTrail trail_;                    // the log's index since the baseline
  std::optional<FileId> last_db_;     // the database file of the last connection that closed
  bool closed_in_place_ = true;       // whether every name led to its file at the last close
  std::optional<FileCheck> pending_;  // the start's report, until the first check
  std::optional<std::string> keeping_;  // another file holds this name; the copy is still to be kept
  bool log_waiting_ = false;            // LogWaiting reported; the log is written in at each look
  std::optional<FileCheck> final_;      // the store serves nothing more
  std::optional<FileTrouble> trouble_;
};

}  // namespace fw::outbox
