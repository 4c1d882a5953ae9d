// The predecessor's configuration: reading its JSON document and the exact TOML text built
// from it.
#include "config/legacy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/load.hpp"

namespace fw::config {
namespace {

const std::string kHeader = "# Migrated from nimbrel.json\n\n";
const std::string kProtocolWarning = "legacy `protocol` field dropped (ferrowick only does HTTPS)";
const std::string kLogfileWarning = "legacy `logfile` field dropped (ferrowick uses systemd journal)";

// ---- legacy_to_toml ----------------------------------------------------------------------------

TEST(LegacyToToml, WritesOnlyPresentFieldsInFixedLayout) {
  struct Case {
    std::string name;
    LegacyConfig in;
    std::string toml;
    std::vector<std::string> warnings;
  };
  LegacyConfig all;
  all.master_server = "https://primary.example/upload";
  all.master_server_fallback = "https://fallback.example/upload";
  all.protocol = "https";
  all.logfile = "/var/log/nimbrel.log";
  all.interactive = true;
  all.report_period = "7d";
  all.report_period_startup = "15m";
  all.balancer_mode = "last_day";

  const std::vector<Case> cases = {
      {"empty", {}, kHeader, {}},
      {"daemon false", {.interactive = false}, kHeader + "[daemon]\ninteractive = false\n\n", {}},
      {"daemon true", {.interactive = true}, kHeader + "[daemon]\ninteractive = true\n\n", {}},
      {"scheduler middle key alone",
       {.report_period_startup = "off"},
       kHeader + "[scheduler]\nreport_period_startup = \"off\"\n\n",
       {}},
      {"scheduler first and last",
       {.report_period = "1h", .balancer_mode = "default"},
       kHeader + "[scheduler]\nreport_period = \"1h\"\nbalancer_mode = \"default\"\n\n",
       {}},
      {"sender fallback alone",
       {.master_server_fallback = "https://f/"},
       kHeader + "[sender]\nendpoint_fallback = \"https://f/\"\n\n",
       {}},
      {"sender primary alone",
       {.master_server = "https://p/"},
       kHeader + "[sender]\nendpoint_primary = \"https://p/\"\n\n",
       {}},
      {"daemon and sender, no scheduler",
       {.master_server = "https://p/", .interactive = false},
       kHeader + "[daemon]\ninteractive = false\n\n[sender]\nendpoint_primary = \"https://p/\"\n\n",
       {}},
      {"dropped fields write nothing", {.protocol = "http", .logfile = ""}, kHeader,
       {kProtocolWarning, kLogfileWarning}},
      {"logfile alone", {.logfile = "x"}, kHeader, {kLogfileWarning}},
      {"everything",
       all,
       kHeader +
           "[daemon]\ninteractive = true\n\n"
           "[scheduler]\nreport_period = \"7d\"\nreport_period_startup = \"15m\"\nbalancer_mode = \"last_day\"\n\n"
           "[sender]\nendpoint_primary = \"https://primary.example/upload\"\n"
           "endpoint_fallback = \"https://fallback.example/upload\"\n\n",
       {kProtocolWarning, kLogfileWarning}},
  };
  for (const auto& c : cases) {
    MigratedConfig m = legacy_to_toml(c.in);
    EXPECT_EQ(m.toml, c.toml) << c.name;
    EXPECT_EQ(m.warnings, c.warnings) << c.name;
  }
}

TEST(LegacyToToml, EscapesStringsAsTomlBasicStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\\\"", R"("\\\"")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0B\x1B\x1F", R"("\u0001\u000B\u001B\u001F")"},
      {"\x7F", R"("\u007F")"},
      // Non-ASCII, C1 controls included, is copied as it stands; so are ' and /.
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xC2\x85 '/", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 \xC2\x85 '/\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toml_basic_string(in), want) << want;

  // Inside the migrated text too.
  EXPECT_EQ(legacy_to_toml({.master_server = "https://h/a\"b\\c\n"}).toml,
            kHeader + "[sender]\nendpoint_primary = \"https://h/a\\\"b\\\\c\\n\"\n\n");
}

TEST(LegacyToToml, EveryByteReadsBackUnchanged) {
  // The configuration reader must read the escaped text back as the very same string.
  std::string all;
  for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
  all += "\xC3\xA9\xC2\x85\xE2\x80\xA8\xF0\x9F\x98\x80";
  for (const std::string& s : {all, std::string("\\"), std::string("\"\"\""), std::string("'''")}) {
    auto cfg = config::parse_config_text("[builder]\nschema_version = " + toml_basic_string(s) + "\n");
    ASSERT_TRUE(cfg) << cfg.error().report();
    EXPECT_EQ(cfg->builder.schema_version, s);
  }
}

