// The syntax check that runs before the TOML library: it accepts every construct of TOML 1.0,
// refuses what the grammar forbids with a positioned error, and spells the one construct the
// library mishandles in an equivalent form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.hpp"
#include "config/toml_check.hpp"

namespace fw::config {
namespace {

using detail::check_toml;
using detail::TomlPos;

// Each document is checked on its own, and EXPECT_TRUE lets the loop go on after a failure, so one
// refused entry does not hide the others.
TEST(TomlCheck, AcceptsEveryConstructOfTheLanguage) {
  // The list covers empty and whitespace-only input, CRLF line ends, a byte order mark, a missing
  // final line feed and each kind of key and value. The byte order mark is written as its own
  // literal so that the hex escape stops before "a", which is a hex digit and would otherwise join
  // the escape. The adjacent literals in the last entry join into one document.
  const char* docs[] = {
      "",
      "\n\n   \t\n",
      "# only a comment, with non-ASCII: ünïcödé ✓ 𝄞 and \"quotes\" 'too' \\ \t tab",
      "a = 1\r\nb = 2\r\n# CRLF line ends\r\n",
      "\xEF\xBB\xBF" "a = 1\n",  // a byte order mark
      "a = 1",                 // no final line feed
      "a = 1 # a comment after a value\n[t] # and after a header\n",
      // keys
      "bare_key = 1\nbare-key = 2\n1234 = 3\nA-z_0-9 = 4\n",
      "\"127.0.0.1\" = 1\n\"character encoding\" = 2\n\"ʎǝʞ\" = 3\n'key2' = 4\n'quoted \"value\"' = 5\n",
      "\"\" = 1\n",
      "\"a\\tb\\u00E9\" = 1\n",
      "name.first = 1\nsite.\"google.com\" = true\n a . b\t. 'c' = 1\n3.14159 = 'pi'\n",
      // basic strings
      "s = \"I'm a string. \\\"You can quote me\\\". Name\\tJos\\u00E9\\nLocation\\tSF.\"\n",
      "s = \"\\b\\t\\n\\f\\r\\\"\\\\ \\u00E9 \\U0001F600 \\u0000\"\n",
      "s = \"Ünïcode 日本語 😀 \t tab\"\n",
      // multi-line basic strings
      "s = \"\"\"\nRoses are red\nViolets are blue\"\"\"\n",
      "s = \"\"\"\r\nCRLF inside\r\n\"\"\"\n",
      "s = \"\"\"\nThe quick brown \\\n\n\n  fox jumps over \\\n    the lazy dog.\"\"\"\n",
      "s = \"\"\"\\\n       The quick brown \\\n       fox.\\\n       \"\"\"\n",
      "s = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\n",
      "s = \"\"\"Here are three quotation marks: \"\"\\\".\"\"\"\n",
      "s = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n",
      "s = \"\"\"ends with two quotes\"\"\"\"\"\n",
      "s = \"\"\"line-ending backslash with blanks after it \\  \t\n  x\"\"\"\n",
      "s = \"\"\"\\\n  é and 😀 after a trimmed line end\"\"\"\n",
      "s = \"\"\"\"\"\"\n",
      // literal strings
      "w = 'C:\\Users\\nodejs\\templates'\nq = 'Tom \"Dubs\" Preston-Werner'\nr = '<\\i\\c*\\s*>'\nu = 'ü 😀'\n",
      "e = ''\n",
      "r = '''I [dw]on't need \\d{2} apples'''\n",
      "l = '''\nThe first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is preserved. ünï\n'''\n",
      "q = '''Here are fifteen quotation marks: \"\"\"\"\"\"\"\"\"\"\"\"\"\"\"'''\n",
      "a = ''''That,' she said, 'is still pointless.''''\n",
      "a = '''two apostrophes at the end'''''\n",
      // integers
      "a = +99\nb = 42\nc = 0\nd = -17\ne = 1_000\nf = 5_349_221\ng = 53_49_221\nh = 1_2_3_4_5\n",
      "a = -0\nb = +0\nc = 9223372036854775807\nd = -9223372036854775808\n",
      "a = 0xDEADBEEF\nb = 0xdeadbeef\nc = 0xdead_beef\nd = 0o01234567\ne = 0o755\nf = 0b11010110\n",
      // floats
      "a = +1.0\nb = 3.1415\nc = -0.01\nd = 5e+22\ne = 1e06\nf = -2E-2\ng = 6.626e-34\n",
      "a = 224_617.445_991_228\nb = -0.0\nc = +0.0\nd = 0.0e0\ne = 1e-0_1\n",
      "a = inf\nb = +inf\nc = -inf\nd = nan\ne = +nan\nf = -nan\n",
      // booleans
      "a = true\nb = false\n",
      // dates and times
      "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00-07:00\nc = 1979-05-27T00:32:00.999999-07:00\n",
      "a = 1979-05-27 07:32:00Z\nb = 1979-05-27t07:32:00z\nc = 1979-05-27T07:32:00+14:00\n",
      "a = 1979-05-27T07:32:00\nb = 1979-05-27T00:32:00.999999\nc = 1979-05-27\nd = 07:32:00\ne = 00:32:00.999999\n",
      "a = 2000-02-29\nb = 2024-02-29T23:59:59\nc = 1999-12-31 # a date, then a comment\n",
      "a = [1979-05-27 , 07:32:00,1979-05-27 07:32:00]\n",
      // arrays
      "a = []\nb = [ ]\nc = [ 1, 2, 3 ]\nd = [ \"red\", \"yellow\", \"green\" ]\n",
      "a = [ [ 1, 2 ], [3, 4, 5] ]\nb = [ [ 1, 2 ], [\"a\", \"b\", \"c\"] ]\nc = [ \"all\", 'strings', \"\"\"are\"\"\", '''x''' ]\n",
      "a = [ 0.1, 0.2, 0.5, 1, 2, 5 ]\nb = [ \"x\", { x = 1, y = 2, z = 3 }, [true] ]\n",
      "a = [\n  1,\n  2, # a comment\n  # a comment line\n\n]\nb = [\n  1,\n  2\n]\nc = [ # first\n]\n",
      "a = [ { x = 1 }, { y = [\n 2,\n] } ]\n",
      // inline tables
      "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = { x = 1, y = 2 }\n",
      "animal = { type.name = \"pug\" }\ne = {}\nf = {  }\ng = { a = { b = { c = 1 } } }\n",
      "t = {\t\"q\" = 1 , 'l' = 2\t}\n",
      // tables
      "[table]\n[table-1]\nkey1 = \"some string\"\n[table-2]\nkey1 = \"another string\"\n",
      "[dog.\"tater.man\"]\ntype.name = \"pug\"\n[a.b.c]\n[ d.e.f ]\n[ g .  h  . i ]\n[ j . \"ʞ\" . 'l' ]\n",
      "[x.y.z.w]\n[x]\n",
      "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
      // arrays of tables
      "[[products]]\nname = \"Hammer\"\nsku = 738594937\n[[products]]\n[[products]]\nname = \"Nail\"\n",
      "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red delicious\"\n"
      "[[ fruits . varieties ]]\nname = \"granny smith\"\n",
  };
  // A document may be accepted as written or accepted with a rewrite, and both count as accepted
  // here.
  for (const char* d : docs) {
    auto r = check_toml(d);
    // The ternaries guard each read of r.error(): on success there is no error to read, so the
    // extra parts print as an empty message and zeros.
    EXPECT_TRUE(r.has_value()) << d << "\n" << (r ? "" : r.error().message) << " at " << (r ? 0 : r.error().at.line)
                               << ":" << (r ? 0 : r.error().at.column);
    if (r) {
      // Rule kept by check_toml: a rewritten text is present exactly when at least one rewrite was
      // recorded. Either both are present or neither is.
      EXPECT_EQ(r->rewritten.has_value(), !r->rewrites.empty()) << d;
    }
  }
}

TEST(TomlCheck, RefusesWhatTheGrammarForbidsAtItsPosition) {
  struct Case {
    std::string doc;
    // The line and column are counted in the text as written. A refusal at end of line points at
    // the line feed itself: in "a = \"open\n" the line feed is at {1, 10}.
    TomlPos at;
    std::string message;
  };
  // A refusal at end of file after a final line feed is placed at column 1 of the following line,
  // as in {2, 1}. The case "a =\xC2\xA0" "1\n" is split into two literals for the same reason as
  // the byte order mark above: "1" is a hex digit and would otherwise be read into the escape.
  const std::vector<Case> cases = {
      // A comment line, a carriage return and a line feed, then a lone carriage return.
      {"# comment\r\n\r", {2, 1}, "a carriage return must be followed by a line feed"},
      {"a = 1\rb = 2\n", {1, 6}, "a carriage return must be followed by a line feed"},
      {"# comment\r", {1, 10}, "a carriage return must be followed by a line feed"},
      {"[a\xC3\xA9]\n", {1, 3}, "expected ']' to close the table header, found '\xC3\xA9' (U+00E9)"},
      {"a\xC3\xA9 = 1\n", {1, 2}, "expected '=' after the key, found '\xC3\xA9' (U+00E9)"},
      {"\xC3\xA9 = 1\n", {1, 1}, "expected a key, a table header or a comment, found '\xC3\xA9' (U+00E9)"},
      {"a =\xC2\xA0" "1\n", {1, 4}, "expected a value, found '\xC2\xA0' (U+00A0)"},
      {"a = 1\x01\n", {1, 6}, "expected end of line, found control character U+0001"},
      {"a = \"x\x7F\"\n", {1, 7}, "control character U+007F is not allowed in a basic string"},
      {"a = 'x\x1B'\n", {1, 7}, "control character U+001B is not allowed in a literal string"},
      {"# x\x7F\n", {1, 4}, "control character U+007F is not allowed in a comment"},
      {"# \xFF\n", {1, 3}, "invalid UTF-8"},
      {"a = \"\xED\xA0\x80\"\n", {1, 6}, "invalid UTF-8"},  // an encoded surrogate
      {"a = \"\\\xC3\xA9\"\n", {1, 6}, "invalid escape sequence"},
      {"a = \"\\x41\"\n", {1, 6}, "invalid escape sequence"},
      {"a = \"\\ \n\"\n", {1, 6}, "invalid escape sequence"},
      {"a = \"\\uD800\"\n", {1, 8}, "the escape names no Unicode scalar value"},
      {"a = \"\\U00110000\"\n", {1, 8}, "the escape names no Unicode scalar value"},
      {"a = \"\\u12\"\n", {1, 10}, "expected a hexadecimal digit of the escape, found '\"'"},
      {"a = \"open\nb = 1\n", {1, 10}, "expected '\"' to close the string, found end of line"},
      {"a = '''open\n", {2, 1}, "expected \"'''\" to close the string, found end of file"},
      {"a = \"\"\"x \\ y\n\"\"\"\n", {1, 12}, "a line-ending backslash must be the last character on its line but for blanks"},
      {"a = \"\"\"x\"\"\"\"\"\"\n", {1, 14}, "expected end of line, found '\"'"},
      {"a = 01\n", {1, 6}, "leading zeros are not allowed"},
      {"a = 1__0\n", {1, 6}, "an underscore must stand between two digits"},
      {"a = 1_\n", {1, 6}, "an underscore must stand between two digits"},
      {"a = _1\n", {1, 5}, "expected a value, found '_'"},
      {"a = 1.\n", {1, 7}, "expected a digit after the decimal point, found end of line"},
      {"a = .5\n", {1, 5}, "expected a value, found '.'"},
      {"a = 1e\n", {1, 7}, "expected a digit in the exponent, found end of line"},
      {"a = 0X1\n", {1, 6}, "expected end of line, found 'X'"},
      {"a = -0x1\n", {1, 7}, "expected end of line, found 'x'"},
      {"a = 0xG\n", {1, 7}, "expected a hexadecimal digit, found 'G'"},
      {"a = 0o8\n", {1, 7}, "expected an octal digit, found '8'"},
      {"a = 0b2\n", {1, 7}, "expected a binary digit, found '2'"},
      {"a = Inf\n", {1, 5}, "expected a value, found 'I'"},
      {"a = tru\n", {1, 5}, "expected a value, found 't'"},
      {"a = truex\n", {1, 9}, "expected end of line, found 'x'"},
      {"a = 1979-02-30\n", {1, 5}, "invalid date"},
      {"a = 1900-02-29\n", {1, 5}, "invalid date"},
      {"a = 1979-13-01\n", {1, 5}, "invalid date"},
      {"a = 1979-5-27\n", {1, 11}, "expected a digit, found '-'"},
      {"a = 24:00:00\n", {1, 5}, "invalid time: hour 00-23, minute 00-59, second 00-59"},
      {"a = 1979-05-27T07:60:00\n", {1, 16}, "invalid time: hour 00-23, minute 00-59, second 00-59"},
      {"a = 07:32:60\n", {1, 5}, "invalid time: hour 00-23, minute 00-59, second 00-59"},
      {"a = 1979-05-27T07:32\n", {1, 21}, "expected ':', found end of line"},
      {"a = 1979-05-27 07:32\n", {1, 21}, "expected ':', found end of line"},
      {"a = 1979-05-27T07:32:00.\n", {1, 25}, "expected a digit of the fraction of a second, found end of line"},
      {"a = 1979-05-27T07:32:00+24:00\n", {1, 25}, "invalid time offset"},
      {"a = 1979-05-27T07:32:00+0700\n", {1, 27}, "expected ':', found '0'"},
      {"[[ \n}f]]\n", {1, 4}, "expected a key, found end of line"},
      {"[ [a] ]\n", {1, 3}, "expected a key, found '['"},
      {"[[a] ]\n", {1, 5}, "expected ']]' to close the table header, found ' '"},
      {"[a\n", {1, 3}, "expected ']' to close the table header, found end of line"},
      {"[]\n", {1, 2}, "expected a key, found ']'"},
      {"[a] b = 1\n", {1, 5}, "expected end of line, found 'b'"},
      {"a.\n", {1, 3}, "expected a key, found end of line"},
      {"a = 1 b = 2\n", {1, 7}, "expected end of line, found 'b'"},
      {"= 1\n", {1, 1}, "expected a key, a table header or a comment, found '='"},
      {"a\n", {1, 2}, "expected '=' after the key, found end of line"},
      {"a =\n", {1, 4}, "expected a value, found end of line"},
      {"\"\"\"a\"\"\" = 1\n", {1, 3}, "expected '=' after the key, found '\"'"},
      {"a = [1 2]\n", {1, 8}, "expected ',' or ']' in the array, found '2'"},
      {"a = [1,,2]\n", {1, 8}, "expected a value, found ','"},
      {"a = [1\n", {2, 1}, "expected ',' or ']' in the array, found end of file"},
      {"a = { b = 1, }\n", {1, 14}, "expected a key in the inline table, found '}'"},
      {"a = {\n}\n", {1, 6}, "expected a key in the inline table, found end of line"},
      {"a = { b = 1\n}\n", {1, 12}, "expected ',' or '}' in the inline table, found end of line"},
      {"a = { b = 1 # c }\n", {1, 13}, "expected ',' or '}' in the inline table, found '#'"},
  };
  // ASSERT_FALSE ends the test at the first accepted case, because the next lines read r.error()
  // and so need a refusal.
  for (const auto& c : cases) {
    auto r = check_toml(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().message, c.message) << c.doc;
    // When the positions differ, the output shows the actual line and column, so the expected pair
    // in the table can be checked against them.
    EXPECT_EQ(r.error().at, c.at) << c.doc << " at " << r.error().at.line << ":" << r.error().at.column;
  }
}

// Arrays and inline tables share one depth limit, kMaxTomlNesting, which is checked on both sides
// of the boundary.
TEST(TomlCheck, NestingIsBounded) {
  // Builds "a = " followed by n openers, the inner text and n closers. For example, n = 2 with '['
  // gives "a = [[]]\n".
  const auto nested = [](size_t n, char open, char close, const std::string& inner) {
    return "a = " + std::string(n, open) + inner + std::string(n, close) + "\n";
  };
  // Exactly kMaxTomlNesting levels are accepted. The next call adds one level and must be refused.
  EXPECT_TRUE(check_toml(nested(detail::kMaxTomlNesting, '[', ']', "")).has_value());
  auto deep = check_toml(nested(detail::kMaxTomlNesting + 1, '[', ']', ""));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "arrays and inline tables nest deeper than 100 levels");
  // "a = " takes columns 1 to 4, so the first '[' is at column 5. The opener that goes past the
  // limit, number kMaxTomlNesting + 1, is therefore at column 5 + kMaxTomlNesting.
  EXPECT_EQ(deep.error().at, (TomlPos{1, 5 + detail::kMaxTomlNesting}));
  std::string tables = "a = 1";
  for (size_t i = 0; i <= detail::kMaxTomlNesting; ++i) tables = "{ a = " + tables.substr(4) + " }";
  EXPECT_FALSE(check_toml("a = " + tables + "\n").has_value());
}

// ---- through the configuration reader ------------------------------------------------------------

std::string schema_version_of(const std::string& doc) {
  // Runs the whole configuration reader, not only the check, so the test sees the value the
  // library finally stores.
  auto r = parse_config_text(doc);
  // On failure the full positioned report is printed. An empty string is then returned, so the
  // caller's comparison also fails.
  EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error().report());
  return r ? r->builder.schema_version : "";
}

