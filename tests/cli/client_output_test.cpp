// The printed forms of the client commands: status text, dead-letter table, indented JSON.
#include <string>

#include <gtest/gtest.h>

#include "cli/client_output.hpp"

namespace fw::cli {
namespace {

using namespace control;

const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kRunId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
const std::string kHost = "0f8b5a2c-3d4e-4f60-8a9b-0c1d2e3f4a5b";
// value() throws on text that does not parse, so a bad constant fails the test at once.
Uuid uuid(const std::string& s) { return Uuid::parse(s).value(); }

StatusResult sample_status() {
  StatusResult s;
  s.daemon = {"0.1.10", uuid(kHost), "master", 3600, "ok"};
  // The values in field order: pending count and bytes, in-flight count and bytes, dead-letter
  // count and bytes, then the oldest pending age (2, 2048, 1, 1024, 3, 3072, 75), as the JSON test
  // shows.
  s.outbox = {2, 2048, 1, 1024, 3, 3072, 75};
  s.sender = {1700000000};
  return s;
}

// The scheduler is left at its defaults, so all three of its lines print None.
TEST(StatusText, SixteenLinesWithPaddedLabels) {
  StatusResult s = sample_status();
  const std::string head =
      "daemon:\n"
      "  version:           0.1.10\n"
      "  host_uuid:         " + kHost + "\n"
      "  cluster_role:      master\n"
      "  uptime_seconds:    3600\n"
      "  health_state:      ok\n"
      "outbox:\n"
      "  pending_count:     2\n"
      "  pending_bytes:     2048\n"
      "  in_flight_count:   1\n"
      "  dead_letter_count: 3\n"
      "  oldest_pending:    75 seconds\n"
      "scheduler:\n";
  EXPECT_EQ(status_text(s), head +
                                "  last_run_at:       None\n"
                                "  next_run_at:       None\n"
                                "  last_outcome:      None\n");
  // A negative time is printed as it stands, inside Some(...).
  s.scheduler = {-5, 1700003600, "fired"};
  EXPECT_EQ(status_text(s), head +
                                "  last_run_at:       Some(-5)\n"
                                "  next_run_at:       Some(1700003600)\n"
                                "  last_outcome:      Some(\"fired\")\n");
}

TEST(StatusText, ControlCharactersFromTheDaemonAreEscaped) {
  StatusResult s = sample_status();
  s.daemon.cluster_role = "mas\x1b[31mter\n\t\x7f\xc2\x85 \"raw\" \\ \xc3\xa9";
  s.daemon.version = "1\r";
  s.daemon.health_state = std::string("o\0k", 3);
  s.scheduler.last_outcome = "a\"b\\\x01";
  const std::string text = status_text(s);
  EXPECT_NE(text.find("  version:           1\\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  cluster_role:      mas\\u{1b}[31mter\\n\\t\\u{7f}\\u{85} \"raw\" \\ \xc3\xa9\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  health_state:      o\\0k\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  last_outcome:      Some(\"a\\\"b\\\\\\u{1}\")\n"), std::string::npos) << text;
}

// The last error is filled in but never appears in the table.
DlSummary summary(const std::string& id, int64_t at, uint32_t attempts, uint64_t size, std::string reason) {
  return {uuid(id), uuid(kRunId), std::move(reason), at, attempts, size, "not shown"};
}

TEST(DlListText, ColumnsHeaderRowsAndContinuation) {
  const std::string header =
      "id                                     dead_lettered_at       attempts bytes      reason\n";
  EXPECT_EQ(dl_list_text({}), header);
  // has_more with no rows still prints the continuation line, with an empty id.
  EXPECT_EQ(dl_list_text({{}, true}), header + "(more rows; pass --after-id  to continue)\n");

  const std::string id2 = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
  DlListResult page{{summary(kId, 1700000000, 50, 1234, "max_attempts"),
                     summary(id2, 7, 3, 123456789012, "evicted_by_quota\x1b")},
                    false};
  // The columns are 39, 23, 9 and 11 characters wide. A value as long as its column or longer
  // (123456789012 in bytes) is followed by a single space, which pushes reason to the right.
  const std::string rows = kId + "   1700000000             50       1234       max_attempts\n" + id2 +
                           "   7                      3        123456789012 evicted_by_quota\\u{1b}\n";
  EXPECT_EQ(dl_list_text(page), header + rows);
  page.has_more = true;
  EXPECT_EQ(dl_list_text(page), header + rows + "(more rows; pass --after-id " + id2 + " to continue)\n");

  // dead_lettered_at starts in the 40th character of every line.
  EXPECT_EQ(header.find("dead_lettered_at"), 39u);
  EXPECT_EQ(rows.find("1700000000"), 39u);
}

// Fields come out in declaration order, indented by two spaces at each level, with a newline after
// the closing brace.
TEST(PrettyJson, StatusInDeclarationOrder) {
  StatusResult s = sample_status();
  s.scheduler.last_outcome = "skipped_period";
  EXPECT_EQ(pretty_json(s),
            "{\n"
            "  \"daemon\": {\n"
            "    \"version\": \"0.1.10\",\n"
            "    \"host_uuid\": \"" + kHost + "\",\n"
            "    \"cluster_role\": \"master\",\n"
            "    \"uptime_seconds\": 3600,\n"
            "    \"health_state\": \"ok\"\n"
            "  },\n"
            "  \"outbox\": {\n"
            "    \"pending_count\": 2,\n"
            "    \"pending_bytes\": 2048,\n"
            "    \"in_flight_count\": 1,\n"
            "    \"in_flight_bytes\": 1024,\n"
            "    \"dead_letter_count\": 3,\n"
            "    \"dead_letter_bytes\": 3072,\n"
            "    \"oldest_pending_age_seconds\": 75\n"
            "  },\n"
            "  \"sender\": {\n"
            "    \"last_successful_send_seconds\": 1700000000\n"
            "  },\n"
            "  \"scheduler\": {\n"
            "    \"last_run_at\": null,\n"
            "    \"next_run_at\": null,\n"
            "    \"last_outcome\": \"skipped_period\"\n"
            "  }\n"
            "}\n");
}

TEST(PrettyJson, InspectWithASortedManifest) {
  DlInspectResult r{uuid(kId), uuid(kRunId), "/var/lib/ferrowick/spool/x.tar.gz", std::string(64, 'f'), 10, 2,
                    "rejected_by_server", 1700000000, "HTTP 409\n", std::nullopt};
  r.manifest = nlohmann::json::object();
  (*r.manifest)["version"] = "0.1.10";
  (*r.manifest)["plugins"] = nlohmann::json::array({"b", "a"});
  (*r.manifest)["empty"] = nlohmann::json::object();
  (*r.manifest)["none"] = nlohmann::json::array();
  (*r.manifest)["ratio"] = 1.0;
  EXPECT_EQ(pretty_json(r),
            "{\n"
            "  \"id\": \"" + kId + "\",\n"
            "  \"run_id\": \"" + kRunId + "\",\n"
            "  \"payload_path\": \"/var/lib/ferrowick/spool/x.tar.gz\",\n"
            "  \"payload_sha256\": \"" + std::string(64, 'f') + "\",\n"
            "  \"payload_size\": 10,\n"
            "  \"attempts\": 2,\n"
            "  \"reason\": \"rejected_by_server\",\n"
            "  \"dead_lettered_at\": 1700000000,\n"
            "  \"last_error\": \"HTTP 409\\n\",\n"
            "  \"manifest\": {\n"
            "    \"empty\": {},\n"
            "    \"none\": [],\n"
            "    \"plugins\": [\n"
            "      \"b\",\n"
            "      \"a\"\n"
            "    ],\n"
            "    \"ratio\": 1.0,\n"
            "    \"version\": \"0.1.10\"\n"
            "  }\n"
            "}\n");
  // Optional fields that are not set print as null instead of being left out.
  r.manifest.reset();
  r.last_error.reset();
  const std::string absent = pretty_json(r);
  EXPECT_NE(absent.find("  \"last_error\": null,\n  \"manifest\": null\n}\n"), std::string::npos) << absent;
}

}  // namespace
}  // namespace fw::cli
