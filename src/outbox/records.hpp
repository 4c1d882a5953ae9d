// The outbox's stored enumerations, the records that cross the repository interface, the text
// form of digests and the conversion of stored message rows into records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "outbox/error.hpp"
#include "outbox/sqlite.hpp"

namespace fw::outbox {

using Sha256Digest = std::array<uint8_t, 32>;

// The states of a message and of a run, and the role of the host that made a run. The schema's
// CHECK constraints (migrations.cpp) admit exactly their names.
enum class MessageStatus : uint8_t { Pending, InFlight, Acked, DeadLetter };
enum class RunStatus : uint8_t { Enqueued, Failed, EnqueueingReady, SkippedByQuota };
enum class ClusterRole { Master, Worker, Unknown };

// Stored and shown by name ("Pending", "EnqueueingReady", "Master", ...).
const char* name(MessageStatus s);
const char* name(RunStatus s);
const char* name(ClusterRole r);
std::optional<MessageStatus> parse_message_status(std::string_view s);
std::optional<RunStatus> parse_run_status(std::string_view s);
std::optional<ClusterRole> parse_cluster_role(std::string_view s);

// A run to insert; each field goes to the column of the same name.
struct NewRun {
  Uuid id;
  Uuid host_uuid;
  ClusterRole cluster_role = ClusterRole::Master;
  int64_t period_start = 0;
  int64_t period_end = 0;
  RunStatus status = RunStatus::Enqueued;
  uint32_t script_count = 0;
  std::optional<std::string> tarball_path;
  std::optional<Sha256Digest> tarball_sha256;
  std::optional<int64_t> tarball_size_bytes;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};

// The message to insert with a run; the store draws its id.
struct NewMessage {
  Uuid run_id;
  std::string payload_path;
  Sha256Digest payload_sha256{};
  uint64_t payload_size = 0;
  std::string idempotency_key;
};

// A claimed message. `attempts` already counts the claim that returned it.
struct OutboxRow {
  Uuid id;
  Uuid run_id;
  std::string payload_path;
  Sha256Digest payload_sha256{};
  uint64_t payload_size = 0;
  std::string idempotency_key;
  uint32_t attempts = 0;
  int64_t created_at = 0;
  bool operator==(const OutboxRow&) const = default;
};

// A dead letter as listed or inspected.
struct DeadLetterRow {
  Uuid id;
  Uuid run_id;
  std::string payload_path;
  Sha256Digest payload_sha256{};
  uint64_t payload_size = 0;
  uint32_t attempts = 0;
  std::string reason;  // "unknown" when none was stored
  int64_t dead_lettered_at = 0;
  int64_t retain_until = 0;
  int64_t created_at = 0;
  std::optional<std::string> last_error;
  bool operator==(const DeadLetterRow&) const = default;
};

struct DlListFilter {
  uint32_t limit = 0;  // 0 means 100
  std::optional<Uuid> after_id;  // the last row of the previous page
  std::optional<int64_t> min_dead_lettered_at;  // inclusive
  std::optional<int64_t> max_dead_lettered_at;  // inclusive
  std::optional<std::string> reason_contains;
};

// Pending, in-flight and dead-letter counts and bytes; Acked messages are not counted.
struct OutboxUsage {
  uint64_t pending_count = 0;
  uint64_t pending_bytes = 0;
  uint64_t in_flight_count = 0;
  uint64_t in_flight_bytes = 0;
  uint64_t dead_letter_count = 0;
  uint64_t dead_letter_bytes = 0;
  uint64_t oldest_pending_age_seconds = 0;
  bool operator==(const OutboxUsage&) const = default;
};

// A stored run as start-up recovery reads it (the columns of the first schema version).
struct RunRow {
  std::string id;
  std::string host_uuid;
  std::string cluster_role;
  int64_t period_start = 0;
  int64_t period_end = 0;
  std::string status;
  int64_t script_count = 0;
  std::optional<std::string> tarball_path;
  std::optional<std::string> tarball_sha256;
  std::optional<int64_t> tarball_size_bytes;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at;
  std::optional<std::string> error;
};

// All columns of an outbox_messages row, as stored.
struct MessageRow {
  std::string id;
  std::string run_id;
  int64_t partition = 0;
  std::string payload_path;
  std::string payload_sha256;
  int64_t payload_size = 0;
  std::string idempotency_key;
  std::string metadata;
  std::string status;
  int64_t attempts = 0;
  int64_t next_attempt_at = 0;
  std::optional<int64_t> lease_expires_at;
  std::optional<std::string> lease_owner;
  std::optional<std::string> last_error;
  int64_t created_at = 0;
  std::optional<int64_t> acked_at;
  std::optional<int64_t> dead_lettered_at;
  std::optional<std::string> dead_letter_reason;
  std::optional<int64_t> retain_until;
};

// 64 lower-case hexadecimal characters.
std::string hex_sha256(const Sha256Digest& d);
// 64 hexadecimal characters of either case to 32 bytes; a Database error otherwise.
StoreResult<Sha256Digest> parse_sha256_hex(std::string_view text);

// Reads the current row of `st` by column name. A missing column, a value of another type or a
// NULL where a value is required fails the read.
DbResult<MessageRow> read_message_row(const Stmt& st);
DbResult<RunRow> read_run_row(const Stmt& st);

StoreResult<OutboxRow> to_outbox_row(const MessageRow& row);
StoreResult<DeadLetterRow> to_dead_letter_row(const MessageRow& row);

}  // namespace fw::outbox
