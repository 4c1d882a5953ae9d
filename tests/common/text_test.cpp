/*
 * Checks the text helpers: UTF-8 validation, control-character detection, lossy repair into valid
 * UTF-8, Debug-style escaping and Option rendering, trimming of Unicode white space, a strict
 * decimal u64 parser, environment reads restricted to UTF-8, and shortest positional float
 * display.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace fw::text {
namespace {

// The replacement character that utf8_lossy puts in place of each ill-formed part.
const std::string kRep = "\xEF\xBF\xBD";

struct Pair {
  std::string in;
  std::string out;
};

TEST(Utf8, Validity) {
  // Overlong forms, surrogates, code points above U+10FFFF, five-byte forms and lone or truncated
  // bytes are invalid. An embedded NUL is valid.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xEF\xBF\xBD", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},           // overlong
      {"\xE0\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << testing::PrintToString(s);
}

TEST(ControlChars, C0DelAndC1ButNothingAround) {
  // Controls are C0 including NUL, DEL, and C1 from U+0080 to U+009F. A C1 control counts only as
  // a complete C2 sequence, so a lone C2 or a continuation byte after a different lead byte is not
  // a control.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain \xC3\xA9 \xC2\xA0", false},  // é and the no-break space U+00A0 follow the C1 range
      {std::string("a\0b", 3), true},
      {"\x1F", true},
      {" ~", false},
      {"\x7F", true},
      {"\xC2\x80", true},   // U+0080
      {"\xC2\x9F", true},   // U+009F
      {"x\xC2", false},      // a lone lead byte at the end
      {"\xC3\x85", false},  // the same continuation byte after another lead byte
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(has_control_char(s), want) << testing::PrintToString(s);
}

// A cut-short sequence that was valid so far becomes one replacement, while each byte that cannot
// continue a valid sequence gets its own. For example, F1 80 80 E1 80 C2 becomes three: F1 80 80
// truncated, E1 80 truncated, and the final C2.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const Pair cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\x80", kRep},
      {"\x80\x80", kRep + kRep},
      {"a\xC3", "a" + kRep},                       // truncated at the end
      {"\xE2\x82", kRep},                          // truncated three-byte: one subpart
      {"\xE2\x82x", kRep + "x"},
      {"\xF0\x9F\x98", kRep},                      // truncated four-byte: one subpart
      {"\xF0\x9F\x98x", kRep + "x"},
      {"\xE0\x80\xAF", kRep + kRep + kRep},        // E0 needs A0..BF next
      {"\xED\xA0\x80", kRep + kRep + kRep},        // surrogate
      {"\xF4\x90\x80\x80", kRep + kRep + kRep + kRep},
      {"\xC0\xAF", kRep + kRep},
      {"\xFF\xFE", kRep + kRep},
      {"\xC3\xC3\xA9", kRep + "\xC3\xA9"},
      {"\xF1\x80\x80\xE1\x80\xC2", kRep + kRep + kRep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Whatever the input, the repaired output must be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Debug, EscapesAndQuoting) {
  const Pair cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\0", 1), "\\0"},
      {"\x01", "\\u{1}"},
      {"\x1b[0m", "\\u{1b}[0m"},
      {"\x1f", "\\u{1f}"},
      {"\x7f", "\\u{7f}"},
      {"\xC2\x85", "\\u{85}"},          // C1 controls
      {"\xC2\x9F", "\\u{9f}"},
      {"\xC2\xA0", "\xC2\xA0"},         // NBSP is not a control
      {"'", "'"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xFF", "\xFF"},                 // ill-formed bytes pass unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_debug(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(debug_quote(c.in), "\"" + c.out + "\"");
  }
}

TEST(Debug, Options) {
  // Options render as None or Some(...), with strings inside debug quotes.
  EXPECT_EQ(debug_option_str(std::nullopt), "None");
  EXPECT_EQ(debug_option_str(std::string("a\"b")), "Some(\"a\\\"b\")");
  EXPECT_EQ(debug_option_str(std::string()), "Some(\"\")");
  EXPECT_EQ(debug_option_i64(std::nullopt), "None");
  EXPECT_EQ(debug_option_i64(-5), "Some(-5)");
  EXPECT_EQ(debug_option_u64(18446744073709551615ull), "Some(18446744073709551615)");
  EXPECT_EQ(debug_option_i32(std::nullopt), "None");
  EXPECT_EQ(debug_option_i32(137), "Some(137)");
  EXPECT_EQ(debug_option_u32(0), "Some(0)");
}

TEST(Trim, EveryWhiteSpaceCodePointOnBothEnds) {
  const char32_t ws[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                         0x2029, 0x202F, 0x205F, 0x3000};
  // Guards the count, so the list cannot shrink without the test noticing.
  static_assert(std::size(ws) == 25);
  for (const char32_t cp : ws) {
    std::string w;
    append_utf8(w, cp);
    EXPECT_TRUE(is_unicode_ws(cp)) << std::hex << static_cast<uint32_t>(cp);
    // Repeated white space on both ends is stripped while the inner blank of "x y" stays. A string
    // made only of white space trims to empty.
    EXPECT_EQ(trim_unicode_ws(w + "x y" + w + w), "x y") << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(trim_unicode_ws(w), "") << std::hex << static_cast<uint32_t>(cp);
  }
}

TEST(Trim, KeepsWhatIsNotWhiteSpace) {
  // U+200B, U+FEFF and U+180E are not treated as white space. An ill-formed or truncated byte ends
  // the trimmed run and is kept.
  const Pair cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" a  b ", "a  b"},
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // U+200B
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},                         // U+FEFF
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},                         // U+180E
      {"a\x1f", "a\x1f"},
      {" a\xFF ", "a\xFF"},
      {" \xE2\x80", "\xE2\x80"},  // a truncated sequence is kept
      {"\x80\xA0 ", "\x80\xA0"},  // stray continuation bytes are not NBSP
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(DecimalNumber, Grammar) {
  // Accepts ASCII digits only, with any number of leading zeros, and a single leading + only when
  // LeadingPlus::Allowed. A minus sign, blanks, a fraction, an exponent, hex, non-ASCII digits and
  // any value above 2^64-1 give nullopt; 18446744073709551616 is one past the maximum.
  struct Case {
    const char* in;
    std::optional<uint64_t> plus_allowed;
    std::optional<uint64_t> plus_refused;
  } cases[] = {
      {"60", 60, 60},
      {"+60", 60, std::nullopt},
      {"0060", 60, 60},
      {"0", 0, 0},
      {"+0", 0, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"000000000000000000000018446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"60s", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 60", std::nullopt, std::nullopt},
      {"60 ", std::nullopt, std::nullopt},
      {"6 0", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"\xD9\xA1", std::nullopt, std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.in, LeadingPlus::Allowed), c.plus_allowed) << '"' << c.in << '"';
    EXPECT_EQ(parse_u64(c.in, LeadingPlus::Refused), c.plus_refused) << '"' << c.in << '"';
  }
}

TEST(Env, Utf8ValuesOnly) {
  const char* name = "FW_COMMON_TEXT_TEST_VAR";
  ::unsetenv(name);
  // Unset gives nullopt, while a set but empty value gives an empty string. A value that is not
  // valid UTF-8 also gives nullopt.
  EXPECT_EQ(getenv_utf8(name), std::nullopt);
  ::setenv(name, "", 1);
  EXPECT_EQ(getenv_utf8(name), std::optional<std::string>(""));
  ::setenv(name, "caf\xC3\xA9", 1);
  EXPECT_EQ(getenv_utf8(name), std::optional<std::string>("caf\xC3\xA9"));
  ::setenv(name, "bad\xFF", 1);
  EXPECT_EQ(getenv_utf8(name), std::nullopt);
  ::unsetenv(name);
}

TEST(FloatDisplay, PositionalShortestDigits) {
  // Prints the shortest digits that round-trip, placed positionally with no exponent and no
  // trailing ".0", unlike found_float. So 0.1+0.2 shows 17 significant digits, 5e-324 shows 323
  // zeros after the point, and negative zero keeps its sign.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {100.0, "100"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1.5e16, "15000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e300, "1" + std::string(300, '0')},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f64_display(v), want);
}

}  // namespace
}  // namespace fw::text
