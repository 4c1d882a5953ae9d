// Reading request lines: every accepted form, and every refusal with its text and position.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/protocol.hpp"

namespace fw::control {
namespace {

// The lowercase hyphenated form; every other accepted form in the tables must parse to the same
// id().
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
Uuid id() { return Uuid::parse(kId).value(); }

// Maps success to "(accepted)" so the refusal table and the depth check at the end compare whole
// strings the same way.
std::string error_of(std::string_view text) {
  auto r = parse_request(text);
  if (r) return "(accepted)";
  return r.error().to_string();
}

// One accepted request line and the value it must parse to.
struct Accepted {
  std::string text;
  Request expected;
};

// Together the cases give the accepted layouts: an object with verb and args in either order, or
// an array of exactly verb and args; a verb as a string or as a one-member object whose value is
// null; args absent or null for status only; args as an object or a positional array, with missing
// dl_list fields taking their defaults of limit 50 and no after_id.
TEST(ParseRequest, AcceptsEveryForm) {
  const std::string urn = "urn:uuid:" + kId;
  const std::vector<Accepted> cases = {
      {R"({"verb":"status"})", StatusArgs{}},
      {R"({"verb":"status","args":null})", StatusArgs{}},
      {R"({"args":null,"verb":"status"})", StatusArgs{}},
      {R"(["status",null])", StatusArgs{}},
      {" \t{\"verb\":\"status\"}\t \r\n ", StatusArgs{}},
      {R"({"verb":{"status":null}})", StatusArgs{}},
      // dl_list needs an args value, whose fields all have defaults.
      {R"({"verb":"dl_list","args":{}})", DlListArgs{50, std::nullopt}},
      {R"({"verb":"dl_list","args":[]})", DlListArgs{50, std::nullopt}},
      {R"({"verb":"dl_list","args":[7]})", DlListArgs{7, std::nullopt}},
      {R"({"verb":"dl_list","args":[0,null]})", DlListArgs{0, std::nullopt}},
      {R"({"verb":"dl_list","args":{"limit":4294967295,"after_id":null}})", DlListArgs{4294967295u, std::nullopt}},
      {R"({"verb":"dl_list","args":{"after_id":")" + kId + R"("}})", DlListArgs{50, id()}},
      {R"({"verb":{"dl_list":null},"args":{}})", DlListArgs{50, std::nullopt}},
      {R"(["dl_list",{"limit":3}])", DlListArgs{3, std::nullopt}},
      {R"({"args":[9],"verb":"dl_list"})", DlListArgs{9, std::nullopt}},
      // The four UUID forms, digits of either case.
      {R"({"verb":"dl_inspect","args":{"id":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B"}})", DlInspectArgs{id()}},
      {R"({"verb":"dl_inspect","args":{"id":"0190a1b2c3d47e5f8a9b0c1d2e3f4a5b"}})", DlInspectArgs{id()}},
      {R"({"verb":"dl_replay","args":{"id":"{)" + kId + R"(}"}})", DlReplayArgs{id()}},
      {R"({"verb":"dl_discard","args":[")" + urn + R"("]})", DlDiscardArgs{id()}},
      {R"(["dl_export",[")" + kId + R"(","a/b.tar.gz"]])", DlExportArgs{id(), "a/b.tar.gz"}},
      {R"({"args":{"dst":"","id":")" + kId + R"("},"verb":"dl_export"})", DlExportArgs{id(), ""}},
      // Unknown members are skipped with their values, at both levels.
      {R"({"x":[1,{"y":[null]}],"verb":"dl_inspect","z":"w","args":{"id":")" + kId + R"(","more":{}}})",
       DlInspectArgs{id()}},
  };
  // ASSERT stops at the first refused line and prints both the text and the parser's message.
  for (const auto& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_TRUE(r) << c.text << "\n" << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// One refused request line and the full message expected for it, position included.
struct Refused {
  std::string text;
  std::string error;
};

// Positions are 1-based columns of the character where reading stopped: in {"verb":"status"} x the
// object ends at column 17, a space follows, and the x stands at column 19.
TEST(ParseRequest, RefusesWithTheReadersMessageAndPosition) {
  const std::string verbs =
      "expected one of `status`, `dl_list`, `dl_inspect`, `dl_replay`, `dl_discard`, `dl_export`";
  // With the request object itself this makes 128 nested levels, one past the limit, and it is
  // refused although the x member would only be skipped. The reported column 132 is the last of
  // the 127 brackets that follow the five characters of {"x":.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // 127 levels with the request object, the deepest nesting the reader accepts.
  const std::string less_deep = std::string(126, '[') + std::string(126, ']');
  // The table also shows that some messages depend on member order: a three-element args array for
  // dl_list gives trailing characters when verb came first, but invalid length 3 when args came
  // first. Integers beyond the 64-bit range are reported as floating point, and 5e1 counts as
  // floating point although its value is whole.
  const std::vector<Refused> cases = {
      // Faults of the JSON text itself.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"verb":"status")", "EOF while parsing an object at line 1 column 16"},
      {R"({"verb":"status"} x)", "trailing characters at line 1 column 19"},
      {R"({"verb":"status"}{"verb":"status"})", "trailing characters at line 1 column 18"},
      {R"({"x":[1,],"verb":"status"})", "trailing comma at line 1 column 9"},
      // The nesting limit holds inside a skipped value too: 128 levels with the request object.
      {R"({"x":)" + deep + R"(,"verb":"status"})", "recursion limit exceeded at line 1 column 132"},
      // The value as a whole.
      {R"("status")", R"(invalid type: string "status", expected adjacently tagged enum Request at line 1 column 8)"},
      {"null", "invalid type: null, expected adjacently tagged enum Request at line 1 column 4"},
      {"[]", "invalid length 0, expected adjacently tagged enum Request at line 1 column 2"},
      {R"(["status"])", "invalid length 1, expected adjacently tagged enum Request at line 1 column 10"},
      {R"(["status",null,1])", "trailing characters at line 1 column 16"},
      {R"([{"dl_list":null},{}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      // The verb.
      {R"({"verb":"Status"})", "unknown variant `Status`, " + verbs + " at line 1 column 16"},
      {R"(["nope",null])", "unknown variant `nope`, " + verbs + " at line 1 column 7"},
      {R"({"verb":5})", "expected value at line 1 column 9"},
      {R"({"verb":{}})", "expected value at line 1 column 10"},
      {R"({"verb":{"nope":null}})", "unknown variant `nope`, " + verbs + " at line 1 column 15"},
      {R"({"verb":{"status":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"verb":{"status":null,"x":1}})", "expected value at line 1 column 22"},
      // Missing and repeated members.
      {R"({"args":{}})", "missing field `verb` at line 1 column 11"},
      {"{}", "missing field `verb` at line 1 column 2"},
      {R"({"verb":"dl_list"})", "missing field `args` at line 1 column 18"},
      {R"({"verb":"status","verb":"status"})", "duplicate field `verb` at line 1 column 23"},
      {R"({"args":null,"verb":"status","args":null})", "duplicate field `args` at line 1 column 35"},
      {R"({"verb":"status","args":null,"verb":"dl_list"})", "duplicate field `verb` at line 1 column 35"},
      // status takes null only, also when its args came first.
      {R"({"verb":"status","args":{}})", "invalid type: map, expected unit variant Request::status at line 1 column 24"},
      {R"({"args":{},"verb":"status"})", "invalid type: map, expected unit variant Request::status at line 1 column 8"},
      {R"(["status",0])", "invalid type: integer `0`, expected unit variant Request::status at line 1 column 11"},
      // limit: an unsigned 32-bit integer.
      {R"({"verb":"dl_list","args":{"limit":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"verb":"dl_list","args":{"limit":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"verb":"dl_list","args":{"limit":50.0}})",
       "invalid type: floating point `50.0`, expected u32 at line 1 column 38"},
      {R"({"verb":"dl_list","args":{"limit":5e1}})",
       "invalid type: floating point `50.0`, expected u32 at line 1 column 37"},
      {R"({"verb":"dl_list","args":{"limit":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 54"},
      {R"({"verb":"dl_list","args":{"limit":"a\"b"}})",
       R"(invalid type: string "a\"b", expected u32 at line 1 column 40)"},
      {R"({"verb":"dl_list","args":{"limit":1,"limit":2}})", "duplicate field `limit` at line 1 column 43"},
      {R"({"verb":"dl_list","args":"x"})", R"(invalid type: string "x", expected struct DlListArgs at line 1 column 28)"},
      {R"({"verb":"dl_list","args":[1,null,2]})", "trailing characters at line 1 column 34"},
      {R"({"args":[1,null,2],"verb":"dl_list"})", "invalid length 3, expected 2 elements in sequence at line 1 column 18"},
      {R"({"verb":"dl_list","args":{"after_id":5}})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 38"},
      // id: a UUID string in one of four forms.
      {R"({"verb":"dl_inspect","args":{"id":null}})",
       "invalid type: null, expected a formatted UUID string at line 1 column 38"},
      {R"({"verb":"dl_inspect","args":{"id":"abc"}})",
       "UUID parsing failed: invalid length: found 3 at line 1 column 39"},
      {R"({"verb":"dl_inspect","args":{"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g"}})",
       "UUID parsing failed: invalid character: found `g` at 36 at line 1 column 72"},
      {R"({"verb":"dl_inspect","args":{"id":"0190a1b2-c3d4-7e5f-8a9b0c1d2e3f4a5b"}})",
       "UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 71"},
      {R"({"verb":"dl_inspect","args":{"id":"0190a1b2-c3d4-7e5f-8a9-b0c1d2e3f4a5b"}})",
       "UUID parsing failed: invalid group length in group 4: expected 4, found 3 at line 1 column 72"},
      {R"({"verb":"dl_inspect","args":{"id":""}})", "UUID parsing failed: invalid length: found 0 at line 1 column 36"},
      {R"({"verb":"dl_inspect","args":{}})", "missing field `id` at line 1 column 30"},
      {R"({"verb":"dl_inspect","args":[]})",
       "invalid length 0, expected struct DlInspectArgs with 1 element at line 1 column 30"},
      {R"({"verb":"dl_replay","args":null})", "invalid type: null, expected struct DlReplayArgs at line 1 column 31"},
      // dst: a string; both fields required, id named first.
      {R"({"verb":"dl_export","args":{}})", "missing field `id` at line 1 column 29"},
      {R"({"verb":"dl_export","args":{"id":")" + kId + R"("}})", "missing field `dst` at line 1 column 72"},
      {R"({"verb":"dl_export","args":{"id":")" + kId + R"(","dst":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 79"},
      {R"({"verb":"dl_export","args":[")" + kId + R"("]})",
       "invalid length 1, expected struct DlExportArgs with 2 elements at line 1 column 67"},
      {R"({"verb":"dl_export","args":[")" + kId + R"(","d",3]})", "trailing characters at line 1 column 72"},
      // An unknown verb's text stands in the message as it was sent.
      {"{\"verb\":\"a\\\"b\\n\"}", "unknown variant `a\"b\n`, " + verbs + " at line 1 column 16"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;

  // One level less is within the limit.
  EXPECT_EQ(error_of(R"({"x":)" + less_deep + R"(,"verb":"status"})"), "(accepted)");
}

TEST(WriteRequest, WritesTheCompactFormAndReadsBack) {
  const std::vector<std::pair<Request, std::string>> cases = {
      {StatusArgs{}, R"({"verb":"status"})"},
      {DlListArgs{}, R"({"verb":"dl_list","args":{"limit":50,"after_id":null}})"},
      {DlListArgs{0, id()}, R"({"verb":"dl_list","args":{"limit":0,"after_id":")" + kId + R"("}})"},
      {DlInspectArgs{id()}, R"({"verb":"dl_inspect","args":{"id":")" + kId + R"("}})"},
      {DlReplayArgs{id()}, R"({"verb":"dl_replay","args":{"id":")" + kId + R"("}})"},
      {DlDiscardArgs{id()}, R"({"verb":"dl_discard","args":{"id":")" + kId + R"("}})"},
      {DlExportArgs{id(), "x \"y\"\n\x01/\xc3\xa9"},
       R"({"verb":"dl_export","args":{"id":")" + kId + R"(","dst":"x \"y\"\n\u0001/)" "\xc3\xa9\"}}"},
  };
  for (const auto& [req, text] : cases) {
    EXPECT_EQ(write_request(req), text);
    auto back = parse_request(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, req) << text;
  }
}

// Each display text is a prefix followed by the detail, except not_found, which carries no detail.
TEST(OperatorError, DisplayTextsAndKindNames) {
  EXPECT_EQ(OperatorError::not_found().to_string(), "not found");
  EXPECT_EQ(OperatorError::invalid_args("dst must be relative").to_string(), "invalid args: dst must be relative");
  EXPECT_EQ(OperatorError::outbox("database error: busy").to_string(), "outbox error: database error: busy");
  EXPECT_EQ(OperatorError::internal("boom").to_string(), "internal: boom");
  // Each kind has two names: the snake_case wire text used in responses and the CamelCase name
  // that appears in client error texts such as "NotFound: not found".
  const std::vector<std::tuple<OperatorErrorKind, std::string, std::string>> kinds = {
      {OperatorErrorKind::NotFound, "not_found", "NotFound"},
      {OperatorErrorKind::InvalidArgs, "invalid_args", "InvalidArgs"},
      {OperatorErrorKind::OutboxError, "outbox_error", "OutboxError"},
      {OperatorErrorKind::Internal, "internal", "Internal"},
  };
  for (const auto& [k, wire, name] : kinds) {
    EXPECT_EQ(wire_text(k), wire);
    EXPECT_EQ(kind_name(k), name);
    EXPECT_EQ(parse_wire_kind(wire), k);
  }
  // parse_wire_kind accepts only the wire text, so a CamelCase name is refused.
  EXPECT_EQ(parse_wire_kind("NotFound"), std::nullopt);
}

}  // namespace
}  // namespace fw::control
