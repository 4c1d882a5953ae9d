// Writing result records and response envelopes, and reading responses back as the client does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "control/records.hpp"

namespace fw::control {
namespace {

// kRunId differs from kId, so a record that swapped id and run_id would fail the comparison.
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kRunId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const std::string kHost = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";
Uuid uuid(const std::string& s) { return Uuid::parse(s).value(); }

// Each counter holds a different value, 1 through 7, so a number written under the wrong key shows
// up; the scheduler section's three empty fields are written as null.
StatusResult sample_status() {
  StatusResult s;
  s.daemon = {"0.1.10", uuid(kHost), "unknown", 42, "ok"};
  s.outbox = {1, 2, 3, 4, 5, 6, 7};
  s.sender = {1700000000};
  s.scheduler = {std::nullopt, std::nullopt, std::nullopt};
  return s;
}

// A negative dead_lettered_at shows the field is signed; last_error starts empty and one test sets
// it.
DlSummary sample_summary() { return {uuid(kId), uuid(kRunId), "max_attempts", -5, 50, 1234, std::nullopt}; }

// On a serialization failure the EXPECT records it and "" is returned, so the caller's comparison
// fails as well.
std::string written(const Response& r) {
  auto s = serialize_response(r);
  EXPECT_TRUE(s) << s.error().to_string();
  return s ? *s : "";
}

// Records are written with keys in field declaration order, not sorted: daemon before outbox,
// version before host_uuid.
TEST(SerializeResponse, WritesEveryRecordInDeclarationOrder) {
  const std::string status =
      R"({"ok":true,"result":{"daemon":{"version":"0.1.10","host_uuid":")" + kHost +
      R"(","cluster_role":"unknown","uptime_seconds":42,"health_state":"ok"},)"
      R"("outbox":{"pending_count":1,"pending_bytes":2,"in_flight_count":3,"in_flight_bytes":4,)"
      R"("dead_letter_count":5,"dead_letter_bytes":6,"oldest_pending_age_seconds":7},)"
      R"("sender":{"last_successful_send_seconds":1700000000},)"
      R"("scheduler":{"last_run_at":null,"next_run_at":null,"last_outcome":null}}})";
  EXPECT_EQ(written(ResultValue(sample_status())), status);

  // An empty row list is written as [] with has_more false.
  EXPECT_EQ(written(ResultValue(DlListResult{})), R"({"ok":true,"result":{"rows":[],"has_more":false}})");
  DlSummary with_error = sample_summary();
  with_error.last_error = "HTTP 500";
  // Two rows differing only in last_error show an empty optional written as null and a set one
  // written as a string.
  EXPECT_EQ(written(ResultValue(DlListResult{{sample_summary(), with_error}, true})),
            R"({"ok":true,"result":{"rows":[{"id":")" + kId + R"(","run_id":")" + kRunId +
                R"(","reason":"max_attempts","dead_lettered_at":-5,"attempts":50,"payload_size":1234,"last_error":null},)"
                R"({"id":")" + kId + R"(","run_id":")" + kRunId +
                R"(","reason":"max_attempts","dead_lettered_at":-5,"attempts":50,"payload_size":1234,"last_error":"HTTP 500"}],)"
                R"("has_more":true}})");

  EXPECT_EQ(written(ResultValue(DlMutationResult{true})), R"({"ok":true,"result":{"ok":true}})");
  // The largest 64-bit unsigned value is written as its exact digits, not as a floating-point
  // number.
  EXPECT_EQ(written(ResultValue(DlExportResult{18446744073709551615u})),
            R"({"ok":true,"result":{"bytes_copied":18446744073709551615}})");
}

// Unlike every other field, the manifest has its keys sorted bytewise at each depth: "Beta" (0x42)
// before "alpha" (0x61), "~" (0x7E) after "zeta", and the key whose first byte is 0xC3 last. Its
// numbers keep their kind, so 2.0 stays 2.0 and the unsigned maximum stays an integer.
TEST(SerializeResponse, TheManifestAloneIsSortedAndKeepsItsNumberKinds) {
  DlInspectResult r{uuid(kId), uuid(kRunId), "/spool/x.tar.gz", std::string(64, 'a'), 10, 3, "max_age", 99,
                    "boom", std::nullopt};
  const std::string head = R"({"ok":true,"result":{"id":")" + kId + R"(","run_id":")" + kRunId +
                           R"(","payload_path":"/spool/x.tar.gz","payload_sha256":")" + std::string(64, 'a') +
                           R"(","payload_size":10,"attempts":3,"reason":"max_age","dead_lettered_at":99,"last_error":"boom",)";
  // An absent manifest is written as null.
  EXPECT_EQ(written(ResultValue(r)), head + R"("manifest":null}})");

  r.manifest = nlohmann::json::object();
  (*r.manifest)["zeta"] = 1;
  (*r.manifest)["alpha"] = {{"z", nlohmann::json::array({3, {{"b", 2.0}, {"a", -1}}})}, {"a", 18446744073709551615u}};
  (*r.manifest)["Beta"] = 0.5;
  (*r.manifest)["\xc3\xa9t\xc3\xa9"] = "x";
  (*r.manifest)["~"] = nullptr;
  EXPECT_EQ(written(ResultValue(r)),
            head + R"("manifest":{"Beta":0.5,"alpha":{"a":18446744073709551615,"z":[3,{"a":-1,"b":2.0}]},"zeta":1,"~":null,)"
                   "\"\xc3\xa9t\xc3\xa9\":\"x\"}}}");
}

