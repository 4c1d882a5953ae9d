/*
 * Checks the message builders used for configuration and decoding errors. backtick_list joins
 * names in backticks, unknown_field and unknown_variant build on it, the found_* helpers describe
 * an offending value, and invalid_type, invalid_value and invalid_length combine such a
 * description with an "expected" phrase.
 */
#include "common/msgform.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace fw::msgform {
namespace {

TEST(Msgform, BacktickLists) {
  // The list form depends on the count: none gives an empty string, one gives the name alone, two
  // are joined by "or", and three or more get "one of" with commas.
  EXPECT_EQ(backtick_list({}), "");
  EXPECT_EQ(backtick_list({"interactive"}), "`interactive`");
  EXPECT_EQ(backtick_list({"enabled", "listen_addr"}), "`enabled` or `listen_addr`");
  EXPECT_EQ(backtick_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
  const std::vector<std::string_view> v = {"x", "y", "z", "w"};
  EXPECT_EQ(backtick_list(v), "one of `x`, `y`, `z`, `w`");
}

TEST(Msgform, UnknownFieldAndVariant) {
  EXPECT_EQ(unknown_field("Daemon", {"daemon", "scheduler", "builder", "outbox", "operator",
                                     "sender", "cluster", "plugins", "metrics", "logging"}),
            "unknown field `Daemon`, expected one of `daemon`, `scheduler`, `builder`, `outbox`, "
            "`operator`, `sender`, `cluster`, `plugins`, `metrics`, `logging`");
  EXPECT_EQ(unknown_field("x", {"interactive"}), "unknown field `x`, expected `interactive`");
  // An empty list turns the tail into "there are no fields", and "there are no variants" for
  // variants.
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("Json", {"text", "json"}),
            "unknown variant `Json`, expected `text` or `json`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

TEST(Msgform, FoundDescriptions) {
  EXPECT_EQ(found_bool(true), "boolean `true`");
  EXPECT_EQ(found_bool(false), "boolean `false`");
  EXPECT_EQ(found_int(-1), "integer `-1`");
  // The lowest int64 value and the highest uint64 value both print in full.
  EXPECT_EQ(found_int(std::numeric_limits<int64_t>::min()), "integer `-9223372036854775808`");
  EXPECT_EQ(found_uint(18446744073709551615ull), "integer `18446744073709551615`");
  EXPECT_EQ(found_str("abc"), "string \"abc\"");
  // Strings go in double quotes with the quote and line feed backslash-escaped, unlike the
  // backticks around numbers and booleans.
  EXPECT_EQ(found_str("a\"b\n"), "string \"a\\\"b\\n\"");
}

// Finite floats always keep a decimal point: whole values gain ".0", and 1e-7 and 1.5e16 are
// written out positionally with no exponent. Infinities and NaN print as inf, -inf and NaN.
TEST(Msgform, FoundFloat) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "floating point `0.5`"},
      {1.0, "floating point `1.0`"},
      {0.0, "floating point `0.0`"},
      {-0.0, "floating point `-0.0`"},
      {-3.0, "floating point `-3.0`"},
      {1e-7, "floating point `0.0000001`"},
      {1.5e16, "floating point `15000000000000000.0`"},
      {std::numeric_limits<double>::infinity(), "floating point `inf`"},
      {-std::numeric_limits<double>::infinity(), "floating point `-inf`"},
      {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(found_float(v), want);
  // 1e300 expands to a 1 followed by 300 zeros, then ".0".
  EXPECT_EQ(found_float(1e300), "floating point `1" + std::string(300, '0') + ".0`");
}

TEST(Msgform, Templates) {
  // The expect_* builders and the kExpect and kFound constants supply the phrases, and the
  // templates only join them with fixed wording.
  EXPECT_EQ(invalid_type(found_int(5), expect_struct("DaemonConfig")),
            "invalid type: integer `5`, expected struct DaemonConfig");
  EXPECT_EQ(invalid_type(found_int(30), kExpectDuration),
            "invalid type: integer `30`, expected a duration");
  EXPECT_EQ(invalid_value(found_str("1x"), kExpectDuration),
            "invalid value: string \"1x\", expected a duration");
  EXPECT_EQ(invalid_value(found_int(-1), kExpectU32), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_type(kFoundSeq, kExpectString), "invalid type: sequence, expected a string");
  EXPECT_EQ(invalid_type(kFoundMap, kExpectUuid),
            "invalid type: map, expected a formatted UUID string");
  EXPECT_EQ(invalid_type(kFoundNull, kExpectU64), "invalid type: null, expected u64");
  EXPECT_EQ(invalid_length(0, expect_struct_variant("Response", "Ok")),
            "invalid length 0, expected struct variant Response::Ok");
  EXPECT_EQ(expect_unit_variant("Request", "Status"), "unit variant Request::Status");
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("daemon"), "duplicate field `daemon`");
}

}  // namespace
}  // namespace fw::msgform
