/*
 * Turns the status enums into their stored names and back, reads message and run rows from a
 * statement by column name with strict type checks, and converts a message row into an outbox or
 * dead-letter row. A row goes from the statement through read_message_row or read_run_row, where a
 * ColumnReader keeps the first failure, and then through to_outbox_row or to_dead_letter_row,
 * which parse the UUIDs and the hex digest. Each step returns an error rather than a partly filled
 * row.
 */
#include "outbox/records.hpp"

#include "common/sha.hpp"
#include "common/text.hpp"

namespace fw::outbox {

// A value outside the enum yields an empty name here and in the RunStatus overload; the
// ClusterRole overload yields "?" instead.
const char* name(MessageStatus s) {
  switch (s) {
    case MessageStatus::Pending: return "Pending";
    case MessageStatus::InFlight: return "InFlight";
    case MessageStatus::Acked: return "Acked";
    case MessageStatus::DeadLetter: return "DeadLetter";
  }
  return "";
}

const char* name(RunStatus s) {
  switch (s) {
    case RunStatus::Enqueued: return "Enqueued";
    case RunStatus::Failed: return "Failed";
    case RunStatus::EnqueueingReady: return "EnqueueingReady";
    case RunStatus::SkippedByQuota: return "SkippedByQuota";
  }
  return "";
}

const char* name(ClusterRole r) {
  switch (r) {
    case ClusterRole::Master: return "Master";
    case ClusterRole::Worker: return "Worker";
    case ClusterRole::Unknown: return "Unknown";
  }
  return "?";
}

// Matches `s` exactly and case-sensitively against name() of each listed value, so parsing accepts
// precisely what name() writes; any other text gives nullopt.
std::optional<MessageStatus> parse_message_status(std::string_view s) {
  for (auto v : {MessageStatus::Pending, MessageStatus::InFlight, MessageStatus::Acked, MessageStatus::DeadLetter})
    if (s == name(v)) return v;
  return std::nullopt;
}

std::optional<RunStatus> parse_run_status(std::string_view s) {
  for (auto v : {RunStatus::Enqueued, RunStatus::Failed, RunStatus::EnqueueingReady, RunStatus::SkippedByQuota})
    if (s == name(v)) return v;
  return std::nullopt;
}

std::optional<ClusterRole> parse_cluster_role(std::string_view s) {
  for (auto v : {ClusterRole::Master, ClusterRole::Worker, ClusterRole::Unknown})
    if (s == name(v)) return v;
  return std::nullopt;
}

std::string hex_sha256(const Sha256Digest& d) { return to_hex(d); }

namespace {

// Wraps the text as a DbError with code 0, which converts to the store's error type.
OutboxStoreError decode_error(std::string text) { return DbError{std::move(text), 0}; }

// Reads columns by name from the current row, keeping the first failure.
class ColumnReader {
 public:
  // Keeps a reference to `st`, so the reader must not outlive it, and reads whatever row the
  // statement stands on when each getter is called.
  explicit ColumnReader(const Stmt& st) : st_(st) {}

  // A missing column, a NULL or a non-text value records a failure and returns an empty string.
  // That value is only a placeholder, so callers check error() once after all their reads.
  std::string text(const char* col) {
    int i = index(col);
    if (i < 0) return {};
    auto t = st_.column_type(i);
    if (t == ColumnType::Null) return fail_null(col), std::string();
    if (t != ColumnType::Text) return fail_type(col, t, ColumnType::Text), std::string();
    return std::string(st_.column_text(i));
  }
  // Unlike text(), a NULL counts as absent rather than as a failure; a missing column or a value
  // of another type still fails.
  std::optional<std::string> opt_text(const char* col) {
    int i = index(col);
    if (i < 0) return std::nullopt;
    auto t = st_.column_type(i);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Text) return fail_type(col, t, ColumnType::Text), std::nullopt;
    return std::string(st_.column_text(i));
  }
  // Only a value stored as an integer is accepted: text such as "5" or a real fails with the
  // stored and expected type names rather than being converted.
  int64_t int64(const char* col) {
    int i = index(col);
    if (i < 0) return 0;
    auto t = st_.column_type(i);
    if (t == ColumnType::Null) return fail_null(col), 0;
    if (t != ColumnType::Integer) return fail_type(col, t, ColumnType::Integer), 0;
    return st_.column_int64(i);
  }
  std::optional<int64_t> opt_int64(const char* col) {
    int i = index(col);
    if (i < 0) return std::nullopt;
    auto t = st_.column_type(i);
    if (t == ColumnType::Null) return std::nullopt;
    if (t != ColumnType::Integer) return fail_type(col, t, ColumnType::Integer), std::nullopt;
    return st_.column_int64(i);
  }

  const std::optional<DbError>& error() const { return err_; }

 private:
  // A negative index from column_index means the name is not in the result, which is recorded
  // before returning it.
  int index(const char* col) {
    int i = st_.column_index(col);
    if (i < 0) fail("no column found for name: " + std::string(col));
    return i;
  }
  // Only the first message is kept, so the error names the earliest problem in read order.
  void fail(std::string msg) {
    if (!err_) err_ = DbError{std::move(msg), 0};
  }
  void fail_null(const char* col) { fail("unexpected NULL in column \"" + std::string(col) + "\""); }
  void fail_type(const char* col, ColumnType got, ColumnType want) {
    fail("mismatched types in column \"" + std::string(col) + "\": stored " + column_type_name(got) +
         ", expected " + column_type_name(want));
  }

