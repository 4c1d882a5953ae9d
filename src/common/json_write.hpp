// Writing JSON text. Values are built with nlohmann-json; these functions write them with the
// system's exact conventions, which nlohmann's own dump() misses in two places: its float
// output is not always the shortest text that reads back (and writes exponents as "1e+16" or
// "1e-07"), and it throws on ill-formed UTF-8 unless told otherwise.
//
// Strings: the quotation mark and the backslash get a backslash; U+0008, U+0009, U+000A,
// U+000C and U+000D are written \b \t \n \f \r; other characters below U+0020 as \u00xx with
// lower-case hex digits; everything else (the solidus, U+007F, non-ASCII) as raw UTF-8. An
// ill-formed UTF-8 sequence is replaced by U+FFFD (one per maximal ill-formed subpart).
// `QuoteStyle` varies these rules for the other writers of quoted text (TOML basic strings).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace fw::json {

// The shortest text that reads back as the same double. Magnitudes in [1e-5, 1e16) are
// written positionally, integral ones with ".0" (1.0, 15000000000.0, 0.00001); others with a
// lower-case exponent without "+" or leading zeros (1e16, 2.5e-7, -1e300). Zero is "0.0" or
// "-0.0"; non-finite values give "NaN", "inf", "-inf" (JSON writers put null instead).
std::string format_f64(double v);
void append_f64(std::string& out, double v);

// How append_quoted writes a string.
struct QuoteStyle {
  bool upper_hex = false;         // \u001F rather than \u001f
  bool escape_del = false;        // U+007F as \u007F rather than as it is
  bool replace_ill_formed = true;  // ill-formed UTF-8 as U+FFFD; when off, every byte from
                                   // 0x80 up is copied as it is
};
// JSON, by the rules above.
inline constexpr QuoteStyle kJsonQuote{};
// JSON for a string already known to be well-formed UTF-8: the same text, without the check.
inline constexpr QuoteStyle kJsonQuoteUtf8{false, false, false};
// A TOML basic string: other controls and DEL as \uXXXX with upper-case digits, anything from
// 0x80 up as it is.
inline constexpr QuoteStyle kTomlQuote{true, true, false};

// Appends `s` as a string literal, quotes included: the one writer of quoted text.
void append_quoted(std::string& out, std::string_view s, QuoteStyle style = kJsonQuote);

// The punctuation of the layout of dump() around the entries of one array or object nested at
// `level`: the brackets ("[]" or "{}" when there is no entry), a comma between entries and, when
// `indent` >= 0, each entry on a line of its own one level further in and the closing bracket
// on a line of its own.
class ContainerLayout {
 public:
  ContainerLayout(std::string& out, int indent, int level, char open, char close)
      : out_(out), indent_(indent), level_(level), open_(open), close_(close) {}

  // Before each entry.
  void entry() {
    out_.push_back(first_ ? open_ : ',');
    first_ = false;
    newline(level_ + 1);
  }
  // Between an object member's key and its value.
  void colon() { out_.append(indent_ >= 0 ? ": " : ":"); }
  // After the last entry.
  void end() {
    if (first_) out_.push_back(open_);
    else newline(level_);
    out_.push_back(close_);
  }

 private:
  void newline(int level) {
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
  }

  std::string& out_;
  int indent_;
  int level_;
  char open_;
  char close_;
  bool first_ = true;
};

// The whole value as JSON text: compact (indent < 0: no white space at all) or pretty (each
// member and element on its own line, `indent` spaces per level, ": " after keys, "{}" and
// "[]" for empty containers, no trailing newline). Non-finite floats are written as null.
std::string dump(const nlohmann::json& v, int indent = -1);
std::string dump(const nlohmann::ordered_json& v, int indent = -1);

// The subtree `n` of `doc` as a nlohmann value: members of every object in ascending byte
// order of their keys, and of two members with the same key the later one wins. A fault
// recorded anywhere in the subtree is reported instead.
Result<nlohmann::json> to_nlohmann(const Document& doc, const Node& n);

}  // namespace fw::json
