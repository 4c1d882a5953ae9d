// The language of the operator control socket: one request line from the client, one response
// line back. This file holds the requests, the error kinds and the operator error, the reader of
// request lines and the writer the client uses. The result records and the response envelope
// are in records.hpp. Pure code: no I/O, no runtime.
//
// Request lines. The writer produces exactly
//   {"verb":"status"}
//   {"verb":"dl_list","args":{"limit":N,"after_id":"<uuid>"|null}}
//   {"verb":"dl_inspect"|"dl_replay"|"dl_discard","args":{"id":"<uuid>"}}
//   {"verb":"dl_export","args":{"id":"<uuid>","dst":"<text>"}}
// The reader is more lenient (see parse_request) and refuses everything else with the JSON
// reader's message forms and positions (common/json.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"

namespace fw::control {

// The six verbs, in their declared order.
enum class Verb : uint8_t { Status, DlList, DlInspect, DlReplay, DlDiscard, DlExport };

// "status", "dl_list", "dl_inspect", "dl_replay", "dl_discard", "dl_export".
std::string_view verb_name(Verb v);

// A dl_list page: the rows asked for when the request names no limit (or 0), and the most
// one page holds whatever the request asks for.
inline constexpr uint32_t kDefaultDlListLimit = 50;
inline constexpr uint32_t kMaxDlListLimit = 1000;

struct StatusArgs {
  bool operator==(const StatusArgs&) const = default;
};
struct DlListArgs {
  uint32_t limit = kDefaultDlListLimit;
  std::optional<Uuid> after_id;
  bool operator==(const DlListArgs&) const = default;
};
struct DlInspectArgs {
  Uuid id;
  bool operator==(const DlInspectArgs&) const = default;
};
struct DlReplayArgs {
  Uuid id;
  bool operator==(const DlReplayArgs&) const = default;
};
struct DlDiscardArgs {
  Uuid id;
  bool operator==(const DlDiscardArgs&) const = default;
};
struct DlExportArgs {
  Uuid id;
  std::string dst;
  bool operator==(const DlExportArgs&) const = default;
};

// One request; the alternative's index is the verb's.
using Request = std::variant<StatusArgs, DlListArgs, DlInspectArgs, DlReplayArgs, DlDiscardArgs, DlExportArgs>;

inline Verb verb_of(const Request& r) { return static_cast<Verb>(r.index()); }

// The compact request text, without a line feed.
std::string write_request(const Request& r);

// Reads one request from a request line (already stripped of its line ending). Accepted forms:
//  - an object with the members "verb" and "args", in either order, other members skipped with
//    their values; "verb" is a verb name or an object whose one member is {"<verb>": null};
//    "args" may be left out for status only (and is then null if given);
//  - an array of exactly two elements, the verb name and the argument value.
// An argument record is an object (its field names matched, other keys skipped, missing fields
// defaulted for dl_list) or an array of its field values in declaration order. UUIDs are read in
// any of the four forms of Uuid::parse.
json::Result<Request> parse_request(std::string_view text);

enum class OperatorErrorKind : uint8_t { NotFound, InvalidArgs, OutboxError, Internal };

// "not_found", "invalid_args", "outbox_error", "internal": the wire texts.
std::string_view wire_text(OperatorErrorKind k);
// "NotFound", "InvalidArgs", "OutboxError", "Internal": what the command line and the audit
// events show.
std::string_view kind_name(OperatorErrorKind k);
std::optional<OperatorErrorKind> parse_wire_kind(std::string_view text);

// The error of an operator verb.
class OperatorError {
 public:
  static OperatorError not_found() { return OperatorError(OperatorErrorKind::NotFound, {}); }
  static OperatorError invalid_args(std::string m) { return OperatorError(OperatorErrorKind::InvalidArgs, std::move(m)); }
  static OperatorError outbox(std::string m) { return OperatorError(OperatorErrorKind::OutboxError, std::move(m)); }
  static OperatorError internal(std::string m) { return OperatorError(OperatorErrorKind::Internal, std::move(m)); }

  OperatorErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "not found", "invalid args: {m}", "outbox error: {m}", "internal: {m}".
  std::string to_string() const;
  Error into_error() const { return Error(to_string()); }
  bool operator==(const OperatorError&) const = default;

 private:
  OperatorError(OperatorErrorKind k, std::string m) : kind_(k), message_(std::move(m)) {}
  OperatorErrorKind kind_;
  std::string message_;
};

}  // namespace fw::control
