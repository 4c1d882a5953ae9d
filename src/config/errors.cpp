/*
 * Renders configuration errors as text. A TOML read error keeps the shared source text, and its
 * constructor turns the 1-based line and column into a byte span. report() then quotes that line,
 * with URL credentials redacted and control characters replaced, and draws a caret marker under
 * the span. ConfigError turns each of its four cases into a message or a debug form, and
 * into_error keeps a parse error's cause. Columns count code points, told apart by UTF-8 lead
 * bytes.
 */
#include "config/errors.hpp"

#include <algorithm>
#include <string_view>

#include "common/text.hpp"
#include "config/redact.hpp"

namespace fw::config {

namespace {

// Any byte that is not a continuation byte (10xxxxxx) counts as a lead, ASCII included.
bool is_lead(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Byte offset where 1-based `line` starts, or npos when the text has fewer lines.
size_t line_start(const std::string& s, size_t line) {
  if (line == 0) return std::string::npos;
  size_t off = 0;
  for (size_t l = 1; l < line; ++l) {
    off = s.find('\n', off);
    if (off == std::string::npos) return std::string::npos;
    ++off;
  }
  return off;
}

// Advances `n` code points from `off`, stopping at a line feed or the end of the text.
size_t advance(const std::string& s, size_t off, size_t n) {
  while (n > 0 && off < s.size() && s[off] != '\n') {
    ++off;
    while (off < s.size() && !is_lead(s[off])) ++off;
    --n;
  }
  return off;
}

std::optional<size_t> offset_of(const std::string& s, TomlReadError::Position p) {
  const size_t ls = line_start(s, p.line);
  if (ls == std::string::npos) return std::nullopt;
  // Column c sits c-1 characters into the line, and column 0 is taken as 1. On line "ab", column 3
  // gives the offset just past 'b'.
  return advance(s, ls, p.column > 0 ? p.column - 1 : 0);
}

size_t count_cps(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += is_lead(c) ? 1 : 0;
  return n;
}

const std::string& empty_string() {
  static const std::string e;
  return e;
}

}  // namespace

TomlReadError::TomlReadError(std::string message, std::vector<std::string> key_path,
                             Position begin, std::optional<Position> end,
                             std::shared_ptr<const std::string> source)
    : message_(std::move(message)),
      key_path_(std::move(key_path)),
      begin_(begin),
      source_(std::move(source)) {
  // Without source text, or with a position off the text, span_ stays unset and report() prints
  // only the header and the message.
  if (!source_) return;
  const std::string& s = *source_;
  const auto first = offset_of(s, begin_);
  if (!first) return;
  size_t last = *first;
  const bool ranged = end && (end->line > begin.line ||
                              (end->line == begin.line && end->column > begin.column));
  if (ranged) {
    // An end that cannot be found, or does not lie past the start, leaves a zero-width span.
    if (auto e = offset_of(s, *end); e && *e > *first) last = *e;
  } else if (last < s.size() && s[last] != '\n') {
    last = advance(s, last, 1);
  }
  span_ = std::make_pair(*first, last);
}

// A function-local static, so the returned reference stays valid when there is no source.
const std::string& TomlReadError::source() const { return source_ ? *source_ : empty_string(); }

std::string TomlReadError::report() const {
  std::string out = "TOML parse error at line " + std::to_string(begin_.line) + ", column " +
                    std::to_string(begin_.column) + "\n";
  if (span_) {
    const std::string& s = *source_;
    const size_t first = span_->first;
    // The start of the quoted line is one past the last line feed before first, or 0 when there is
    // none.
    const size_t ls = first == 0 ? 0 : (s.rfind('\n', first - 1) == std::string::npos
                                            ? 0
                                            : s.rfind('\n', first - 1) + 1);
    size_t le = s.find('\n', first);
    if (le == std::string::npos) le = s.size();
    // Drops the carriage return of a CRLF line ending from the quoted text.
    if (le > ls && s[le - 1] == '\r') --le;
    size_t a = first - ls;
    size_t b = std::min(span_->second, le);
    // Makes b relative to the line start. A span that is empty or ends before first collapses to
    // zero width at a.
    b = b > first ? b - ls : a;
    std::string line = detail::redact_url_credentials(std::string_view(s).substr(ls, le - ls), &a, &b);
    // The position may stand past the quoted part (at a carriage return that ends the text).
    a = std::min(a, line.size());
    b = std::min(std::max(a, b), line.size());
    // A control character on the quoted line (a stray carriage return) would garble the
    // terminal; each shows as one replacement character, so the marker stays aligned.
    std::string shown;
    for (char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        shown += "\xEF\xBF\xBD";
      else
        shown += c;
    }

    std::string indent;
    // One column per character before the marker, skipping continuation bytes. A tab stays a tab
    // so the caret lines up under tabbed text.
    for (size_t i = 0; i < a && i < line.size(); ++i) {
      if (!is_lead(line[i])) continue;
      indent += line[i] == '\t' ? '\t' : ' ';
    }
    // Draws at least one caret, even for a zero-width span.
    const size_t carets = std::max<size_t>(1, count_cps(std::string_view(line).substr(a, b - a)));
    const std::string num = std::to_string(begin_.line);
    const std::string pad(num.size(), ' ');
    out += pad + " |\n";
    out += num + " | " + text::utf8_lossy(shown) + "\n";
    out += pad + " | " + indent + std::string(carets, '^') + "\n";
  }
  out += message_;
  return out;
}

std::string TomlReadError::debug() const {
  std::string out = "TomlReadError { message: " + text::debug_quote(message_) + ", key_path: [";
  for (size_t i = 0; i < key_path_.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(key_path_[i]);
  }
  out += "], line: " + std::to_string(begin_.line) + ", column: " + std::to_string(begin_.column) +
         ", span: ";
  // The span is shown as half-open byte offsets, such as "Some(4..7)".
  if (span_)
    out += "Some(" + std::to_string(span_->first) + ".." + std::to_string(span_->second) + ")";
  else
    out += "None";
  return out + " }";
}

std::string ConfigError::to_string() const {
  struct V {
    std::string operator()(const NotFound& e) const {
      return "config file not found: " + text::utf8_lossy(e.path);
    }
    std::string operator()(const Parse& e) const {
      return "failed to parse " + text::utf8_lossy(e.path) + ": " + e.source.report();
    }
    std::string operator()(const Validation& e) const {
      return "validation failed at " + e.field + ": " + e.reason;
    }
    std::string operator()(const TooLarge& e) const {
      return "config file too large: " + text::utf8_lossy(e.path) + " (more than " +
             std::to_string(e.limit) + " bytes)";
    }
  };
  return std::visit(V{}, v_);
}

Error ConfigError::into_error() const {
  // Only the Parse case carries a cause. The other cases become a single Error holding the
  // message.
  if (const auto* p = get_if<Parse>()) return Error(to_string(), p->source.into_error());
  return Error(to_string());
}

std::string ConfigError::debug() const {
  struct V {
    std::string operator()(const NotFound& e) const {
      return "NotFound { path: " + text::debug_quote(text::utf8_lossy(e.path)) + " }";
    }
    std::string operator()(const Parse& e) const {
      return "Parse { path: " + text::debug_quote(text::utf8_lossy(e.path)) +
             ", source: " + e.source.debug() + " }";
    }
    std::string operator()(const Validation& e) const {
      return "Validation { field: " + text::debug_quote(e.field) +
             ", reason: " + text::debug_quote(e.reason) + " }";
    }
    std::string operator()(const TooLarge& e) const {
      return "TooLarge { path: " + text::debug_quote(text::utf8_lossy(e.path)) +
             ", limit: " + std::to_string(e.limit) + " }";
    }
  };
  return std::visit(V{}, v_);
}

std::string BalancerModeNotImplemented::debug() const {
  return "BalancerModeNotImplemented { mode: " + text::debug_quote(mode) + " }";
}

}  // namespace fw::config
