#include "collect/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"

namespace fw::collect {
namespace {

// What the library's own parser makes of a text: the value as the report document writes it, or
// the error text that ends up in the document's lost marker.
std::string library_reading(const std::string& text) {
  try {
    return json::dump(nlohmann::json::parse(text), 2);
  } catch (const nlohmann::json::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string our_reading(const std::string& text) {
  auto v = read_json_value(text);
  if (!v) return "error: " + v.error();
  TextOut out;
  v->write(out, 2, 0);
  return out.text();
}

TEST(JsonRead, ValuesAndFaultsAreTheLibrarysOwn) {
  const std::vector<std::string> texts = {
      // values the plain reader takes
      "-0", "[-0.0, 0.5e1, 1E+2, 1e-5]", "18446744073709551616", "-9223372036854775809", R"("\u0000\ud83d\ude00\/")",
      R"({"b":1,"a":2,"b":3})", "\t[ ]\r\n",
      // values it leaves to the library
      "1e-400", "-1e-400", "5e-324", "2.2250738585072011e-308", "[1e-400, {\"a\": 1}]",
      // faults
      "", " ", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "01", "1.", "-", ".5", "+1", "tru", "nulls", "[1 2]", "{} {}",
      "1e400", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x\"", "\"\\u12\"", "\"a\tb\"",
      "\"\xff\"", "\"\xed\xa0\x80\"", "\"\xc3\"", "/* c */ 1", "NaN", "[\"a\",\xc3\xa9]",
      // what the library reads before and after a value, and where it counts a fault
      std::string("1\0x", 3), std::string("[1,\0]", 5), std::string("\0", 1), "\xEF\xBB", "\xEF", "\xEF\xBB\x80",
      "[1 2\n]", "[1\n2]", "{\"a\": tru}", "[true, fals]", "{\"a\":1 x", "{\"a\\x\":1}", "{\"a\" \"b\x01\"}",
      "\"a\x01\"", "\"\n\"", "\"\x1f\"", "[\"\\ud800\\x\"]", "\"\\ud800\\", "\"\\u12\"", "-", "-x", "1.x", "1e",
      "1e+", "1E-x", "[1.5.3]", "{,}", "{\"a\"}", "[,1]", "{\"a\":1,\"b\"", "1e400 ", "[-1e400]",
  };
  for (const auto& t : texts) EXPECT_EQ(our_reading(t), library_reading(t)) << t;
}

// `levels` arrays and objects nested alternately, `inner` in the middle.
std::string nested(int levels, const std::string& inner) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close = (i % 2 ? "}" : "]") + close;
  }
  return open + inner + close;
}

TEST(JsonRead, NestingStopsAt127Levels) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {nested(127, "1"), ""},
      {nested(126, "[]"), ""},
      {nested(127, "[]"), "recursion limit exceeded"},
      {nested(128, "1"), "recursion limit exceeded"},
      {std::string(128, '[') + "x", "recursion limit exceeded"},  // refused before its content is read
      {std::string(100, '[') + "x", "syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    auto v = read_json_value(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.text.size() << ": " << v.error();
      EXPECT_EQ(our_reading(c.text), library_reading(c.text));
    } else {
      ASSERT_FALSE(v) << c.text.size();
      EXPECT_NE(v.error().find(c.error), std::string::npos) << v.error();
    }
  }
}

TEST(JsonRead, ObjectMembersForTheErrorFile) {
  auto v = read_json_value(R"({"foo": null, "bar": {"baz": 1}, "foo": 2})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_object());
  EXPECT_TRUE(v->has_member("foo"));
  EXPECT_TRUE(v->has_member("bar"));
  EXPECT_FALSE(v->has_member("baz"));  // only the object's own members
  EXPECT_EQ(v->to_json(), nlohmann::json::parse(R"({"foo": 2, "bar": {"baz": 1}})"));
  auto a = read_json_value(R"(["foo"])");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is_object());
  EXPECT_FALSE(a->has_member("foo"));
}

}  // namespace
}  // namespace fw::collect