  const Stmt& st_;
  std::optional<DbError> err_;
};

}  // namespace

// The length is checked before any digit. Each pair of characters becomes one byte, high digit
// first: "a0" gives 10 * 16 + 0 = 160.
StoreResult<Sha256Digest> parse_sha256_hex(std::string_view text) {
  if (text.size() != 64) return decode_error("expected 64 hex chars for sha256, got " + std::to_string(text.size()));
  Sha256Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = text::hex_value(text[2 * i]);
    int lo = text::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return decode_error("bad sha256 hex: invalid digit found in string");
    d[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return d;
}

// Every column is read even after a failure, and only then is the first recorded error returned.
// The order of these reads therefore decides which problem is reported.
DbResult<MessageRow> read_message_row(const Stmt& st) {
  ColumnReader r(st);
  MessageRow m;
  m.id = r.text("id");
  m.run_id = r.text("run_id");
  m.partition = r.int64("partition");
  m.payload_path = r.text("payload_path");
  m.payload_sha256 = r.text("payload_sha256");
  m.payload_size = r.int64("payload_size");
  m.idempotency_key = r.text("idempotency_key");
  m.metadata = r.text("metadata");
  m.status = r.text("status");
  m.attempts = r.int64("attempts");
  m.next_attempt_at = r.int64("next_attempt_at");
  m.lease_expires_at = r.opt_int64("lease_expires_at");
  m.lease_owner = r.opt_text("lease_owner");
  m.last_error = r.opt_text("last_error");
  m.created_at = r.int64("created_at");
  m.acked_at = r.opt_int64("acked_at");
  m.dead_lettered_at = r.opt_int64("dead_lettered_at");
  m.dead_letter_reason = r.opt_text("dead_letter_reason");
  m.retain_until = r.opt_int64("retain_until");
  if (r.error()) return *r.error();
  return m;
}

DbResult<RunRow> read_run_row(const Stmt& st) {
  ColumnReader r(st);
  RunRow run;
  run.id = r.text("id");
  run.host_uuid = r.text("host_uuid");
  run.cluster_role = r.text("cluster_role");
  run.period_start = r.int64("period_start");
  run.period_end = r.int64("period_end");
  run.status = r.text("status");
  run.script_count = r.int64("script_count");
  run.tarball_path = r.opt_text("tarball_path");
  run.tarball_sha256 = r.opt_text("tarball_sha256");
  run.tarball_size_bytes = r.opt_int64("tarball_size_bytes");
  run.created_at = r.int64("created_at");
  run.completed_at = r.opt_int64("completed_at");
  run.error = r.opt_text("error");
  if (r.error()) return *r.error();
  return run;
}

// The id, run_id and digest are checked in that order, and the first bad one is returned. Status,
// metadata and the lease fields are not carried into the outbox row.
StoreResult<OutboxRow> to_outbox_row(const MessageRow& m) {
  auto id = Uuid::parse(m.id);
  if (!id) return decode_error("bad id uuid: " + id.error());
  auto run_id = Uuid::parse(m.run_id);
  if (!run_id) return decode_error("bad run_id uuid: " + run_id.error());
  auto sha = parse_sha256_hex(m.payload_sha256);
  if (!sha) return std::move(sha).error();
  OutboxRow row;
  row.id = *id;
  row.run_id = *run_id;
  row.payload_path = m.payload_path;
  row.payload_sha256 = *sha;
  row.payload_size = static_cast<uint64_t>(m.payload_size);
  row.idempotency_key = m.idempotency_key;
  row.attempts = static_cast<uint32_t>(m.attempts);
  row.created_at = m.created_at;
  return row;
}

// Absent optional fields get defaults here: the reason becomes "unknown", and the dead-letter and
// retention times become 0. last_error stays optional.
StoreResult<DeadLetterRow> to_dead_letter_row(const MessageRow& m) {
  auto id = Uuid::parse(m.id);
  if (!id) return decode_error("bad id: " + id.error());
  auto run_id = Uuid::parse(m.run_id);
  if (!run_id) return decode_error("bad run_id: " + run_id.error());
  auto sha = parse_sha256_hex(m.payload_sha256);
  if (!sha) return std::move(sha).error();
  DeadLetterRow row;
  row.id = *id;
  row.run_id = *run_id;
  row.payload_path = m.payload_path;
  row.payload_sha256 = *sha;
  row.payload_size = static_cast<uint64_t>(m.payload_size);
  row.attempts = static_cast<uint32_t>(m.attempts);
  row.reason = m.dead_letter_reason.value_or("unknown");
  row.dead_lettered_at = m.dead_lettered_at.value_or(0);
  row.retain_until = m.retain_until.value_or(0);
  row.created_at = m.created_at;
  row.last_error = m.last_error;
  return row;
}

}  // namespace fw::outbox