TEST(SerializeResponse, FailuresAndUnwritablePaths) {
  EXPECT_EQ(written(Failure{"not found", OperatorErrorKind::NotFound}),
            R"({"ok":false,"error":"not found","kind":"not_found"})");
  EXPECT_EQ(written(Failure{"line\n\"q\"\t\\ \x01", OperatorErrorKind::InvalidArgs}),
            R"({"ok":false,"error":"line\n\"q\"\t\\ \u0001","kind":"invalid_args"})");
  EXPECT_EQ(written(Failure{"x", OperatorErrorKind::OutboxError}), R"({"ok":false,"error":"x","kind":"outbox_error"})");
  EXPECT_EQ(written(Failure{"x", OperatorErrorKind::Internal}), R"({"ok":false,"error":"x","kind":"internal"})");

  // The payload path holds a byte that is not valid UTF-8, so the whole response is refused with
  // an error instead of being written.
  DlInspectResult bad{uuid(kId), uuid(kRunId), "/spool/\xff.tar.gz", "", 0, 0, "", 0, std::nullopt, std::nullopt};
  auto s = serialize_response(ResultValue(bad));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "path contains invalid UTF-8 characters");
}

// Each value is written, given a trailing line feed as the client receives it, and read back;
// equality covers every field, the manifest included.
TEST(ReadResponse, ReadsBackWhatIsWritten) {
  DlInspectResult inspect{uuid(kId), uuid(kRunId), "/p", "ab", 1, 2, "r", 3, std::nullopt,
                          nlohmann::json::parse(R"({"b":[1,2.5,"x",null,true],"a":{}})")};
  const std::vector<Response> values = {
      ResultValue(sample_status()),
      ResultValue(DlListResult{{sample_summary()}, false}),
      ResultValue(inspect),
      ResultValue(DlMutationResult{false}),
      ResultValue(DlExportResult{7}),
      Failure{"invalid args: dst must be relative", OperatorErrorKind::InvalidArgs},
  };
  for (const auto& v : values) {
    const std::string line = written(v);
    auto back = read_response(line + "\n");
    ASSERT_TRUE(back) << line << "\n" << back.error().to_string();
    EXPECT_EQ(*back, v) << line;
  }
}

// The record or failure a line reads as, or the reading error.
std::string read_as(const std::string& line) {
  auto r = read_response(line);
  if (!r) return "error: " + r.error().to_string();
  if (const auto* f = std::get_if<Failure>(&*r)) return "failure " + std::string(kind_name(f->kind)) + ": " + f->error;
  // The names follow the order of ResultValue's alternatives, so index 3 is DlMutationResult,
  // matching the "result 3" the client tests expect.
  static const char* names[] = {"StatusResult", "DlListResult", "DlInspectResult", "DlMutationResult", "DlExportResult"};
  return names[std::get<ResultValue>(*r).index()];
}

