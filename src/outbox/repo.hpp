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
#include "outbox/file_state.hpp"
#include "outbox/error.hpp"
#include "outbox/records.hpp"

namespace fw::outbox {

// Dead letters are kept this long after they became dead letters (90 days).
inline constexpr int64_t kDeadLetterRetentionSecs = 7'776'000;
// Where dead-letter exports go; not configurable.
inline constexpr const char* kExportsDir = "/var/lib/ferrowick/exports";

// The vacuum's work is done in batches of at most this many rows, each batch one short
// statement or transaction, so that the callers queued behind it wait for one batch at most.
inline constexpr uint32_t kRetentionBatchRows = 500;

// A retention step that goes in batches (see OutboxRepo::retention_batch).
enum class RetentionStep {
  Acked,             // delete Acked messages
  ExpiredDead,       // delete dead letters whose retain_until is not after `time`
  Runs,              // delete runs created before `time` that no message names
  QuotaRecount,      // count anew the Pending bytes that QuotaEvict judges by (one batch)
  QuotaDeadLetters,  // delete dead letters past half their retention at `time`
  QuotaEvict,        // oldest first, Pending messages become dead letters at `time` while the
                     // Pending bytes exceed `quota`
};

// A place in a walk along an index: after the row `rowid` of the rows whose key is `key` (the
// runs' created_at, the dead letters' retain_until).
struct RetentionCursor {
  int64_t key = INT64_MIN;
  int64_t rowid = INT64_MIN;
};

struct RetentionBatchArgs {
  RetentionStep step = RetentionStep::Acked;
  int64_t time = 0;    // now, or the runs' cut-off
  uint64_t quota = 0;  // QuotaEvict only
  // Runs and QuotaDeadLetters walk the index of their candidates from this cursor (the `next` of
  // the batch before) and look at `limit` of them at most, so that candidates that do not
  // qualify are passed over once per pass rather than read again by every batch; the other
  // steps take up to `limit` rows that qualify, and every row their index range holds does.
  RetentionCursor after{};
  uint32_t limit = kRetentionBatchRows;
};

struct RetentionBatch {
  uint64_t count = 0;                 // rows deleted, or messages evicted
  std::vector<std::string> archives;  // archives of the deleted messages, for the caller to remove
  bool done = false;                  // the step has nothing more to do
  RetentionCursor next{};             // where the next batch goes on
};

// Where a dead letter's archive is, for an export.
struct ExportSource {
  std::string path;
  uint64_t size = 0;
};

// Removes archive files; a failure (already gone, not permitted) is ignored.
void remove_archives(const std::vector<std::string>& paths);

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
  // Deletes the dead letter and removes its archive: dl_delete, then the file.
  virtual StoreResult<void> dl_discard(const Uuid& id) = 0;
  // Deletes the dead letter's row and returns its archive path, for the caller to remove; empty
  // when it is to stay for now (the orphan sweep removes it later).
  virtual StoreResult<std::string> dl_delete(const Uuid& id) = 0;
  // The dead letter's archive path and stored size; NotFound when no dead letter has the id.
  virtual StoreResult<ExportSource> dl_export_source(const Uuid& id) = 0;
  // Copies the dead letter's archive to `dst`, a path relative to `exports_dir` that is reached
  // without leaving that directory or following a symbolic link; see export_copy.hpp.
  virtual StoreResult<void> dl_export(const Uuid& id, const std::string& exports_dir, const std::string& dst) = 0;

  // --- retention, quota, recovery ---
  virtual StoreResult<void> startup_recovery() = 0;
  virtual StoreResult<std::optional<int64_t>> last_period_end() = 0;
  virtual StoreResult<std::optional<int64_t>> last_sent_at() = 0;
  // Retention goes in batches, each a short store call, so that other callers are served
  // between them: a batch reaches its candidates through an index range and examines at most
  // its limit of them, however many rows the outbox holds. A step is its batches run to their
  // end (outbox/retention.hpp).
  //
  // One batch of a retention step: every row it changes still meets the step's condition in the
  // statement that changes it, so that a message claimed, replayed or acked between two batches
  // is judged as it is then. The archives of the deleted messages are not removed.
  virtual StoreResult<RetentionBatch> retention_batch(const RetentionBatchArgs& args) = 0;
  // Whether the Pending and dead-letter bytes together exceed `quota_bytes`: the quota's test
  // before its steps (a sum over index entries, no message row is read). It changes nothing.
  virtual StoreResult<bool> over_quota(uint64_t quota_bytes) = 0;
  // Of these run ids, the ones that messages of any status name: the archives the spool must keep.
  virtual StoreResult<std::vector<std::string>> referenced_among(const std::vector<std::string>& run_ids) = 0;

  // --- the database file ---
  // A look at the database's files, which repairs what it finds amiss (DbFileWatch::check). A
  // repository without files of its own has nothing to look at.
  virtual StoreResult<FileCheck> check_file() { return FileCheck{}; }
  // Whether check_file would find nothing to do, told from the names alone (DbFileWatch::quiet):
  // it neither waits for nor touches the store, and may be called from any thread.
  virtual bool file_quiet() const { return true; }
  // Whether a repair of the files is being written now, which a stop waits for; any thread.
  virtual bool file_mending() const { return false; }
  // Whether the opening created the database (no file, or an empty one, was at its path).
  virtual bool created_database() const { return false; }
  // Set while the database was removed and cannot be put back yet; any thread.
  virtual std::optional<FileTrouble> file_trouble() const { return std::nullopt; }
};

}  // namespace fw::outbox
