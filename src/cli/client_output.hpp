// What the `status` and `dl` commands print: the status text, the dead-letter table and the
// indented JSON of a record. Pure functions over the decoded records.
//
// Text that came from the daemon and is printed outside JSON (the version, cluster role, health
// state and dead-letter reasons) has its control characters escaped (\t, \r, \n, \0, else
// \u{hex}), so that an answer cannot move the cursor or recolour the operator's terminal.
#pragma once

#include <string>
#include <string_view>

#include "control/records.hpp"

namespace fw::cli {

// `s` with every control character (C0, DEL, C1) escaped; everything else as it stands.
std::string escape_controls(std::string_view s);

// The sixteen lines of `status`: section headings, then "  {field}:" padded to 21 characters
// and the value; optional values as None or Some(...).
std::string status_text(const control::StatusResult& s);

// The header line, one line per row, and, when has_more is set, the continuation line naming the
// last row's id. Columns padded to 38, 22, 8 and 10 characters, one space after each.
std::string dl_list_text(const control::DlListResult& r);

// The record as indented JSON (two spaces per level, ": " after keys) and a line feed.
std::string pretty_json(const control::StatusResult& s);
std::string pretty_json(const control::DlInspectResult& r);

}  // namespace fw::cli
