// Text helpers shared by every subsystem: UTF-8 checks and lossy decoding, debug quoting,
// debug rendering of optional values, Unicode white-space trimming, decimal numbers and
// the plain decimal display of floating-point numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fw::text {

// One step of UTF-8 decoding at byte offset `i` of `s` (i < s.size()). A well-formed sequence
// gives ok = true, its code point and its length; otherwise ok = false and `len` covers the
// maximal subpart of the ill-formed sequence (at least one byte), as the WHATWG decoder
// reckons it.
struct Utf8Step {
  bool ok;
  char32_t cp;
  size_t len;
};
Utf8Step decode_utf8_at(std::string_view s, size_t i);

// Appends the UTF-8 encoding of `cp` (which must be a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// The value of an ASCII hex digit of either case; -1 for any other character.
int hex_value(char c);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True when `s` holds a Unicode control character (general category Cc): a C0 control, DEL or
// a C1 control (U+0080..U+009F, the bytes C2 80..C2 9F).
bool has_control_char(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// subpart of an ill-formed sequence (the WHATWG decoder's behaviour).
std::string utf8_lossy(std::string_view s);

// The content of a debug-quoted string, without the surrounding quotes: \" \\ \n \r \t \0
// escaped, other control characters (C0, DEL, C1) as \u{hex} (lower case, no leading zeros),
// everything else as it stands. Ill-formed UTF-8 bytes pass through unchanged.
std::string escape_debug(std::string_view s);

// "\"" + escape_debug(s) + "\"".
std::string debug_quote(std::string_view s);

// Debug rendering of optional values: None, or Some(...) around the value's debug form.
std::string debug_option_str(const std::optional<std::string>& v);  // None / Some("x")
std::string debug_option_i64(std::optional<int64_t> v);             // None / Some(-5)
std::string debug_option_u64(std::optional<uint64_t> v);            // None / Some(5)
std::string debug_option_i32(std::optional<int32_t> v);
std::string debug_option_u32(std::optional<uint32_t> v);

// True for the 25 code points with the Unicode White_Space property.
bool is_unicode_ws(char32_t cp);

// `s` without leading and trailing Unicode White_Space code points (UTF-8 aware; bytes that
// are not well-formed UTF-8 are never trimmed).
std::string_view trim_unicode_ws(std::string_view s);

// A decimal number: one or more ASCII digits and nothing else, fitting in 64 bits; with
// LeadingPlus::Allowed also one leading "+" (as environment numbers and HTTP fields take it).
// No blanks, no sign "-", no other radix.
enum class LeadingPlus : bool { Refused, Allowed };
std::optional<uint64_t> parse_u64(std::string_view s, LeadingPlus plus);

// The value of environment variable `name` when it is set and valid UTF-8. An unset variable
// and a value that is not UTF-8 both give nullopt: every caller treats the two alike.
std::optional<std::string> getenv_utf8(const char* name);

// Shortest digits that read back as the same double, in positional notation without an
// exponent (1e300 prints all 301 digits, 1e-7 prints "0.0000001"); "inf", "-inf", "NaN".
// An integral value prints without a fraction ("1", "-0"); callers add ".0" where wanted.
std::string format_f64_display(double v);

}  // namespace fw::text
