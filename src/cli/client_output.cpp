/*
 * Turns decoded control-socket records into the text the CLI prints. status_text and dl_list_text
 * lay fields out through the padding helpers line and row, and pass strings that came from the
 * daemon through escape_controls first. pretty_json serializes a record with control::to_json at
 * two-space indentation. Each function builds and returns a new string and writes nothing itself.
 */
#include "cli/client_output.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace fw::cli {

namespace {

// The colon is added before padding, so label "version" becomes "version:" left-aligned in 19
// columns after two spaces, and the value starts at column 22.
void line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("  {:<19}{}\n", std::string(label) + ":", value);
}

// A value wider than its column is not cut; fmt only pads, so it pushes the later columns to the
// right.
void row(std::string& out, std::string_view id, std::string_view at, std::string_view attempts, std::string_view bytes,
         std::string_view reason) {
  out += fmt::format("{:<38} {:<22} {:<8} {:<10} {}\n", id, at, attempts, bytes, reason);
}

}  // namespace

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const text::Utf8Step st = text::decode_utf8_at(s, i);
    // Only a decoded code point can count as control, so an invalid UTF-8 sequence is copied
    // through byte for byte. C1 means the decoded code points U+0080..U+009F, not raw bytes in
    // that range.
    const bool control = st.ok && (st.cp < 0x20 || st.cp == 0x7F || (st.cp >= 0x80 && st.cp <= 0x9F));
    if (!control) {
      out.append(s.substr(i, st.len));
    } else {
      switch (st.cp) {
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(st.cp));
      }
    }
    i += st.len;
  }
  return out;
}

std::string status_text(const control::StatusResult& s) {
  std::string out = "daemon:\n";
  line(out, "version", escape_controls(s.daemon.version));
  line(out, "host_uuid", s.daemon.host_uuid.to_string());
  line(out, "cluster_role", escape_controls(s.daemon.cluster_role));
  line(out, "uptime_seconds", std::to_string(s.daemon.uptime_seconds));
  line(out, "health_state", escape_controls(s.daemon.health_state));
  out += "outbox:\n";
  line(out, "pending_count", std::to_string(s.outbox.pending_count));
  line(out, "pending_bytes", std::to_string(s.outbox.pending_bytes));
  line(out, "in_flight_count", std::to_string(s.outbox.in_flight_count));
  line(out, "dead_letter_count", std::to_string(s.outbox.dead_letter_count));
  line(out, "oldest_pending", std::to_string(s.outbox.oldest_pending_age_seconds) + " seconds");
  out += "scheduler:\n";
  line(out, "last_run_at", text::debug_option_i64(s.scheduler.last_run_at));
  line(out, "next_run_at", text::debug_option_i64(s.scheduler.next_run_at));
  line(out, "last_outcome", text::debug_option_str(s.scheduler.last_outcome));
  return out;
}

std::string dl_list_text(const control::DlListResult& r) {
  std::string out;
  row(out, "id", "dead_lettered_at", "attempts", "bytes", "reason");
  for (const auto& s : r.rows) {
    row(out, s.id.to_string(), std::to_string(s.dead_lettered_at), std::to_string(s.attempts),
        std::to_string(s.payload_size), escape_controls(s.reason));
  }
  if (r.has_more) {
    // When has_more is set but there are no rows, the id is empty and the hint reads "--after-id
    // to continue".
    const std::string last = r.rows.empty() ? std::string() : r.rows.back().id.to_string();
    out += "(more rows; pass --after-id " + last + " to continue)\n";
  }
  return out;
}

std::string pretty_json(const control::StatusResult& s) { return json::dump(control::to_json(s), 2) + "\n"; }

std::string pretty_json(const control::DlInspectResult& r) { return json::dump(control::to_json(r), 2) + "\n"; }

}  // namespace fw::cli