// Each body is placed under a [builder] header, so the string read back is builder.schema_version.
// Each pair holds the TOML text and the exact string it must yield.
TEST(TomlCheck, StringsKeepTheirValues) {
  // In the multi-line cases, the line feed right after the opening delimiter is dropped. A CRLF
  // inside a multi-line literal string comes back as a bare line feed, so "ü\r\n" yields "ü\n".
  const std::pair<std::string, std::string> cases[] = {
      {"schema_version = \"Jos\\u00E9 \\U0001F600 \\t\\\"\\\\ ü\"", "José 😀 \t\"\\ ü"},
      {"schema_version = 'C:\\temp\\ ü'", "C:\\temp\\ ü"},
      {"schema_version = \"\"\"\nü\n\"\"\"", "ü\n"},
      {"schema_version = '''\nü\r\n'''", "ü\n"},
      // After a line-ending backslash the first character that is kept may be non-ASCII, of
      // two, three or four bytes; a non-ASCII blank is kept there, as TOML has it.
      {"schema_version = \"\"\"\\\n   \xC3\xA9t\xC3\xA9\"\"\"", "\xC3\xA9t\xC3\xA9"},
      {"schema_version = \"\"\"a\\\n\n\t\xE2\x82\xAC \\\n \xF0\x9F\x98\x80\"\"\"", "a\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"schema_version = \"\"\"\\\n\xC2\xA0x\"\"\"", "\xC2\xA0x"},
      {"schema_version = \"\"\"\\\n\xEF\xBC\xA1\"\"\"", "\xEF\xBC\xA1"},  // U+FF21
  };
  // The body is printed on failure, because the expected values alone do not show which spelling
  // failed.
  for (const auto& [body, want] : cases) EXPECT_EQ(schema_version_of("[builder]\n" + body + "\n"), want) << body;
}

