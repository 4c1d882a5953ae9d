// A syntax check of TOML 1.0 that every configuration text passes before the TOML library reads
// it. The library (toml++ 3.3) is sound on well-formed input but not on everything else: on
// some malformed texts it trips its own assertions, or reaches code its authors marked
// unreachable (undefined behaviour in a release build), for instance on a bare key holding a
// character U+00A1..U+0499, or on malformed keys, times and values. So the library only ever
// reads a text that this check has accepted, and what the check refuses gets a positioned error
// of its own. One well-formed construct trips the library as well: in a multi-line basic
// string, a non-ASCII character right after the whitespace that a line-ending backslash trims.
// The check spells that character as the equivalent \u escape in the text the library reads,
// and maps the library's positions back to the text as written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace fw::config::detail {

// A position: 1-based line, 1-based column counted in code points.
struct TomlPos {
  size_t line = 0;
  size_t column = 0;
  bool operator==(const TomlPos&) const = default;
};

struct TomlSyntaxError {
  std::string message;
  TomlPos at;
};

// A character of the checked text that the library's text spells as an escape of 1 + `extra`
// code points; `column` is its column in the checked text, `shifted` its column in the
// library's text.
struct TomlRewrite {
  size_t line = 0;
  size_t column = 0;
  size_t shifted = 0;
  size_t extra = 0;
};

struct CheckedToml {
  // The text for the library when it differs from the checked text; none when it is the same.
  std::optional<std::string> rewritten;
  std::vector<TomlRewrite> rewrites;  // in text order

  // A position in the library's text as a position in the checked text; a position inside an
  // escape that stands for one character is that character's.
  TomlPos original(TomlPos p) const;
};

// Arrays and inline tables may nest this deep; deeper is refused.
inline constexpr size_t kMaxTomlNesting = 100;

// Checks `text` against the TOML 1.0 grammar: its line structure (line feeds, or a carriage
// return and a line feed), comments, keys and table headers, and every kind of value (the four
// kinds of string with their escapes, integers, floats, booleans, dates and times with their
// ranges, arrays and inline tables), and that it is well-formed UTF-8 without control
// characters outside what strings may escape. What the grammar cannot see (a key or table
// defined twice, an integer beyond 64 bits) is left to the library. The first fault in text
// order is reported.
Result<CheckedToml, TomlSyntaxError> check_toml(std::string_view text);

}  // namespace fw::config::detail
