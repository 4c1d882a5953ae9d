// What a look at the outbox database's files found, and what the store did about it
// (DbFileWatch::check in db_file.hpp; OutboxRepo::check_file).
#pragma once

#include <string>
#include <vector>

namespace fw::outbox {

enum class FileState {
  InPlace,       // every name leads to the file the store has open
  TakenAtStart,  // (only from the first check) the start put back a copy an earlier process left
  Restored,      // the database was put back at its path, with what the open connection holds
  LogRestored,   // the log or its index was removed and was put back, from the store's hidden name for it
  LogRenewed,    // the log or its index was removed: the log is in the database, the store on fresh ones
  LogWaiting,    // the same, but another process has the database open: until it closes it, the log is
                 // written into the database at every look (reported once)
  Replaced,      // another file holds a name: a copy was kept, the store serves nothing more
  LogCutShort,   // the log was cut short: the store serves nothing more and writes nothing
  Changed,       // the database file was changed in place: the store serves nothing more and writes
                 // nothing into it; its log stays beside it as it was
  Gone,          // the database was removed while the pool had no connection: nothing holds it
  LockLost,      // another process took the store's lock: the store serves nothing more
  NotOwner,      // the files changed while another process owns them (holds the lock): this store
                 // serves nothing more and leaves them to that process
};

// A name the start left alone beside the database although it looks like one of the store's.
struct LeftAlone {
  std::string path;
  std::string reason;
  bool operator==(const LeftAlone&) const = default;
};

struct FileCheck {
  FileState state = FileState::InPlace;
  std::string path;         // the name concerned: the database, its log, its index or the lock
  std::string copy;         // TakenAtStart: the copy taken; Restored: what it came from; Replaced: the copy kept;
                            // Changed: where the log was set aside, if it was
  bool over_empty = false;  // Restored: an empty file had taken the path, and the database replaced it
  bool held = false;        // Restored: put back from the store's hidden name for the file, not from a copy
  std::string seen;         // Changed, LockLost, NotOwner: what was seen, for the operator
  std::vector<LeftAlone> left_alone;  // (only from the first check) what the start left alone
};

// Whether an opening must own the database's files (hold their lock, see store_lock.hpp).
enum class FileOwnership {
  Required,  // the service: refused when another process holds the lock, touching nothing
  IfFree,    // a one-shot run or a tool: the owner when the lock is free; otherwise it reads and
             // writes the database but leaves its files to the owner
};

// Why the database is not where it belongs and cannot be put back yet (a copy that cannot be
// written): the store still serves, from a file that only its connection holds.
struct FileTrouble {
  std::string reason;
  bool no_room = false;  // for want of room on the database's file system
};

// Whether the store goes on after a look that found `state`.
inline bool store_goes_on(FileState state) {
  switch (state) {
    case FileState::Replaced:
    case FileState::LogCutShort:
    case FileState::Changed:
    case FileState::Gone:
    case FileState::LockLost:
    case FileState::NotOwner:
      return false;
    default:
      return true;
  }
}

}  // namespace fw::outbox
