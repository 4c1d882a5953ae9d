// The outbox repository: every read and change of the outbox goes through this interface.
// Operations are synchronous and safe to call from several threads at once (the store
// serialises them on its single database connection); asynchronous callers run them through
// the outbox's coroutine facade (outbox/async_outbox.hpp), on the store's blocking lane.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/uuid.hpp"
#include "outbox/error.hpp"
#include "outbox/records.hpp"

namespace fw::outbox {

// Dead letters are kept this long after they became dead letters (90 days).
inline constexpr int64_t kDeadLetterRetentionSecs = 7'776'000;
// Where dead-letter exports go; not configurable.
inline constexpr const char* kExportsDir = "/var/lib/ferrowick/exports";

class OutboxRepo {
 public:
  virtual ~OutboxRepo() = default;

  // --- enqueue ---
  // Stores the run and its Pending message in one transaction; returns the new message id.
  virtual StoreResult<Uuid> insert_run_and_message(const NewRun& run, const NewMessage& msg) = 0;
  // Stores a run without a message (a run that produced no archive).
  virtual StoreResult<void> insert_run(const NewRun& run) = 0;
  virtual StoreResult<OutboxUsage> usage() = 0;

  // --- delivery ---
  // Leases the due message with the earliest next-attempt time (or one whose lease ran out) to
  // `owner` for the whole seconds of `lease`; none when nothing is due.
  virtual StoreResult<std::optional<OutboxRow>> claim(std::string_view owner, Duration lease) = 0;
  // The following three change the message only while `owner` holds its lease; otherwise
  // NotFound (no such message) or LeaseStolen.
  virtual StoreResult<void> ack(const Uuid& id, std::string_view owner, std::optional<uint64_t> qoz_rid) = 0;
  virtual StoreResult<void> retry(const Uuid& id, std::string_view owner, std::string_view last_error,
                                  int64_t next_attempt_at) = 0;
  virtual StoreResult<void> dead_letter(const Uuid& id, std::string_view owner, std::string_view reason) = 0;

  // --- dead letters ---
  // Newest first; a page continues after the row `after_id` in (dead_lettered_at, id) order.
  virtual StoreResult<std::vector<DeadLetterRow>> dl_list(const DlListFilter& filter) = 0;
  virtual StoreResult<std::optional<DeadLetterRow>> dl_inspect(const Uuid& id) = 0;
  virtual StoreResult<void> dl_replay(const Uuid& id) = 0;
  virtual StoreResult<void> dl_discard(const Uuid& id) = 0;
  // Copies the dead letter's archive to `dst`, a path relative to `exports_dir` that is reached
  // without leaving that directory or following a symbolic link; see export_copy.hpp.
  virtual StoreResult<void> dl_export(const Uuid& id, const std::string& exports_dir, const std::string& dst) = 0;

  // --- retention, quota, recovery ---
  virtual StoreResult<uint64_t> vacuum_acked() = 0;
  virtual StoreResult<uint64_t> vacuum_dead(int64_t now) = 0;
  virtual StoreResult<uint64_t> vacuum_runs(int64_t cutoff) = 0;
  // Dead letters deleted plus Pending messages evicted.
  virtual StoreResult<uint64_t> enforce_quota(uint64_t quota_bytes) = 0;
  virtual StoreResult<void> startup_recovery() = 0;
  virtual StoreResult<std::optional<int64_t>> last_period_end() = 0;
  virtual StoreResult<std::optional<int64_t>> last_sent_at() = 0;
  // The run ids that messages of any status name: the archives the spool must keep.
  virtual StoreResult<std::vector<std::string>> referenced_run_ids() = 0;

  // --- the database file ---
  // Checks that the database's path still names the file the store has open; when the file was
  // removed, puts it back there from the open connection, and when another file holds the
  // path, leaves it alone, keeps a copy of the database beside it and refuses every later
  // operation (see Pool::restore_if_moved). A repository without a file of its own has nothing
  // to check.
  virtual StoreResult<FileCheck> restore_if_moved() { return FileCheck{}; }
};

}  // namespace fw::outbox