// Shapes are tried in a fixed order and the first that fits wins, so a result holding both ok and
// bytes_copied reads as DlMutationResult. A record may also come as an array of its fields in
// order; the scheduler section accepts {} since its fields are optional, but an array of two of
// its three fields does not fit. A field out of range, of the wrong type, missing or repeated
// spoils the record. A fitting value followed by more text is refused as trailing characters,
// while a value that fits no shape gives no_shape even with text after it.
TEST(ReadResponse, TakesTheFirstShapeAndRecordThatFit) {
  const std::string sections = R"({"version":"v","host_uuid":")" + kHost +
                               R"(","cluster_role":"r","uptime_seconds":1,"health_state":"ok"},)"
                               R"({"pending_count":0,"pending_bytes":0,"in_flight_count":0,"in_flight_bytes":0,)"
                               R"("dead_letter_count":0,"dead_letter_bytes":0,"oldest_pending_age_seconds":0},)"
                               R"({"last_successful_send_seconds":-1})";
  const std::string summary_head = R"({"id":")" + kId + R"(","run_id":")" + kRunId + R"(")";
  // Every line that is valid JSON yet fits no shape ends in this same text, whatever the cause.
  const std::string no_shape = "error: data did not match any variant of untagged enum Response";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Status: objects or arrays of their fields; the scheduler section's fields are optional.
      {R"({"ok":true,"result":[)" + sections + R"(,{}]})", "StatusResult"},
      {R"({"ok":true,"result":[)" + sections + R"(,[null,5,"fired"]]})", "StatusResult"},
      {R"({"ok":true,"result":[)" + sections + R"(]})", no_shape},
      {R"({"ok":true,"result":[)" + sections + R"(,[null,5]]})", no_shape},
      // Dead-letter rows: last_error may be left out, reason may not; unknown keys are ignored.
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"reason":"x","dead_lettered_at":1,"attempts":4294967295,"payload_size":0,"extra":[1]}],"has_more":false}})",
       "DlListResult"},
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"dead_lettered_at":1,"attempts":1,"payload_size":0}],"has_more":false}})",
       no_shape},
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"reason":"x","dead_lettered_at":1,"attempts":4294967296,"payload_size":0}],"has_more":false}})",
       no_shape},
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"reason":"x","dead_lettered_at":1,"attempts":1,"payload_size":-1}],"has_more":false}})",
       no_shape},
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"reason":"x","dead_lettered_at":1.5,"attempts":1,"payload_size":0}],"has_more":false}})",
       no_shape},
      {R"({"ok":true,"result":{"rows":[)" + summary_head +
           R"(,"reason":"x","reason":"y","dead_lettered_at":1,"attempts":1,"payload_size":0}],"has_more":false}})",
       no_shape},
      // The simple records, tried in order: ok before bytes_copied.
      {R"({"ok":true,"result":{"ok":true}})", "DlMutationResult"},
      {R"({"ok":true,"result":{"bytes_copied":0}})", "DlExportResult"},
      {R"({"ok":true,"result":{"ok":false,"bytes_copied":5}})", "DlMutationResult"},
      {R"({"ok":true,"result":[true]})", "DlMutationResult"},
      {R"({"ok":true,"result":[5]})", "DlExportResult"},
      {R"({"ok":true,"result":{"ok":1}})", no_shape},
      {R"({"ok":true,"result":{"ok":true,"ok":true}})", no_shape},
      {R"({"ok":true,"result":{}})", no_shape},
      {R"({"ok":true,"result":null})", no_shape},
      {R"({"ok":true})", no_shape},
      // The envelope: extra keys ignored, a repeated one spoils it.
      {R"({"result":{"ok":true},"x":{},"ok":true})", "DlMutationResult"},
      {R"({"ok":true,"ok":true,"result":{"ok":true}})", no_shape},
      {R"([true,{"ok":true}])", no_shape},
      // Failures.
      {R"({"ok":false,"error":"not found","kind":"not_found"})", "failure NotFound: not found"},
      {R"({"kind":{"internal":null},"error":"e","ok":false,"x":1})", "failure Internal: e"},
      {R"({"ok":false,"error":"e","kind":"NotFound"})", no_shape},
      {R"({"ok":false,"error":"e","kind":{"internal":null,"x":null}})", no_shape},
      {R"({"ok":false,"error":5,"kind":"internal"})", no_shape},
      {R"({"ok":false,"kind":"internal"})", no_shape},
      // Faults in the text, and what may follow the value.
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{\"ok\":true,", "error: EOF while parsing a value at line 1 column 11"},
      {R"({"ok":true,"result":{"bytes_copied":1e999}})", "error: number out of range at line 1 column 41"},
      {"{\"ok\":true,\"result\":{\"ok\":true}} \t\r\n", "DlMutationResult"},
      {R"({"ok":true,"result":{"ok":true}} {})", "error: trailing characters at line 1 column 34"},
      {R"({"ok":true,"result":{}} {})", no_shape},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_as(line), expected) << line;
}

// A manifest that arrives unsorted is held sorted after reading: {"b":1,"a":{"d":2.0,"c":1}} dumps
// as {"a":{"c":1,"d":2.0},"b":1}, with 2.0 kept as floating point.
TEST(ReadResponse, AManifestIsSortedOnReading) {
  const std::string line = R"({"ok":true,"result":{"id":")" + kId + R"(","run_id":")" + kRunId +
                           R"(","payload_path":"/p","payload_sha256":"x","payload_size":1,"attempts":2,"reason":"r",)"
                           R"("dead_lettered_at":3,"manifest":{"b":1,"a":{"d":2.0,"c":1}}}})";
  auto r = read_response(line);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& inspect = std::get<DlInspectResult>(std::get<ResultValue>(*r));
  // last_error was left out of the line, and it reads as an empty optional rather than making the
  // record fail.
  EXPECT_EQ(inspect.last_error, std::nullopt);
  ASSERT_TRUE(inspect.manifest);
  EXPECT_EQ(json::dump(to_json(inspect)["manifest"]), R"({"a":{"c":1,"d":2.0},"b":1})");
}

}  // namespace
}  // namespace fw::control
