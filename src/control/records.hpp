// The result records of the operator verbs and the response envelope around them: how the
// server writes them and how the client reads them back. Pure code: no I/O, no runtime.
//
// Writing: a record is an object of its fields in declaration order, every field present, an
// absent value as null, UUIDs in the 36-character lower-case form. Only the manifest, a JSON value
// taken from the report, is written with the members of every object in ascending byte order of
// their keys; its numbers keep their kinds (a float is written so that it reads back as a float).
//
// Reading (the client): a record is an object (unknown keys ignored, a repeated key or a missing
// required key makes it not fit) or an array of exactly its field values. The result is the
// first record of ResultValue, in declared order, that fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "control/protocol.hpp"
#include "outbox/records.hpp"

namespace fw::control {

struct DaemonStatus {
  std::string version;
  Uuid host_uuid;
  std::string cluster_role;
  uint64_t uptime_seconds = 0;
  std::string health_state;
  bool operator==(const DaemonStatus&) const = default;
};

// The outbox's counts and bytes as the store reports them.
using OutboxStatus = outbox::OutboxUsage;

struct SenderStatus {
  int64_t last_successful_send_seconds = 0;
  bool operator==(const SenderStatus&) const = default;
};

struct SchedulerStatusOut {
  std::optional<int64_t> last_run_at;
  std::optional<int64_t> next_run_at;
  std::optional<std::string> last_outcome;
  bool operator==(const SchedulerStatusOut&) const = default;
};

struct StatusResult {
  DaemonStatus daemon;
  OutboxStatus outbox;
  SenderStatus sender;
  SchedulerStatusOut scheduler;
  bool operator==(const StatusResult&) const = default;
};

struct DlSummary {
  Uuid id;
  Uuid run_id;
  std::string reason;
  int64_t dead_lettered_at = 0;
  uint32_t attempts = 0;
  uint64_t payload_size = 0;
  std::optional<std::string> last_error;
  bool operator==(const DlSummary&) const = default;
};

struct DlListResult {
  std::vector<DlSummary> rows;
  bool has_more = false;
  bool operator==(const DlListResult&) const = default;
};

struct DlInspectResult {
  Uuid id;
  Uuid run_id;
  std::string payload_path;
  std::string payload_sha256;
  uint64_t payload_size = 0;
  uint32_t attempts = 0;
  std::string reason;
  int64_t dead_lettered_at = 0;
  std::optional<std::string> last_error;
  // Objects keep their keys in ascending byte order (the map ordering of nlohmann::json).
  std::optional<nlohmann::json> manifest;
  bool operator==(const DlInspectResult&) const = default;
};

struct DlMutationResult {
  bool ok = false;
  bool operator==(const DlMutationResult&) const = default;
};

struct DlExportResult {
  uint64_t bytes_copied = 0;
  bool operator==(const DlExportResult&) const = default;
};

using ResultValue = std::variant<StatusResult, DlListResult, DlInspectResult, DlMutationResult, DlExportResult>;

// A failure answer: the error text and its kind.
struct Failure {
  std::string error;
  OperatorErrorKind kind = OperatorErrorKind::Internal;
  bool operator==(const Failure&) const = default;
};

using Response = std::variant<ResultValue, Failure>;

// The record as a JSON value, fields in declaration order.
nlohmann::ordered_json to_json(const ResultValue& v);
nlohmann::ordered_json to_json(const StatusResult& v);
nlohmann::ordered_json to_json(const DlInspectResult& v);

// The compact text of a response, without a line feed. The one failure: a DlInspectResult whose
// payload_path is not valid UTF-8 ("path contains invalid UTF-8 characters").
Result<std::string> serialize_response(const Response& r);

// Reads one response line: one JSON value, white space around it and nothing else. A fault in
// the JSON text gives the reader's message with its position; a value that fits neither the
// success nor the failure shape gives the message kNoResponseShape (no position); anything but
// white space after a fitting value gives "trailing characters".
inline constexpr std::string_view kNoResponseShape = "data did not match any variant of untagged enum Response";
json::Result<Response> read_response(std::string_view line);

// Reads a result record from a JSON value by the rules above; nullopt when no record fits.
std::optional<ResultValue> read_result(const json::Document& doc, const json::Node& n);

}  // namespace fw::control
