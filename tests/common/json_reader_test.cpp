/*
 * Exercises the fw::json reader from two sides: the syntax faults that make parse fail, and the
 * faults that leave the text well-formed but surface only when a value is examined. Each test
 * parses text into a Document, takes its root Node and asks the Document to check, convert or
 * build a positioned ReadError for a node, so each error carries a message and a line and column.
 * The later tests build two small record readers on visit_fields, the to_* conversions and the
 * error builders. These pin down which problem wins and where it is reported: duplicate, unknown
 * and missing fields, wrong kinds, values out of range and faults in skipped values.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace fw::json {
namespace {

// Turns a successful parse into the marker "(parsed)", so a case that should fail shows a readable
// mismatch instead of reading an error that is not there.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  if (r) return "(parsed)";
  return r.error().to_string();
}

// One input and the exact to_string of the error it must produce, position included.
struct FaultCase {
  std::string text;
  std::string expected;
};

TEST(JsonReader, FaultsCarryTheirDescriptionAndPosition) {
  const std::vector<FaultCase> cases = {
      // End of input: the position of the last byte (column 0 for an empty line).
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"ab)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
      {"tr", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // A byte looked at but not taken: its own column.
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"]", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      // A byte taken and found wrong: its column.
      {"trUe", "expected ident at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"-a", "invalid number at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // What follows a misplaced surrogate is read by the usual rules.
      {R"("\uD800\x")", "invalid escape at line 1 column 9"},
      {R"("\uDC00\uD800\u12G4")", "invalid escape at line 1 column 18"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      // Lines count from 1 and columns restart after each line feed.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"[1,\n\n", "EOF while parsing a value at line 3 column 0"},
  };
  // Printing the input on failure identifies which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << "input: " << c.text;
}

// Faults that leave the text well-formed, with where they are reported.
const std::vector<FaultCase> kValueFaults = {
    {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
    // Only the first fault of a string counts.
    {R"("ab\uDC00\uD800")", "lone leading surrogate in hex escape at line 1 column 9"},
    {"\"\xFF\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 8"},
    // Numbers: checked once the number has been read; an exponent beyond 32 bits at once.
    {"1e400", "number out of range at line 1 column 5"},
    {"-1e400", "number out of range at line 1 column 6"},
    {"1e99999999999", "number out of range at line 1 column 12"},
    // Ill-formed UTF-8 in a string: found at its closing quote.
    {"\"a\xFF\"", "invalid unicode code point at line 1 column 4"},
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
    {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
};

// Each kValueFaults text must parse. The fault is stored, not raised, and every way of reading or
// blaming the value returns that same fault instead of its own message.
TEST(JsonReader, FaultsInsideAValueAreReportedWhenItIsRead) {
  for (const auto& c : kValueFaults) {
    auto doc = parse(c.text);
    // A parse failure here means the fault was raised as a syntax error, which this test forbids.
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
    const Node& v = doc->root();
    // check only validates the value; it is the plainest way to get the stored fault.
    auto checked = doc->check(v);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().to_string(), c.expected) << c.text;
    // Every typed reading of the value, and every error placed on it, reports the fault.
    EXPECT_EQ(doc->to_string(v).error().to_string(), c.expected) << c.text;
    EXPECT_EQ(doc->to_f64(v).error().to_string(), c.expected) << c.text;
    EXPECT_EQ(doc->to_u32(v).error().to_string(), c.expected) << c.text;
    EXPECT_EQ(doc->to_bool(v).error().to_string(), c.expected) << c.text;
    EXPECT_EQ(doc->invalid_value(v, "x").to_string(), c.expected) << c.text;
    EXPECT_EQ(doc->error_after(v, "x").to_string(), c.expected) << c.text;
    // The fault belongs to its value: in a container, found by a check of the whole, on its
    // own line and column.
    auto in_array = parse("[true,\n " + c.text + "]");
    ASSERT_TRUE(in_array) << c.text;
    // The fault is attached to the second element only, so checking the first, valid element still
    // succeeds.
    EXPECT_TRUE(in_array->check(in_array->root().items()[0]));
    auto whole = in_array->check(in_array->root());
    ASSERT_FALSE(whole) << c.text;
    EXPECT_EQ(whole.error().message, checked.error().message);
    // Same message, shifted position: the fault is reported relative to where the value sits in
    // the larger text.
    EXPECT_EQ(whole.error().pos, (Position{2, checked.error().pos.column + 1})) << c.text;
  }
  // A clean value and its neighbours.
  auto doc = parse(R"([1e400,"ok",{"k":"\udc00"},1.5])");
  ASSERT_TRUE(doc);
  const auto& items = doc->root().items();
  EXPECT_TRUE(doc->check(items[1]));
  EXPECT_EQ(*doc->to_string(items[1]), "ok");
  EXPECT_EQ(*doc->to_f64(items[3]), 1.5);
  // The fault sits inside the object's only member, and checking the object finds it.
  EXPECT_EQ(doc->check(items[2]).error().to_string(), "lone leading surrogate in hex escape at line 1 column 24");
  // A container's own type is not a reading of its contents.
  EXPECT_EQ(doc->invalid_type(items[2], "u32").to_string(), "invalid type: map, expected u32 at line 1 column 12");
  // Checking the whole array returns the first fault in document order, the 1e400 at columns 2 to
  // 6, not the later surrogate.
  EXPECT_EQ(doc->check(doc->root()).error().to_string(), "number out of range at line 1 column 6");
}

// Depth 127 is accepted and the 128th opening bracket is refused, reported at its own column.
TEST(JsonReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());

  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // 128 '[' bytes occupy columns 1 to 128, and the last one is the bracket that exceeds the limit.
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Each "{\"a\":" is 5 bytes, so 127 of them fill columns 1 to 635. The '[' at column 636 opens
  // the 128th level, and the objects count toward depth just as arrays do.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "[1]";
  for (int i = 0; i < 127; ++i) objects += "}";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // The limit applies to depth, not to how many containers a document holds.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "{}]";
  EXPECT_TRUE(parse(wide).has_value());
}

TEST(JsonReader, ValuesAndWhiteSpace) {
  auto r = parse(" \t\r\n{\"s\":\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\"t\":true,"
                 "\"f\":false,\"n\":null,\"a\":[1,[]],\"o\":{}} \n");
  ASSERT_TRUE(r) << r.error().to_string();
  const Node& root = r->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.find("s")->str(), "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(root.find("t")->boolean());
  EXPECT_FALSE(root.find("f")->boolean());
  EXPECT_TRUE(root.find("n")->is_null());
  ASSERT_EQ(root.find("a")->items().size(), 2u);
  EXPECT_TRUE(root.find("a")->items()[1].items().empty());
  EXPECT_TRUE(root.find("o")->members().empty());
  // find returns a null pointer for an absent key rather than failing.
  EXPECT_EQ(root.find("missing"), nullptr);

  // DEL, the solidus and non-ASCII text are accepted raw; \u0000 decodes to a NUL byte.
  auto raw = parse("\"\x7F/\xE2\x82\xAC\\u0000\"");
  ASSERT_TRUE(raw);
  // The explicit length 6 keeps the trailing NUL in the expected string; a plain literal would
  // stop before it.
  EXPECT_EQ(raw->root().str(), std::string("\x7F/\xE2\x82\xAC\0", 6));
}

// Strings are read many bytes at a time: a byte that ends a plain run is found at any offset,
// the last one of the text included.
TEST(JsonReader, EveryOffsetOfAStringIsLookedAt) {
  // Lengths 0 to 19 move each interesting byte across many offsets within a run of plain bytes,
  // including the case where it is the final byte of the input.
  for (size_t k = 0; k < 20; ++k) {
    const std::string plain(k, 'a');
    auto quoted = parse("\"" + plain + "\"");
    ASSERT_TRUE(quoted) << k;
    EXPECT_EQ(quoted->root().str(), plain);
    auto escaped = parse("\"" + plain + "\\n" + plain + "\"");
    ASSERT_TRUE(escaped) << k;
    EXPECT_EQ(escaped->root().str(), plain + "\n" + plain);
    auto wide = parse("\"" + plain + "\xC3\xA9\x7F\"");
    ASSERT_TRUE(wide) << k;
    EXPECT_EQ(wide->root().str(), plain + "\xC3\xA9\x7F");
    // The opening quote is column 1 and k letters follow, so a byte placed right after them is at
    // column k + 2.
    const std::string column = std::to_string(k + 2);
    EXPECT_EQ(error_of("\"" + plain + "\x1F" + plain + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    // 0xFF is not valid UTF-8, but parse still succeeds; the fault surfaces only when the string
    // is read.
    auto ill_formed = parse("\"" + plain + "\xFF" + plain + "\"");
    ASSERT_TRUE(ill_formed) << k;
    auto s = ill_formed->to_string(ill_formed->root());
    ASSERT_FALSE(s) << k;
    // Ill-formed UTF-8 is reported at the closing quote: quote, k letters, 0xFF, k letters, then
    // the quote at column 2k + 3.
    EXPECT_EQ(s.error().to_string(), "invalid unicode code point at line 1 column " + std::to_string(2 * k + 3));
    // With no closing quote the EOF error names the last byte, the k-th letter at column k + 1, or
    // column 1 when k is 0.
    EXPECT_EQ(error_of("\"" + plain), "EOF while parsing a string at line 1 column " + std::to_string(k + 1));
  }
}

// A parse that fails deep inside nested containers is followed by an unrelated parse. The second
// tree must hold exactly its own nodes and values, with nothing carried over from the failed one.
TEST(JsonReader, AFailedReadLeavesNothingBehind) {
  EXPECT_FALSE(parse(R"([[1,2],{"a":[3,{"b":4,)"));
  auto r = parse(R"([[5],{"c":6}])");
  ASSERT_TRUE(r);
  const auto& items = r->root().items();
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[0].items().size(), 1u);
  EXPECT_EQ(items[0].items()[0].uint_value(), 5u);
  ASSERT_EQ(items[1].members().size(), 1u);
  EXPECT_EQ(items[1].members()[0].key, "c");
}

// Integer text that fits u64 is UInt, negative integer text that fits i64 is Int, and everything
// else is Float. That covers any fraction or exponent, either integer overflow and "-0".
TEST(JsonReader, NumbersAreClassifiedAsIntegersOrFloats) {
  struct Case {
    std::string text;
    Kind kind;
    // Each kind is converted to double for comparison, so one column covers all three kinds.
    double value;  // compared for every kind
  };
  const std::vector<Case> cases = {
      {"0", Kind::UInt, 0},
      {"42", Kind::UInt, 42},
      {"18446744073709551615", Kind::UInt, 18446744073709551615.0},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-1", Kind::Int, -1},
      {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
      {"-0", Kind::Float, -0.0},
      {"50.0", Kind::Float, 50},
      {"1e2", Kind::Float, 100},
      {"1E+2", Kind::Float, 100},
      {"-2.5e-3", Kind::Float, -0.0025},
      {"5e-324", Kind::Float, 5e-324},
      {"2.2250738585072011e-308", Kind::Float, 2.2250738585072011e-308},
      {"1.7976931348623157e308", Kind::Float, 1.7976931348623157e308},
      {"1e-400", Kind::Float, 0.0},
      {"-1e-400", Kind::Float, -0.0},
      {"1e-99999999999", Kind::Float, 0.0},
      {"0e99999999999", Kind::Float, 0.0},
      {"0.1", Kind::Float, 0.1},
  };
  for (const auto& c : cases) {
    // 1e-400 and 1e-99999999999 underflow to zero without error, while only overflow counts as a
    // fault (see kValueFaults).
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    const Node& n = r->root();
    ASSERT_EQ(n.kind(), c.kind) << c.text;
    double got = 0;
    if (n.kind() == Kind::UInt) got = static_cast<double>(n.uint_value());
    if (n.kind() == Kind::Int) got = static_cast<double>(n.int_value());
    if (n.kind() == Kind::Float) got = n.float_value();
    EXPECT_EQ(got, c.value) << c.text;
    // signbit is checked separately because -0.0 compares equal to 0.0; without it "-0" read as +0
    // would pass.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
  }
  // An exact integer check is needed: 2^64 - 1 converted to double rounds to 2^64, so the double
  // comparison above cannot tell these apart.
  EXPECT_EQ(parse("18446744073709551615")->root().uint_value(), 18446744073709551615ull);
  EXPECT_EQ(parse("-9223372036854775808")->root().int_value(), INT64_MIN);
}

// Duplicate keys are all kept in document order; nothing is merged or dropped at parse time.
TEST(JsonReader, ObjectsKeepEveryMemberInOrderWithPositions) {
  auto r = parse("{\"b\":1,\n \"a\":2,\"b\":[3]}");
  ASSERT_TRUE(r);
  const auto& m = r->root().members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(r->root().find("b")->uint_value(), 1u);  // find gives the first

  // Offsets: the second "b" key and its array on line 2.
  EXPECT_EQ(m[2].key_begin, 15u);
  EXPECT_EQ(m[2].key_end, 18u);
  EXPECT_EQ(m[2].value.begin(), 19u);
  EXPECT_EQ(m[2].value.end(), 22u);
  EXPECT_EQ(r->position_at(m[2].value.begin()), (Position{2, 12}));
  // position_before names the byte before an offset: end 22 maps to the ']' at offset 21, column
  // 14.
  EXPECT_EQ(r->position_before(m[2].value.end()), (Position{2, 14}));
  EXPECT_EQ(r->position_before(m[0].value.end()), (Position{1, 6}));
  EXPECT_EQ(r->position_before(0), (Position{1, 0}));
}

TEST(JsonReader, ValueOnlyReadingLeavesTheRestForLater) {
  const std::string line = "{\"ok\":true} \t x";
  // parse_value stops right after the root value and leaves whatever follows unread.
  auto r = parse_value(line);
  ASSERT_TRUE(r);
  // 11 is one past the closing brace of the 11-byte object.
  EXPECT_EQ(r->value_end(), 11u);
  auto end = check_end(line, r->value_end());
  ASSERT_FALSE(end);
  // check_end skips the space, tab and space after offset 11 and finds 'x' at offset 14, which is
  // column 15.
  EXPECT_EQ(end.error().to_string(), "trailing characters at line 1 column 15");
  // Any mix of whitespace after the value, line breaks included, is accepted as a clean end.
  EXPECT_TRUE(check_end("{} \t\r\n ", 2));
  // A syntax fault inside the value is still found.
  EXPECT_EQ(parse_value("{\"ok\":tru} x").error().to_string(), "expected ident at line 1 column 10");
}

TEST(JsonReader, ErrorWithoutPositionIsTheBareMessage) {
  // An empty position drops the " at line ... column ..." suffix entirely.
  EXPECT_EQ((ReadError{"data did not match", {}}).to_string(), "data did not match");
  EXPECT_EQ((ReadError{"x", {2, 3}}).into_error().message(), "x at line 2 column 3");
}

// ---- typed decoding, through a small record reader of the kind the protocol needs ----

struct ListArgs {
  // 50 is kept when the limit is absent, whether from an object without the key or an array with
  // fewer than one element.
  uint32_t limit = 50;
  std::optional<std::string> after;
};

// The field index passed to visit_fields callbacks is a position in this array: 0 for limit, 1 for
// after_id.
constexpr std::string_view kListFields[] = {"limit", "after_id"};

// Accepts an object, read by key, or an array, read by position, and shares one per-field lambda
// between both. Absent fields keep their defaults, so "[]" and "{}" succeed, and any other kind of
// value is refused with invalid_type.
Result<ListArgs> read_list_args(const Document& doc, const Node& n) {
  ListArgs out;
  // Index 0 must convert to u32; index 1 is optional, and an explicit null leaves after unset
  // instead of being a type error.
  auto field = [&](size_t i, const Node& v) -> Result<void> {
    if (i == 0) {
      auto l = doc.to_u32(v);
      // Moving the error out turns a failed Result<uint32_t> into the Result<void> the lambda
      // returns, keeping the message and position.
      if (!l) return std::move(l).error();
      out.limit = *l;
    } else if (!v.is_null()) {
      auto s = doc.to_string(v);
      if (!s) return std::move(s).error();
      out.after = *s;
    }
    return {};
  };
  if (n.is_object()) {
    // visit_fields walks members in document order and hands each known key's index and member to
    // the lambda; its result is the first error met.
    auto r = doc.visit_fields(n, kListFields, [&](size_t i, const Member& m) { return field(i, m.value); });
    if (!r) return std::move(r).error();
    return out;
  }
  if (n.is_array()) {
    const auto& items = n.items();
    // A third element is refused at that element, before any earlier element is converted.
    if (items.size() > 2) return doc.trailing_element(items[2]);
    for (size_t i = 0; i < items.size(); ++i) {
      auto r = field(i, items[i]);
      if (!r) return std::move(r).error();
    }
    return out;
  }
  return doc.invalid_type(n, "struct DlListArgs");
}

// Both strings are required, unlike the fields of ListArgs.
struct ExportArgs {
  std::string id, dst;
};
constexpr std::string_view kExportFields[] = {"id", "dst"};

// The array form needs exactly two strings. The object form collects each known field into got and
// reports the first missing one after the walk. deny_unknown makes visit_fields refuse keys
// outside kExportFields instead of skipping them.
Result<ExportArgs> read_export_args(const Document& doc, const Node& n, bool deny_unknown = false) {
  if (n.is_array()) {
    const auto& items = n.items();
    // Too few elements are blamed on the array as a whole, with the actual count in the message.
    if (items.size() < 2) return doc.invalid_length(n, items.size(), "struct DlExportArgs with 2 elements");
    if (items.size() > 2) return doc.trailing_element(items[2]);
    auto id = doc.to_string(items[0]);
    if (!id) return std::move(id).error();
    auto dst = doc.to_string(items[1]);
    if (!dst) return std::move(dst).error();
    return ExportArgs{*id, *dst};
  }
  if (!n.is_object()) return doc.invalid_type(n, "struct DlExportArgs");
  // One slot per entry of kExportFields, indexed by the same field number.
  std::optional<std::string> got[2];
  auto r = doc.visit_fields(
      n, kExportFields,
      [&](size_t i, const Member& m) -> Result<void> {
        auto s = doc.to_string(m.value);
        if (!s) return std::move(s).error();
        got[i] = *s;
        return {};
      },
      deny_unknown);
  if (!r) return std::move(r).error();
  // Missing fields are checked only after the walk, so an error in a present value is reported
  // first. They are checked in kExportFields order, so "id" is named before "dst".
  for (size_t i = 0; i < 2; ++i)
    if (!got[i]) return doc.missing_field(n, kExportFields[i]);
  return ExportArgs{*got[0], *got[1]};
}

// Separates syntax errors, prefixed "syntax: ", from decoding errors, and returns "(ok)" when the
// record decodes.
template <class F>
std::string decode_error(std::string_view text, F&& read) {
  auto doc = parse(text);
  if (!doc) return "syntax: " + doc.error().to_string();
  auto r = read(*doc, doc->root());
  if (r) return "(ok)";
  return r.error().to_string();
}

// A scalar that is refused is reported at its last byte: the 4294967296 ending at column 19. The
// float texts show the shortest round-trip form used in messages, with ".0" kept on whole values.
TEST(JsonTypedDecoding, IntegerFieldsCheckKindAndRange) {
  auto list = [](const Document& d, const Node& n) { return read_list_args(d, n); };
  const std::vector<FaultCase> cases = {
      {R"({"limit":4294967295})", "(ok)"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"limit":50.0})", "invalid type: floating point `50.0`, expected u32 at line 1 column 13"},
      {R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 12"},
      // A float is shown in its shortest form, with an exponent outside [1e-5, 1e16).
      {R"({"limit":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 13"},
      {R"({"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 29"},
      {R"({"limit":1e16})", "invalid type: floating point `1e16`, expected u32 at line 1 column 13"},
      {R"({"limit":9999999999999998.0})",
       "invalid type: floating point `9999999999999998.0`, expected u32 at line 1 column 27"},
      {R"({"limit":-2.5e-7})", "invalid type: floating point `-2.5e-7`, expected u32 at line 1 column 16"},
      {R"({"limit":1e-5})", "invalid type: floating point `0.00001`, expected u32 at line 1 column 13"},
      {R"({"limit":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
      {R"({"limit":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 12"},
      {R"({"limit":true})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {R"({"limit":null})", "invalid type: null, expected u32 at line 1 column 13"},
      // An array or object is noticed before its opening bracket is taken.
      {R"({"limit": [1]})", "invalid type: sequence, expected u32 at line 1 column 10"},
      {R"({"limit":{}})", "invalid type: map, expected u32 at line 1 column 9"},
      {R"({"after_id":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
      {R"({"after_id":"a\"b"})", "(ok)"},
      {R"("x\ty")", "invalid type: string \"x\\ty\", expected struct DlListArgs at line 1 column 6"},
      {R"(5)", "invalid type: integer `5`, expected struct DlListArgs at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text, list), c.expected) << c.text;
}

// Duplicates are refused, unknown keys are skipped, and short or long arrays and wrong kinds each
// get their own error, for both record readers.
TEST(JsonTypedDecoding, FieldsDuplicatesAndUnknownKeys) {
  auto list = [](const Document& d, const Node& n) { return read_list_args(d, n); };
  auto exp = [](const Document& d, const Node& n) { return read_export_args(d, n); };
  auto strict = [](const Document& d, const Node& n) { return read_export_args(d, n, true); };
  const std::vector<std::pair<std::string, std::string>> list_cases = {
      // Unknown keys are skipped with their values, however nested.
      {R"({"x":{"deep":[1,{"y":null}]},"limit":7,"x":1})", "(ok)"},
      // A known key met twice is refused at that key, before its value is read.
      {R"({"limit":1,"limit":"bad"})", "duplicate field `limit` at line 1 column 18"},
      // Fields are read in document order: an earlier bad value wins over a later duplicate.
      {R"({"limit":"bad","limit":1})", "invalid type: string \"bad\", expected u32 at line 1 column 14"},
      {R"([1,null,3])", "trailing characters at line 1 column 9"},
      {R"([])", "(ok)"},
  };
  for (const auto& [text, want] : list_cases) EXPECT_EQ(decode_error(text, list), want) << text;

  const std::vector<std::pair<std::string, std::string>> export_cases = {
      {R"({"id":"a","dst":"b"})", "(ok)"},
      {R"({"dst":"b"})", "missing field `id` at line 1 column 11"},
      {"{\n}", "missing field `id` at line 2 column 1"},
      {R"({"id":"a"})", "missing field `dst` at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct DlExportArgs with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {R"(null)", "invalid type: null, expected struct DlExportArgs at line 1 column 4"},
  };
  for (const auto& [text, want] : export_cases) EXPECT_EQ(decode_error(text, exp), want) << text;

  // With deny_unknown set, the unknown key fails even though both required fields are present and
  // valid.
  EXPECT_EQ(decode_error(R"({"id":"a","zz":1,"dst":"b"})", strict),
            "unknown field `zz`, expected `id` or `dst` at line 1 column 14");
}

TEST(JsonTypedDecoding, FieldErrorsSitBeforeTheColonAfterTheKey) {
  auto list = [](const Document& d, const Node& n) { return read_list_args(d, n); };
  auto strict = [](const Document& d, const Node& n) { return read_export_args(d, n, true); };
  const std::vector<FaultCase> dup = {
      {R"({"limit":1,"limit":2})", "duplicate field `limit` at line 1 column 18"},
      {R"({"limit":1,"limit" :2})", "duplicate field `limit` at line 1 column 19"},
      {"{\"limit\":1,\"limit\"\t \r:2}", "duplicate field `limit` at line 1 column 21"},
      {"{\"limit\":1,\"limit\"\n:2}", "duplicate field `limit` at line 2 column 0"},
      {"{\"limit\":1,\n  \"limit\" \n\n  :2}", "duplicate field `limit` at line 4 column 2"},
  };
  for (const auto& c : dup) EXPECT_EQ(decode_error(c.text, list), c.expected) << c.text;
  const std::vector<FaultCase> unknown = {
      {R"({"zz":1})", "unknown field `zz`, expected `id` or `dst` at line 1 column 5"},
      {R"({"zz"  :1})", "unknown field `zz`, expected `id` or `dst` at line 1 column 7"},
      {"{\"zz\"\n:1}", "unknown field `zz`, expected `id` or `dst` at line 2 column 0"},
  };
  for (const auto& c : unknown) EXPECT_EQ(decode_error(c.text, strict), c.expected) << c.text;
}

// Value faults such as bad surrogates, out-of-range numbers and ill-formed UTF-8 do not matter in
// values the reader skips. Syntax faults still fail the parse, and keys are always read.
TEST(JsonTypedDecoding, SkippedValuesNeedOnlyBeWellFormed) {
  auto list = [](const Document& d, const Node& n) { return read_list_args(d, n); };
  // Each value fault, skipped under an unknown key or inside a skipped container.
  for (const auto& c : kValueFaults) {
    std::vector<std::string> texts = {R"({"x":)" + c.text + R"(,"limit":7})",
                                      R"({"x":[{"y":)" + c.text + R"(}],"limit":7})"};
    // Only a string can stand as a key, so only those faults are also tried in key position.
    if (c.text[0] == '"') texts.push_back(R"({"x":{)" + c.text + R"(:1},"limit":7})");  // as a key
    for (const auto& text : texts) EXPECT_EQ(decode_error(text, list), "(ok)") << text;
  }
  // These rows fix which error wins when a fault meets a read value, a walked key or a type error.
  const std::vector<FaultCase> cases = {
      // A value that is read reports its fault, whatever kind the reader wanted.
      {R"({"limit":1e400})", "number out of range at line 1 column 14"},
      {R"({"limit":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"after_id":"\ud800"})", "unexpected end of hex escape at line 1 column 20"},
      // Every key of a walked object is read, the skipped ones included.
      {R"({"\udc00":1,"limit":7})", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"limit":7,"x\ud800":1})", "unexpected end of hex escape at line 1 column 20"},
      // The first problem met in document order wins.
      {R"({"limit":"bad","after_id":1e400})", "invalid type: string \"bad\", expected u32 at line 1 column 14"},
      {R"({"limit":1e400,"limit":1})", "number out of range at line 1 column 14"},
      // A skipped value still has to be well-formed.
      {R"({"x":"\uD800\x","limit":7})", "syntax: invalid escape at line 1 column 14"},
      {R"({"x":1e,"limit":7})", "syntax: invalid number at line 1 column 8"},
      // As the whole record, the fault comes before the type error.
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"-1e400", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text, list), c.expected) << c.text;
}

TEST(JsonTypedDecoding, OtherConversions) {
  // The array holds boundary integers for u8 and i64 and a few values of the wrong kind.
  auto doc = parse(R"([255,256,-5,9223372036854775807,9223372036854775808,2,"s",true,[]])");
  ASSERT_TRUE(doc);
  const auto& it = doc->root().items();
  EXPECT_EQ(*doc->to_u8(it[0]), 255);
  // 255 fits u8 and 256 is refused as an out-of-range value, not as the wrong type.
  EXPECT_EQ(doc->to_u8(it[1]).error().message, "invalid value: integer `256`, expected u8");
  EXPECT_EQ(*doc->to_i64(it[2]), -5);
  EXPECT_EQ(*doc->to_i64(it[3]), INT64_MAX);
  EXPECT_EQ(doc->to_i64(it[4]).error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(doc->to_u64(it[2]).error().message, "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(*doc->to_f64(it[2]), -5.0);
  // to_f64 accepts integer kinds as well as floats.
  EXPECT_EQ(*doc->to_f64(it[5]), 2.0);
  EXPECT_EQ(doc->to_f64(it[6]).error().message, "invalid type: string \"s\", expected f64");
  EXPECT_TRUE(*doc->to_bool(it[7]));
  EXPECT_EQ(doc->to_bool(it[5]).error().message, "invalid type: integer `2`, expected a boolean");
  // The optional expectation text replaces the default "a string" in the message.
  EXPECT_EQ(doc->to_string(it[8], "a string representing an URL").error().message,
            "invalid type: sequence, expected a string representing an URL");

  auto verb = parse(R"({"verb":"Status"})");
  ASSERT_TRUE(verb);
  constexpr std::string_view verbs[] = {"status", "dl_list", "dl_inspect"};
  // unknown_variant lists the allowed names in the order given and points at the value's last
  // byte, the closing quote at column 16.
  EXPECT_EQ(verb->unknown_variant(*verb->root().find("verb"), verbs).to_string(),
            "unknown variant `Status`, expected one of `status`, `dl_list`, `dl_inspect` at line 1 column 16");
  // error_after uses the text as the whole message and only appends the value's position.
  EXPECT_EQ(verb->error_after(*verb->root().find("verb"), "UUID parsing failed: x").to_string(),
            "UUID parsing failed: x at line 1 column 16");
}

}  // namespace
}  // namespace fw::json