TEST(LegacyToToml, MigratedKeysLandInTheirConfigurationFields) {
  LegacyConfig in{.master_server = "https://primary.example/upload",
                  .master_server_fallback = "http://127.0.0.1:9000/",
                  .interactive = true,
                  .report_period = "2h",
                  .report_period_startup = "off",
                  .balancer_mode = "last_day"};
  auto cfg = config::parse_config_text(legacy_to_toml(in).toml);
  ASSERT_TRUE(cfg) << cfg.error().report();
  EXPECT_TRUE(cfg->daemon.interactive);
  EXPECT_EQ(cfg->scheduler.report_period, Duration::from_secs(7200));
  EXPECT_FALSE(cfg->scheduler.report_period_startup.has_value());
  EXPECT_EQ(cfg->scheduler.balancer_mode, config::BalancerMode::LastDay);
  ASSERT_TRUE(cfg->sender.endpoint_primary.has_value());
  EXPECT_EQ(cfg->sender.endpoint_primary->host(), "primary.example");
  ASSERT_TRUE(cfg->sender.endpoint_fallback.has_value());
  EXPECT_EQ(cfg->sender.endpoint_fallback->port(), std::optional<uint16_t>(9000));
  // Everything else keeps its default.
  config::Config defaults;
  EXPECT_EQ(cfg->builder, defaults.builder);
  EXPECT_EQ(cfg->outbox, defaults.outbox);
  EXPECT_EQ(cfg->scheduler.max_parallel_scripts, defaults.scheduler.max_parallel_scripts);
  EXPECT_TRUE(config::validate(*cfg));
}

// ---- read_legacy_config ------------------------------------------------------------------------

std::string outcome(std::string_view text) {
  auto r = read_legacy_config(text);
  return r ? "(ok)" : r.error().to_string();
}

TEST(LegacyReading, AcceptsObjectsAndTheEightElementArray) {
  struct Case {
    std::string text;
    LegacyConfig want;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \t\r\n{}\n", {}},
      {R"({"master_server":"https://a/","master_server_fallback":"https://b/","protocol":"x","logfile":"y",
          "interactive":false,"report_period":"1d","report_period_startup":"5m","balancer_mode":"off"})",
       {"https://a/", "https://b/", "x", "y", false, "1d", "5m", "off"}},
      // Null counts as absent.
      {R"({"interactive":null,"protocol":null,"logfile":null,"master_server":null})", {}},
      // Unknown keys, even nested or with near-miss spellings, are skipped.
      {R"({"x":{"interactive":"no","deep":[1,{"y":[null,[true]]}]},"Interactive":7,"interactive ":[],
          "extra":[{"master_server":1}],"report_period":"1h"})",
       {.report_period = "1h"}},
      // JSON escapes are decoded.
      {R"({"master_server":"https://h/\u00e9\"\\\/\n"})", {.master_server = "https://h/\xC3\xA9\"\\/\n"}},
      {R"([null,null,"p",null,true,null,null,"default"])",
       {.protocol = "p", .interactive = true, .balancer_mode = "default"}},
      {"[null,null,null,null,null,null,null,null]", {}},
  };
  for (const auto& c : cases) {
    auto r = read_legacy_config(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(LegacyReading, RefusesWithPositionedMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Wrong types.
      {R"({"interactive":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 20"},
      {R"({"interactive":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 21"},
      {R"({"interactive":1})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"report_period":3600})", "invalid type: integer `3600`, expected a string at line 1 column 21"},
      {R"({"master_server":true})", "invalid type: boolean `true`, expected a string at line 1 column 21"},
      {R"({"protocol":["https"]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"logfile":{}})", "invalid type: map, expected a string at line 1 column 11"},
      {R"({"balancer_mode":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 20"},
      // A known key twice, also after a null, refused at the second key.
      {R"({"protocol":null,"protocol":"https"})", "duplicate field `protocol` at line 1 column 27"},
      {"{\"interactive\":true,\n\"interactive\":true}", "duplicate field `interactive` at line 2 column 13"},
      // Unknown keys may repeat; their values must still be well-formed.
      {R"({"x":1,"x":2})", "(ok)"},
      {R"({"x":[1,}]})", "expected value at line 1 column 9"},
      // ... but may hold numbers out of range and misplaced surrogates, which only a field read
      // reports.
      {R"({"x":1e400,"y":["\udc00"],"z":{"\ud800":1},"report_period":"1h"})", "(ok)"},
      {R"({"z\ud800":1})", "unexpected end of hex escape at line 1 column 10"},
      {R"({"balancer_mode":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"report_period":1e400})", "number out of range at line 1 column 22"},
      // The array form.
      {"[]", "invalid length 0, expected struct LegacyConfig with 8 elements at line 1 column 2"},
      {"[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct LegacyConfig with 8 elements at line 1 column 36"},
      {R"([null,null,null,null,"yes"])", "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
      {"[null,null,null,null,null,null,null,null,null]", "trailing characters at line 1 column 42"},
      {R"([1,null,null,null,null,null,null,null,null])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      // Other top-level values.
      {"5", "invalid type: integer `5`, expected struct LegacyConfig at line 1 column 1"},
      {R"("{}")", "invalid type: string \"{}\", expected struct LegacyConfig at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct LegacyConfig at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct LegacyConfig at line 1 column 5"},
      {"null", "invalid type: null, expected struct LegacyConfig at line 1 column 4"},
      // Exactly one value.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}\n\x0B", "trailing characters at line 2 column 1"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
}

TEST(LegacyReading, NestingIsBoundedAndNeverExhaustsTheStack) {
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(outcome(ok), "(ok)");
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(outcome(deep), "recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(outcome(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome(objects), "recursion limit exceeded at line 1 column 636");
}

}  // namespace
}  // namespace fw::config
