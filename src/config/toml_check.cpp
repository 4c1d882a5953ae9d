/*
 * Checks a TOML text in one forward pass with a recursive-descent Checker that builds no values
 * and only moves a byte cursor over the grammar. Each line is read as a key/value pair, a table
 * header, a comment or a blank, and the nested parse methods call one another. The first fault
 * throws Refused, carrying its line and its column in code points, and check_toml returns that as
 * its error. The one other output is a copy of the text for the library, started only when a
 * non-ASCII character follows a line-ending backslash. That character is written as an escape in
 * the copy, and a TomlRewrite records the change so CheckedToml::original can map the library's
 * positions back.
 */
#include "config/toml_check.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"
#include "common/time.hpp"

namespace fw::config::detail {

namespace {

// at() returns bytes as 0..255, so -1 can never be mistaken for a byte of the text.
constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(int c) { return c >= '0' && c <= '7'; }
bool is_binary(int c) { return c == '0' || c == '1'; }
bool is_bare_key_char(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
bool is_key_start(int c) { return is_bare_key_char(c) || c == '"' || c == '\''; }
bool is_ws(int c) { return c == ' ' || c == '\t'; }

// For example, 0x7F gives "U+007F".
std::string hex_cp(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// The escape that stands for `cp` inside a basic string.
std::string escape_for(char32_t cp) {
  char buf[16];
  if (cp <= 0xFFFF)
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
  return buf;
}

// Thrown inside the checker only; check_toml turns it into its error.
struct Refused {
  // Wrapped in its own type so that check_toml catches only the checker's refusals.
  TomlSyntaxError error;
};

class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  CheckedToml run() {
    // A byte order mark at the very start is allowed; the library skips it.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (!eof()) line();
    CheckedToml out;
    // Without a rewrite, rewritten stays empty and the library reads the text as given; with one,
    // the uncopied tail completes out_.
    if (!rewrites_.empty()) {
      out_.append(s_.substr(copied_));
      out.rewritten = std::move(out_);
      out.rewrites = std::move(rewrites_);
    }
    return out;
  }

 private:
  std::string_view s_;
  // Byte offset of the next unread byte; each parse method moves it past whatever it accepts.
  size_t i_ = 0;
  size_t line_ = 1;
  // Set by newline(); column() counts from here.
  size_t line_start_ = 0;
  // Current nesting of arrays and inline tables, raised by enter() and lowered when one closes.
  size_t depth_ = 0;
  // The library's text, built only once a rewrite is needed: out_ holds s_[0, copied_) rewritten.
  std::string out_;
  size_t copied_ = 0;
  std::vector<TomlRewrite> rewrites_;

  bool eof() const { return i_ >= s_.size(); }
  // Bytes are returned unsigned, so every non-ASCII byte compares as >= 0x80.
  int at(size_t k = 0) const { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : kEof; }

  size_t column() const {
    size_t n = 1;
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted: after "aé" (bytes
    // 'a', 0xC3, 0xA9) the column is 1 + 1 + 1 + 0 = 3.
    for (size_t k = line_start_; k < i_; ++k) n += (static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80;
    return n;
  }

  // The error is placed at i_, so callers that want it at a token's start reset i_ before calling
  // this.
  [[noreturn]] void fail(std::string message) { throw Refused{{std::move(message), {line_, column()}}}; }

  // What stands at the current position, for a message.
  std::string found() const {
    const int c = at();
    if (c == kEof) return "end of file";
    // A carriage return with no line feed after it is reported as a control character, not as an
    // end of line.
    if (c == '\n' || (c == '\r' && at(1) == '\n')) return "end of line";
    if (c < 0x20 || c == 0x7F) return "control character " + hex_cp(static_cast<char32_t>(c));
    if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
    const auto st = text::decode_utf8_at(s_, i_);
    if (!st.ok) return "a byte that is not UTF-8";
    return "'" + std::string(s_.substr(i_, st.len)) + "' (" + hex_cp(st.cp) + ")";
  }
  [[noreturn]] void expected(const std::string& what) { fail("expected " + what + ", found " + found()); }

  // Consumes one non-ASCII character; refuses a byte sequence that is not UTF-8.
  char32_t take_utf8() {
    const auto st = text::decode_utf8_at(s_, i_);
    if (!st.ok) fail("invalid UTF-8");
    i_ += st.len;
    return st.cp;
  }

  void skip_ws() {
    while (is_ws(at())) ++i_;
  }

  bool at_newline() const { return at() == '\n' || at() == '\r'; }

  // A line feed, or a carriage return and a line feed.
  void newline() {
    if (at() == '\r') {
      // A lone carriage return is refused wherever a line break is expected.
      if (at(1) != '\n') fail("a carriage return must be followed by a line feed");
      ++i_;
    }
    ++i_;
    ++line_;
    line_start_ = i_;
  }

  // From '#' to the end of the line (not included).
  void comment() {
    ++i_;
    for (;;) {
      const int c = at();
      // Stops before the line break, which end_of_line then consumes.
      if (c == kEof || c == '\n' || (c == '\r' && at(1) == '\n')) return;
      if (c == '\r') fail("a carriage return must be followed by a line feed");
      if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        ++i_;
      } else if (c < 0x80) {
        fail("control character " + hex_cp(static_cast<char32_t>(c)) + " is not allowed in a comment");
      } else {
        take_utf8();
      }
    }
  }

  void end_of_line() {
    skip_ws();
    if (at() == '#') comment();
    // The last line may end at end of file without a line break.
    if (eof()) return;
    if (!at_newline()) expected("end of line");
    newline();
  }

  void line() {
    skip_ws();
    const int c = at();
    if (c == '[') {
      table_header();
    } else if (is_key_start(c)) {
      keyval();
    } else if (c != '#' && c != kEof && !at_newline()) {
      expected("a key, a table header or a comment");
    }
    end_of_line();
  }

  void table_header() {
    ++i_;
    // The second bracket must follow at once, so "[ [a]]" is refused at its second '['.
    const bool array = at() == '[';
    if (array) ++i_;
    skip_ws();
    key();
    skip_ws();
    if (at() != ']') expected(array ? "']]' to close the table header" : "']' to close the table header");
    ++i_;
    if (array) {
      if (at() != ']') expected("']]' to close the table header");
      ++i_;
    }
  }

  void simple_key() {
    const int c = at();
    if (is_bare_key_char(c)) {
      while (is_bare_key_char(at())) ++i_;
    } else if (c == '"') {
      basic_string();
    } else if (c == '\'') {
      literal_string();
    } else {
      expected("a key");
    }
  }

  void key() {
    simple_key();
    for (;;) {
      // Blanks before a dot are consumed only when a dot follows, so "a . b" is one dotted key and
      // anything else is left to the caller.
      const size_t save = i_;
      skip_ws();
      if (at() != '.') {
        i_ = save;
        return;
      }
      ++i_;
      skip_ws();
      simple_key();
    }
  }

  void keyval() {
    key();
    skip_ws();
    if (at() != '=') expected("'=' after the key");
    ++i_;
    skip_ws();
    value();
  }

  void value() {
    const int c = at();
    switch (c) {
      case '"':
        // Only three quotes open a multi-line string; a plain "" reaches basic_string, which
        // closes at the second quote.
        if (at(1) == '"' && at(2) == '"')
          ml_basic_string();
        else
          basic_string();
        return;
      case '\'':
        if (at(1) == '\'' && at(2) == '\'')
          ml_literal_string();
        else
          literal_string();
        return;
      case '[': array(); return;
      case '{': inline_table(); return;
      case 't': word("true"); return;
      case 'f': word("false"); return;
      case 'i': word("inf"); return;
      case 'n': word("nan"); return;
      case '+':
      case '-':
        // This covers "+inf" and "-nan"; any other sign goes to number(), which consumes the sign
        // itself.
        if (at(1) == 'i' || at(1) == 'n') {
          ++i_;
          word(at() == 'i' ? "inf" : "nan");
        } else {
          number();
        }
        return;
      default: break;
    }
    if (!is_digit(c)) expected("a value");
    // Four digits and a '-' make a date ("1979-05-27"), two digits and a ':' make a time
    // ("07:32:00"), and "1979" is a number.
    if (is_digit(at(1)) && is_digit(at(2)) && is_digit(at(3)) && at(4) == '-')
      date_time();
    else if (is_digit(at(1)) && at(2) == ':')
      partial_time();
    else
      number();
  }

  void word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) expected("a value");
    i_ += w.size();
  }

  // Digits of one kind, an underscore only between two of them.
  template <class Pred>
  void digits(Pred is_kind, const char* what) {
    // At least one digit is required. In "1__2", the first '_' has no digit after it, so the loop
    // stops and the check below refuses it.
    if (!is_kind(at())) expected(what);
    for (;;) {
      if (is_kind(at())) {
        ++i_;
      } else if (at() == '_' && is_kind(at(1))) {
        i_ += 2;
      } else {
        break;
      }
    }
    if (at() == '_') fail("an underscore must stand between two digits");
  }

  void number() {
    const bool sign = at() == '+' || at() == '-';
    if (sign) ++i_;
    // Prefixed integers take no sign: in "+0x1" the decimal path reads "0", and the unread 'x' is
    // refused by whatever follows the value.
    if (!sign && at() == '0' && (at(1) == 'x' || at(1) == 'o' || at(1) == 'b')) {
      const int base = at(1);
      i_ += 2;
      if (base == 'x')
        digits(is_hex, "a hexadecimal digit");
      else if (base == 'o')
        digits(is_octal, "an octal digit");
      else
        digits(is_binary, "a binary digit");
      return;
    }
    if (at() == '0') {
      ++i_;
      // A lone "0" and "0.5" pass; "01" and "0_1" are refused.
      if (is_digit(at()) || at() == '_') fail("leading zeros are not allowed");
    } else {
      digits(is_digit, "a digit");
    }
    // A point needs a digit after it, so "1." is refused; both fraction and exponent are optional.
    if (at() == '.') {
      ++i_;
      digits(is_digit, "a digit after the decimal point");
    }
    if (at() == 'e' || at() == 'E') {
      ++i_;
      if (at() == '+' || at() == '-') ++i_;
      digits(is_digit, "a digit in the exponent");
    }
  }

  // Reads exactly n digits and returns their value for range checks: "07" gives 7.
  unsigned fixed_digits(size_t n) {
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(at())) expected("a digit");
      v = v * 10 + static_cast<unsigned>(at() - '0');
      ++i_;
    }
    return v;
  }

