// The control-socket client commands: local checks first, then one exchange with the daemon,
// then the answer printed on standard output.
#include <variant>

#include "cli/client_output.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "control/client.hpp"

namespace fw::cli {

namespace {

using control::ResultValue;

// On failure the message is the given label, a colon and the parser's own message, so "invalid id"
// yields "invalid id: " followed by the reason.
Result<Uuid> parse_id(const std::string& text, const char* what) {
  auto id = Uuid::parse(text);
  if (!id) return Error(std::string(what) + ": " + id.error());
  return *id;
}

// Makes the single exchange with the daemon; a client error is turned into the CLI's error type,
// otherwise the result value is moved out.
Result<ResultValue> call(const std::string& socket, const control::Request& request) {
  auto r = control::operator_call(socket, request);
  if (!r) return control::client_error_into_cli_error(r.error());
  return std::move(*r);
}

// Prints the record when the answer holds one of type T; another record prints nothing.
template <class T, class Print>
Status print_if(const ResultValue& v, Print&& print) {
  // If the answer holds a record of another type, the result is a success with nothing printed.
  if (const auto* r = std::get_if<T>(&v)) return write_stdout(print(*r));
  return {};
}

}  // namespace

// With --json an unexpected record type prints nothing; without it, a note goes to standard error
// instead of the status text.
Status status_command(const std::string& socket, bool json) {
  FW_TRY_ASSIGN(ResultValue v, call(socket, control::StatusArgs{}));
  if (json) return print_if<control::StatusResult>(v, [](const auto& s) { return pretty_json(s); });
  if (!std::holds_alternative<control::StatusResult>(v)) return write_stderr("unexpected result variant\n");
  return write_stdout(status_text(std::get<control::StatusResult>(v)));
}

// The after-id is checked locally before any connection, so a malformed one fails without
// contacting the daemon.
Status dl_list_command(const std::string& socket, uint32_t limit, const std::optional<std::string>& after_id) {
  control::DlListArgs args{limit, std::nullopt};
  if (after_id) {
    FW_TRY_ASSIGN(args.after_id, parse_id(*after_id, "invalid after-id"));
  }
  FW_TRY_ASSIGN(ResultValue v, call(socket, args));
  return print_if<control::DlListResult>(v, [](const auto& r) { return dl_list_text(r); });
}

Status dl_inspect_command(const std::string& socket, const std::string& id) {
  FW_TRY_ASSIGN(Uuid uuid, parse_id(id, "invalid id"));
  FW_TRY_ASSIGN(ResultValue v, call(socket, control::DlInspectArgs{uuid}));
  return print_if<control::DlInspectResult>(v, [](const auto& r) { return pretty_json(r); });
}

// The returned record is discarded; only the success of the call decides whether "ok: replay" is
// printed.
Status dl_replay_command(const std::string& socket, const std::string& id) {
  FW_TRY_ASSIGN(Uuid uuid, parse_id(id, "invalid id"));
  FW_TRY(call(socket, control::DlReplayArgs{uuid}));
  return write_stdout("ok: replay\n");
}

Status dl_discard_command(const std::string& socket, const std::string& id, bool yes) {
  // The --yes check comes before the id is parsed, so a missing --yes is reported even for an
  // invalid id, and no request is sent.
  if (!yes) return Error("dl discard requires --yes (destructive)");
  FW_TRY_ASSIGN(Uuid uuid, parse_id(id, "invalid id"));
  FW_TRY(call(socket, control::DlDiscardArgs{uuid}));
  return write_stdout("ok: discard\n");
}

Status dl_export_command(const std::string& socket, const std::string& id, const std::string& dst) {
  FW_TRY_ASSIGN(Uuid uuid, parse_id(id, "invalid id"));
  FW_TRY_ASSIGN(ResultValue v, call(socket, control::DlExportArgs{uuid, dst}));
  // The byte count comes from the daemon's answer, while the destination is echoed exactly as the
  // user typed it.
  return print_if<control::DlExportResult>(v, [&dst](const auto& r) {
    return "exported " + std::to_string(r.bytes_copied) + " bytes to " + dst + "\n";
  });
}

}  // namespace fw::cli