// When the check spells a character in another form before the library reads it, the errors the
// library reports must still point at the text as written.
TEST(TomlCheck, PositionsAfterASpelledOutCharacterAreThoseOfTheText) {
  // The library reads "\u00E9" for the é on line 3; the refused value after it on the same line
  // is still reported at its column in the text as written.
  const std::string doc = "[sender]\nuser_agent = \"\"\"\\\n \xC3\xA9\"\"\"\nkind = 5\n";
  auto r = parse_config_text(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line(), 4u);
  const std::string inline_doc = "sender = { user_agent = \"\"\"\\\n \xC3\xA9\"\"\", kind = \"x\" }\n";
  auto e = parse_config_text(inline_doc);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().line(), 2u);
  EXPECT_EQ(e.error().column(), 15u);
  EXPECT_NE(e.error().report().find("2 |  \xC3\xA9\"\"\", kind = \"x\" }\n  |               ^^^\n"), std::string::npos)
      << e.error().report();

  const detail::CheckedToml two{std::string(), {{3, 2, 2, 5}, {3, 9, 14, 9}}};
  // Column 1 lies before both rewrites and is returned unchanged.
  EXPECT_EQ(two.original({3, 1}), (TomlPos{3, 1}));
  EXPECT_EQ(two.original({3, 4}), (TomlPos{3, 2}));   // inside the first escape
  EXPECT_EQ(two.original({3, 8}), (TomlPos{3, 3}));
  EXPECT_EQ(two.original({3, 20}), (TomlPos{3, 9}));  // inside the second
  EXPECT_EQ(two.original({3, 24}), (TomlPos{3, 10}));
  // Positions on other lines pass through unchanged, whatever their column.
  EXPECT_EQ(two.original({4, 24}), (TomlPos{4, 24}));
}

// A refusal from the syntax check reaches the reader's caller as the same error type. Its report
// has a header with line and column, the source line under a gutter, a caret line and the message.
TEST(TomlCheck, RefusedTextsGetTheUsualPositionedReport) {
  auto r = parse_config_text("# comment\r\n\r");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().report(),
            "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\n"
            "a carriage return must be followed by a line feed");
  // A refusal from the syntax check carries an empty key path.
  EXPECT_TRUE(r.error().key_path().empty());

  // The caret sits at column 3, under é, and the message quotes that character together with its
  // code point.
  auto key = parse_config_text("[a\xC3\xA9]\n");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().report(),
            "TOML parse error at line 1, column 3\n  |\n1 | [a\xC3\xA9]\n  |   ^\n"
            "expected ']' to close the table header, found '\xC3\xA9' (U+00E9)");
}

}  // namespace
}  // namespace fw::config
