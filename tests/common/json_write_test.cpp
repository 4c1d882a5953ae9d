/*
 * Checks the JSON writer. format_f64 must give the shortest round-trip text with a visible
 * fraction. append_quoted is tried in its default, kJsonQuoteUtf8 and kTomlQuote styles, which
 * differ on ill-formed UTF-8 and DEL. dump lays out nlohmann values in compact and indented form.
 * to_nlohmann converts a parsed tree, sorts its keys and passes on any value fault from the
 * subtree.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_write.hpp"

namespace fw::json {
namespace {

// Fixed notation with a ".0" fraction holds while the decimal exponent is in [-5, 16); outside
// that range the exponent form is used. The literal 9007199254740993.0 is not representable and
// rounds to 2^53, hence the "...992.0" text.
TEST(JsonWrite, DoublesUseTheShortestTextWithAVisibleFraction) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {1.5e10, "15000000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {123.456, "123.456"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e300, "-1e300"},
      // nlohmann's dump writes 17 digits here; 16 read back the same.
      {-3.556169393814842e-26, "-3.556169393814842e-26"},
      {6128.191325231061, "6128.191325231061"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // Non-finite values are written as NaN, inf and -inf here, whereas dump writes null for NaN.
  for (const auto& [v, want] : cases) EXPECT_EQ(format_f64(v), want) << want;
}

TEST(JsonWrite, DoublesReadBackExactlyWithTheFewestDigits) {
  // A fixed seed keeps the 200000 random bit patterns the same on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    double d;
    const uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = format_f64(d);
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Comparing bytes rather than values keeps -0.0 and +0.0 distinct.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    // Same significant digits as the shortest round-trip form.
    char buf[64];
    const auto s = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string shortest(buf, s.ptr);
    // Keeps only the mantissa digits, without leading and trailing zeros, so "1000.0" and "1e3"
    // both reduce to "1" and only the significant digits are compared.
    auto digits = [](std::string_view t) {
      std::string o;
      for (char c : t) {
        if (c == 'e') break;
        if (c >= '0' && c <= '9') o += c;
      }
      o.erase(0, std::min(o.find_first_not_of('0'), o.size()));
      while (!o.empty() && o.back() == '0') o.pop_back();
      return o;
    };
    ASSERT_EQ(digits(text), digits(shortest)) << text << " vs " << shortest;
  }
}

// Escapes follow the JSON rules. Each maximal ill-formed subpart of the UTF-8 input becomes one
// U+FFFD, written as EF BF BD.
TEST(JsonWrite, StringEscaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"/\x7F", "\"/\x7F\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82" "x", "\"\xEF\xBF\xBD" "x\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_quoted(out, in);
    EXPECT_EQ(out, want);
  }
}

// The styles of the other writers differ only where they say so.
TEST(JsonWrite, QuoteStyles) {
  // All ASCII bytes plus well-formed multibyte text, on which the default and kJsonQuoteUtf8
  // styles must give identical output.
  std::string all;  // every ASCII byte and some well-formed non-ASCII text
  for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
  all += "\xC3\xA9\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80";
  std::string json, utf8;
  append_quoted(json, all);
  append_quoted(utf8, all, kJsonQuoteUtf8);
  EXPECT_EQ(utf8, json);

  struct Case {
    std::string in;
    std::string json, utf8, toml;
  };
  // kJsonQuoteUtf8 and kTomlQuote copy ill-formed bytes unchanged. Only kTomlQuote escapes DEL,
  // and it writes upper-case hex.
  const std::vector<Case> cases = {
      {"\x1f\x7f", R"("\u001f)" "\x7f\"", R"("\u001f)" "\x7f\"", R"("\u001F\u007F")"},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\"", "\"a\xFF" "b\"", "\"a\xFF" "b\""},
      {"\xE2\x82\"", "\"\xEF\xBF\xBD\\\"\"", "\"\xE2\x82\\\"\"", "\"\xE2\x82\\\"\""},
  };
  for (const auto& c : cases) {
    std::string j, u, t;
    append_quoted(j, c.in);
    append_quoted(u, c.in, kJsonQuoteUtf8);
    append_quoted(t, c.in, kTomlQuote);
    EXPECT_EQ(j, c.json) << c.in;
    EXPECT_EQ(u, c.utf8) << c.in;
    EXPECT_EQ(t, c.toml) << c.in;
  }
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  // ordered_json keeps insertion order, so the expected text can list keys as they are set.
  nlohmann::ordered_json v;
  v["ok"] = true;
  v["n"] = nullptr;
  v["i"] = -3;
  v["u"] = std::numeric_limits<uint64_t>::max();
  v["f"] = 2.0;
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["s"] = "line\nbreak";
  v["e"] = nlohmann::ordered_json::object();
  v["a"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json::array(), "x"});
  // NaN becomes null, the whole double 2.0 keeps its ".0", and u64 max is printed exactly.
  EXPECT_EQ(dump(v),
            R"({"ok":true,"n":null,"i":-3,"u":18446744073709551615,"f":2.0,"nan":null,)"
            R"("s":"line\nbreak","e":{},"a":[1,[],"x"]})");
  // Indent 2 puts each member on its own line, but empty containers stay on one line as {} and [].
  EXPECT_EQ(dump(v, 2),
            "{\n"
            "  \"ok\": true,\n"
            "  \"n\": null,\n"
            "  \"i\": -3,\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"f\": 2.0,\n"
            "  \"nan\": null,\n"
            "  \"s\": \"line\\nbreak\",\n"
            "  \"e\": {},\n"
            "  \"a\": [\n"
            "    1,\n"
            "    [],\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dump(nlohmann::json::object()), "{}");
  // dump escapes strings the same way as the default quote style, so 0xFF becomes U+FFFD.
  EXPECT_EQ(dump(nlohmann::json("\xFF")), "\"\xEF\xBF\xBD\"");
}

TEST(JsonWrite, TreeToNlohmannSortsKeysAndKeepsNumberKinds) {
  // Covers keys that sort by byte value, a duplicate "d" and all three number kinds.
  auto doc = parse(R"({"~":1,"b":{"z":[],"a":-1},"\u00e9":2.5,"b2":18446744073709551615,"d":1,"d":2})");
  ASSERT_TRUE(doc);
  auto converted = to_nlohmann(*doc, doc->root());
  ASSERT_TRUE(converted) << converted.error().to_string();
  const nlohmann::json& j = *converted;
  // Byte order of keys: "é" (0xC3...) sorts after "~"; the later "d" wins.
  EXPECT_EQ(dump(j), "{\"b\":{\"a\":-1,\"z\":[]},\"b2\":18446744073709551615,\"d\":2,\"~\":1,\"\xC3\xA9\":2.5}");
  EXPECT_TRUE(j["b2"].is_number_unsigned());
  EXPECT_TRUE(j["b"]["a"].is_number_integer());
  EXPECT_TRUE(j["\xC3\xA9"].is_number_float());
}

// Converting a subtree reports the first value fault in it, whether that fault is in a key or a
// value and however deep it lies.
TEST(JsonWrite, TreeToNlohmannReportsAFaultAnywhereInTheSubtree) {
  auto doc = parse(R"({"ok":[1,"a"],"deep":[{"\udc00":1}],"n":1e400})");
  ASSERT_TRUE(doc);
  const Node& root = doc->root();
  EXPECT_TRUE(to_nlohmann(*doc, *root.find("ok")));
  auto deep = to_nlohmann(*doc, *root.find("deep"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "lone leading surrogate in hex escape at line 1 column 30");
  EXPECT_EQ(to_nlohmann(*doc, *root.find("n")).error().to_string(), "number out of range at line 1 column 45");
  // From the root, the surrogate key at column 30 comes before the 1e400 in document order, so it
  // is the fault reported.
  EXPECT_EQ(to_nlohmann(*doc, root).error().to_string(), "lone leading surrogate in hex escape at line 1 column 30");
}

}  // namespace
}  // namespace fw::json