  void expect_char(char c) {
    if (at() != c) expected(std::string("'") + c + "'");
    ++i_;
  }

  // hh:mm:ss with an optional fraction.
  void partial_time() {
    const size_t start = i_;
    const unsigned h = fixed_digits(2);
    expect_char(':');
    const unsigned m = fixed_digits(2);
    expect_char(':');
    const unsigned sec = fixed_digits(2);
    // The range check runs only after all three fields are read; i_ goes back so the error points
    // at the time's first digit.
    if (h > 23 || m > 59 || sec > 59) {
      i_ = start;
      fail("invalid time: hour 00-23, minute 00-59, second 00-59");
    }
    if (at() == '.') {
      ++i_;
      if (!is_digit(at())) expected("a digit of the fraction of a second");
      while (is_digit(at())) ++i_;
    }
  }

  void date_time() {
    const size_t start = i_;
    const unsigned y = fixed_digits(4);
    expect_char('-');
    const unsigned mo = fixed_digits(2);
    expect_char('-');
    const unsigned d = fixed_digits(2);
    // The day is checked against days_in_month for this year and month; as with times, the error
    // points at the first digit.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) {
      i_ = start;
      fail("invalid date");
    }
    const bool t = at() == 'T' || at() == 't';
    // A space stands for the T only when a time follows; otherwise the date stands alone.
    const bool space_time = at() == ' ' && is_digit(at(1)) && is_digit(at(2)) && at(3) == ':';
    if (!t && !space_time) return;
    // Skips the 'T' or the space before the time.
    ++i_;
    partial_time();
    // With no 'Z' and no offset, this is a local date-time.
    if (at() == 'Z' || at() == 'z') {
      ++i_;
    } else if (at() == '+' || at() == '-') {
      ++i_;
      const size_t off = i_;
      const unsigned oh = fixed_digits(2);
      expect_char(':');
      const unsigned om = fixed_digits(2);
      if (oh > 23 || om > 59) {
        i_ = off;
        fail("invalid time offset");
      }
    }
  }

  void enter() {
    // With a limit of 100, the 101st opening bracket or brace is refused, which bounds the
    // recursion through value().
    if (++depth_ > kMaxTomlNesting)
      fail("arrays and inline tables nest deeper than " + std::to_string(kMaxTomlNesting) + " levels");
  }

  // Whitespace, comments and line breaks, as arrays allow between their values.
  void ws_comments_newlines() {
    for (;;) {
      skip_ws();
      if (at() == '#') comment();
      if (!at_newline()) return;
      newline();
    }
  }

  void array() {
    enter();
    ++i_;
    ws_comments_newlines();
    // After a ',' the loop checks for ']' again, so "[1, 2,]" is accepted, while "[,]" reaches
    // value() and is refused there.
    while (at() != ']') {
      value();
      ws_comments_newlines();
      if (at() == ',') {
        ++i_;
        ws_comments_newlines();
      } else if (at() != ']') {
        expected("',' or ']' in the array");
      }
    }
    ++i_;
    --depth_;
  }

  void inline_table() {
    enter();
    ++i_;
    skip_ws();
    // An empty "{}" is accepted. After a ',' a key must follow, so a trailing comma is refused,
    // and inline tables allow no line breaks.
    if (at() != '}') {
      for (;;) {
        if (!is_key_start(at())) expected("a key in the inline table");
        keyval();
        skip_ws();
        if (at() == '}') break;
        if (at() != ',') expected("',' or '}' in the inline table");
        ++i_;
        skip_ws();
      }
    }
    ++i_;
    --depth_;
  }

  // One character of a string's content other than its delimiter and the backslash.
  void string_char(const char* kind) {
    const int c = at();
    // Tab and printable ASCII pass; other ASCII controls, DEL included, are refused; non-ASCII
    // must decode as UTF-8.
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      ++i_;
    } else if (c < 0x80) {
      fail("control character " + hex_cp(static_cast<char32_t>(c)) + " is not allowed in a " + kind +
           " string");
    } else {
      take_utf8();
    }
  }

  // A backslash and what follows it, other than a line-ending backslash.
  void escape() {
    ++i_;
    const int c = at();
    switch (c) {
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
      case '"':
      case '\\': ++i_; return;
      case 'u':
      case 'U': {
        ++i_;
        const size_t start = i_;
        const size_t n = c == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          if (!is_hex(at())) expected("a hexadecimal digit of the escape");
          v = v * 16 + static_cast<uint32_t>(text::hex_value(static_cast<char>(at())));
          ++i_;
        }
        // Values above 0x10FFFF and surrogates are refused, with i_ reset to the escape's first
        // hex digit.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          i_ = start;
          fail("the escape names no Unicode scalar value");
        }
        return;
      }
      // Steps back so the error points at the backslash.
      default: --i_; fail("invalid escape sequence");
    }
  }

  void basic_string() {
    ++i_;
    for (;;) {
      const int c = at();
      if (c == '"') {
        ++i_;
        return;
      }
      // Single-line strings end at their line; a line break before the closing delimiter is
      // refused.
      if (c == kEof || at_newline()) expected("'\"' to close the string");
      if (c == '\\')
        escape();
      else
        string_char("basic");
    }
  }

  void literal_string() {
    ++i_;
    for (;;) {
      const int c = at();
      if (c == '\'') {
        ++i_;
        return;
      }
      if (c == kEof || at_newline()) expected("\"'\" to close the string");
      string_char("literal");
    }
  }

  // The run of delimiters at the current position: fewer than three are content; three or
  // more close the string, the first one or two of them as content when there are four or five.
  bool closing_run(int delim) {
    size_t n = 0;
    while (at(n) == delim) ++n;
    if (n < 3) {
      i_ += n;
      return false;
    }
    // With four delimiters, all four are consumed and the first is content. With six, only five
    // are consumed, and the sixth is left for the grammar after the string to refuse.
    i_ += std::min<size_t>(n, 5);
    return true;
  }

  void ml_basic_string() {
    i_ += 3;
    // A line break right after the opening delimiter is consumed here.
    if (at_newline()) newline();
    for (;;) {
      const int c = at();
      if (c == '"') {
        if (closing_run('"')) return;
      } else if (c == '\\') {
        // A backslash followed by a blank or a line break trims whitespace; any other backslash is
        // an ordinary escape.
        if (is_ws(at(1)) || at(1) == '\n' || at(1) == '\r')
          line_ending_backslash();
        else
          escape();
      } else if (at_newline()) {
        newline();
      } else if (c == kEof) {
        expected("'\"\"\"' to close the string");
      } else {
        string_char("basic");
      }
    }
  }

  // A backslash, blanks, a line break, then every blank and line break up to the next
  // character, all of which the string leaves out.
  void line_ending_backslash() {
    ++i_;
    skip_ws();
    // Blanks may sit between the backslash and the line break, but nothing else may.
    if (!at_newline()) fail("a line-ending backslash must be the last character on its line but for blanks");
    while (is_ws(at()) || at_newline()) {
      if (is_ws(at()))
        ++i_;
      else
        newline();
    }
    // The library asks whether this character is a blank with a table that is not defined for
    // every non-ASCII character (and would drop non-ASCII blanks here, which TOML keeps); as an
    // escape it is read as the plain character it stands for.
    if (at() >= 0x80) {
      const size_t begin = i_;
      const size_t col = column();
      const char32_t cp = take_utf8();
      const std::string esc = escape_for(cp);
      size_t shifted = col;
      for (const auto& r : rewrites_)
        if (r.line == line_) shifted += r.extra;
      // The bytes since the last copy go in unchanged, then the escape; copied_ moves past the
      // replaced character.
      out_.append(s_.substr(copied_, begin - copied_));
      out_.append(esc);
      copied_ = i_;
      // The escape is ASCII, so its byte count is its code point count, and it replaces one code
      // point.
      rewrites_.push_back({line_, col, shifted, esc.size() - 1});
    }
  }

  void ml_literal_string() {
    i_ += 3;
    if (at_newline()) newline();
    for (;;) {
      const int c = at();
      if (c == '\'') {
        if (closing_run('\'')) return;
      } else if (at_newline()) {
        newline();
      } else if (c == kEof) {
        expected("\"'''\" to close the string");
      } else {
        string_char("literal");
      }
    }
  }
};

}  // namespace

TomlPos CheckedToml::original(TomlPos p) const {
  size_t delta = 0;
  for (const auto& r : rewrites) {
    if (r.line != p.line) continue;
    // Example with column 5, shifted 5, extra 5 (escape at library columns 5..10): column 12 maps
    // to 7, column 8 to 5, and column 5 falls through to 5 - 0 = 5.
    if (p.column > r.shifted + r.extra) {
      delta += r.extra;
    } else if (p.column > r.shifted) {
      return {p.line, r.column};
    }
  }
  return {p.line, p.column - delta};
}

Result<CheckedToml, TomlSyntaxError> check_toml(std::string_view text) {
  try {
    return Checker(text).run();
  } catch (Refused& r) {
    return std::move(r.error);
  }
}

}  // namespace fw::config::detail
