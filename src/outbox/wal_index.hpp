// What SQLite keeps about a database in write-ahead mode that the watch over its files reads
// through a connection: the log's index as the connection has it mapped, and the database file's
// header as the connection reads it. Every call is made by the connection's holder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "outbox/sqlite.hpp"

namespace fw::outbox {

// What the log's index lists.
struct LogListing {
  // How many bytes the log must hold for its frames (0 when it lists none). A log shorter than
  // that, or with a hole below it, was cut under SQLite, which then reads the missing pages as
  // zeros, unless the header changed meanwhile: a connection that starts the log over or empties
  // it writes a new header before it shortens the file.
  uint64_t bytes = 0;
  std::array<unsigned char, 48> header{};
  // What tells one checkpoint from the next: how far the log was last written into the database
  // file, and the salts that change each time the log starts over after a checkpoint.
  uint32_t frames = 0;
  uint32_t backfilled = 0;
  std::array<uint32_t, 2> salt{};
  // The transactions committed to the log, by any connection, since the index was made.
  uint32_t commits = 0;
  bool operator==(const LogListing&) const = default;
  // Whether a checkpoint wrote into the database file between `before` and this listing: more of
  // the same log written in, or, once the log started over, some of the new one, or the rest of
  // the old one (which the log starts over only after).
  bool checkpointed_since(const LogListing& before) const {
    if (salt == before.salt) return backfilled > before.backfilled;
    // A log that holds no frame now may have been written in and emptied since it started over
    // (a truncating checkpoint).
    return backfilled > 0 || before.backfilled < before.frames || frames == 0;
  }
};

// Follows the log's index from one reading to the next (after each of this process's own
// commits, and at each look) and tells whether the database file may have been written through
// SQLite since the first: a checkpoint between two readings, or a commit of another process,
// whose checkpoint may have come before the log started over. Across a reading that could not
// be had, neither can be told: what is told then is only what first and last show.
class LogTrail {
 public:
  void start(const std::optional<LogListing>& first) {
    last_ = first;
    written_ = false;
  }
  // The index as read now (nullopt when it could not be); `own_commit` when this process has
  // just committed a transaction to the log.
  void read(const std::optional<LogListing>& now, bool own_commit) {
    if (now && last_ &&
        (now->checkpointed_since(*last_) || now->commits - last_->commits != (own_commit ? 1u : 0u)))
      written_ = true;
    last_ = now;
  }
  bool written() const { return written_; }

 private:
  std::optional<LogListing> last_;
  bool written_ = false;
};

// The listing, or nullopt when the index cannot be read (not in write-ahead mode, or being
// written at that moment).
std::optional<LogListing> read_log_listing(Connection& c);

// Whether the log file `log` holds frames not yet written into its database, as the index file
// `index` (the one its connections used) records it: the two must belong together (the same
// salts), and the index must say that some of the log's frames were not written in. Read by
// descriptors of its own, for files no connection of this process has open. False when that
// cannot be told.
bool log_holds_unwritten_frames(const std::string& log, const std::string& index);

// Whether the index file `index` describes the log file `log` as it stands, so that the log can
// be read through the index alone without rebuilding it: a sound index of the log's salts, and
// no frame of the log's salts past the last one it lists. False when that cannot be told, as for
// a log begun anew by a writer killed before its first commit was listed.
bool index_describes_log(const std::string& log, const std::string& index);

struct DbHeader;
// Whether a frame of page 1 in the log file `log` (of the log's current salts) begins with
// `header`: the header a checkpoint of that log writes into the database, also one cut short.
// False when the log cannot be read.
bool log_holds_header(const std::string& log, const DbHeader& header);
// Whether the log file `log` makes a database file of `file_size` bytes whole that starts with
// `header` (a checkpoint of the log cut short): page 1 with that header, and every page past the
// file's end that the header counts, are in the log. The pages' content is not checked.
bool log_fills(const std::string& log, const DbHeader& header, uint64_t file_size);

// The first 100 bytes of the database file, as the connection reads them from the file itself
// (not from its log), zeros past the end of a shorter file.
struct DbHeader {
  std::array<unsigned char, 100> bytes{};
  // Whether it is a database header at all, of the write-ahead kind.
  bool valid() const;
  uint32_t page_size() const;
  // The pages the file must hold, when the header's count is one to go by.
  std::optional<uint64_t> pages() const;
  bool operator==(const DbHeader&) const = default;
};
DbResult<DbHeader> read_db_header(Connection& c);
// The same read from the file at `path` by a descriptor of its own, for a file no connection of
// this process has open (closing the descriptor drops this process's locks on the file);
// nullopt when it cannot be read.
std::optional<DbHeader> read_db_header_at(const std::string& path);

}  // namespace fw::outbox
