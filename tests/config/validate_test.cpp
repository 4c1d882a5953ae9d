/*
 * Tests that validate() accepts the default configuration and the example file, and rejects each
 * bad setting with a Validation error naming one field and one reason. check() turns validate's
 * result into an optional Failure, so a whole expectation compares with ==. Every validation test
 * first sets the tick-interval environment variable through ScopedEnv, because the report_period
 * lower bound is read from it. Only the first failing rule is reported, so each case changes a
 * single field of a default Config. The last test drives tick_interval_secs directly over many
 * environment strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/url.hpp"
#include "config/load.hpp"
#include "support/env.hpp"

namespace fw::config {
namespace {

using test::ScopedEnv;

// Read by tick_interval_secs. Tests unset it to get the 3600s fallback, or set it to move the
// report_period bound.
constexpr const char* kTickVar = "QOZ_TICK_INTERVAL_SECS";

// Field and reason of a Validation error. The defaulted == lets EXPECT_EQ compare both at once and
// print a mismatch.
struct Failure {
  std::string field;
  std::string reason;
  bool operator==(const Failure&) const = default;
};

// Gives nullopt on success. Any other error kind fails the test with its debug text and returns an
// empty Failure, so the caller's comparison also fails instead of reading through a null pointer.
std::optional<Failure> check(const Config& c) {
  auto r = validate(c);
  if (r) return std::nullopt;
  const auto* v = r.error().get_if<ConfigError::Validation>();
  EXPECT_NE(v, nullptr) << r.error().debug();
  if (v == nullptr) return Failure{};
  return Failure{v->field, v->reason};
}

// Parses a URL literal and records the text as a test failure if it does not parse.
Url url(const char* s) {
  auto u = Url::parse(s);
  EXPECT_TRUE(u.has_value()) << s;
  return *u;
}

TEST(ConfigValidate, DefaultsAndTheExampleFilePass) {
  // Unset, the tick interval falls back to 3600s, and the defaults must still pass against it.
  ScopedEnv tick(kTickVar, std::nullopt);
  EXPECT_EQ(check(Config{}), std::nullopt);
  // Reading the shipped example from the source tree also keeps that file valid as rules are
  // added.
  auto example = read_config_file(std::string(FW_SOURCE_DIR) + "/examples/ferrowick.toml");
  ASSERT_TRUE(example.has_value()) << example.error().to_string();
  EXPECT_EQ(check(*example), std::nullopt);
  EXPECT_EQ(example->sender.kind, SenderKind::Loopback);
  EXPECT_EQ(example->logging.format, LogFormat::Text);
}

TEST(ConfigValidate, EachRuleReportsItsFieldAndReason) {
  ScopedEnv tick(kTickVar, std::nullopt);
  struct Case {
    const char* name;
    std::function<void(Config&)> mutate;
    Failure want;
  };
  // The tick is unset here, so the bound is 3600s. For example, {3599, 900000000} is 3599.9s and
  // fails, and lease_headroom at 30s+2ns exceeds lease_duration at 30s+1ns by one nanosecond. The
  // quoting case shows the echoed value escapes quote, backslash and newline. The blacklist index
  // is that of the first bad entry, 1, not 2. The multi-byte c1 input is refused, while a passing
  // case keeps ü.
  const Case cases[] = {
      {"r1", [](Config& c) { c.scheduler.max_parallel_scripts = 0; },
       {"scheduler.max_parallel_scripts", "must be >= 1"}},
      {"r2 above", [](Config& c) { c.scheduler.jitter_fraction = 1.0000001; },
       {"scheduler.jitter_fraction", "must be in [0.0, 1.0]"}},
      {"r2 below", [](Config& c) { c.scheduler.jitter_fraction = -0.1; },
       {"scheduler.jitter_fraction", "must be in [0.0, 1.0]"}},
      {"r2 inf", [](Config& c) { c.scheduler.jitter_fraction = INFINITY; },
       {"scheduler.jitter_fraction", "must be in [0.0, 1.0]"}},
      {"r2 nan", [](Config& c) { c.scheduler.jitter_fraction = NAN; },
       {"scheduler.jitter_fraction", "must be in [0.0, 1.0]"}},
      {"r3", [](Config& c) { c.scheduler.report_period = Duration{}; },
       {"scheduler.report_period", "must be > 0"}},
      {"r4 500ms", [](Config& c) { c.scheduler.report_period = Duration::from_millis(500); },
       {"scheduler.report_period", "must be >= 3600s (one daemon tick interval)"}},
      {"r4 3599.9", [](Config& c) { c.scheduler.report_period = {3599, 900000000}; },
       {"scheduler.report_period", "must be >= 3600s (one daemon tick interval)"}},
      {"r5", [](Config& c) { c.builder.schema_version.clear(); },
       {"builder.schema_version", "must not be empty"}},
      {"r6", [](Config& c) { c.builder.preliminary_dir.clear(); },
       {"builder.preliminary_dir", "must not be empty"}},
      {"r7", [](Config& c) { c.builder.preliminary_dir = "work/preliminary"; },
       {"builder.preliminary_dir", "must be an absolute path"}},
      {"r7 dot", [](Config& c) { c.builder.preliminary_dir = "./work"; },
       {"builder.preliminary_dir", "must be an absolute path"}},
      {"r8", [](Config& c) { c.builder.final_dir.clear(); },
       {"builder.final_dir", "must not be empty"}},
      {"r9", [](Config& c) { c.builder.final_dir = "final"; },
       {"builder.final_dir", "must be an absolute path"}},
      {"r10", [](Config& c) { c.outbox.max_attempts = 0; },
       {"outbox.max_attempts", "must be >= 1"}},
      {"r11", [](Config& c) { c.outbox.retry_jitter_fraction = -INFINITY; },
       {"outbox.retry_jitter_fraction", "must be in [0.0, 1.0]"}},
      {"r12 equal", [](Config& c) { c.outbox.lease_headroom = c.outbox.lease_duration; },
       {"outbox.lease_headroom", "must be strictly less than lease_duration"}},
      {"r12 nanos",
       [](Config& c) {
         c.outbox.lease_duration = {30, 1};
         c.outbox.lease_headroom = {30, 2};
       },
       {"outbox.lease_headroom", "must be strictly less than lease_duration"}},
      {"r13", [](Config& c) { c.outbox.retry_base = {21600, 1}; },
       {"outbox.retry_base", "must be <= retry_max_backoff"}},
      {"r14", [](Config& c) { c.outbox.disk_quota_bytes = 0; },
       {"outbox.disk_quota_bytes", "must be > 0"}},
      {"r15", [](Config& c) { c.sender.max_attempts = 0; }, {"sender.max_attempts", "must be >= 1"}},
      {"r16", [](Config& c) { c.sender.endpoint_primary = url("http://10.0.0.1/up"); },
       {"sender.endpoint_primary", "scheme must be https (refuse plain HTTP per main design §1)"}},
      {"r17", [](Config& c) { c.sender.endpoint_fallback = url("ftp://example.com/"); },
       {"sender.endpoint_fallback", "scheme must be https"}},
      {"r18", [](Config& c) { c.sender.min_tls_version = "1.1"; },
       {"sender.min_tls_version", "must be \"1.2\" or \"1.3\", got \"1.1\""}},
      {"r18 quoting", [](Config& c) { c.sender.min_tls_version = "a\"b\\c\n"; },
       {"sender.min_tls_version", "must be \"1.2\" or \"1.3\", got \"a\\\"b\\\\c\\n\""}},
      {"r19", [](Config& c) { c.cluster.cluster_uuid_source = ClusterUuidSource::Static; },
       {"cluster.cluster_uuid_value", "must be set when cluster_uuid_source = \"static\""}},
      {"r20", [](Config& c) { c.plugins.blacklist = {"ok.py", "a/../b", "../x"}; },
       {"plugins.blacklist[1]", "must not contain `..`: a/../b"}},
      {"r21 newline", [](Config& c) { c.sender.idempotency_key_format = "{run_id}\r\nX-Evil: 1"; },
       {"sender.idempotency_key_format", "must not contain control characters"}},
      {"r21 nul", [](Config& c) { c.sender.idempotency_key_format = std::string("a\0b", 3); },
       {"sender.idempotency_key_format", "must not contain control characters"}},
      {"r21 del", [](Config& c) { c.sender.idempotency_key_format = "a\x7f"; },
       {"sender.idempotency_key_format", "must not contain control characters"}},
      {"r21 c1", [](Config& c) { c.sender.idempotency_key_format = "a\xc2\x85"; },
       {"sender.idempotency_key_format", "must not contain control characters"}},
  };
  // A fresh default Config per case keeps earlier mutations from leaking into later ones.
  for (const auto& c : cases) {
    Config cfg;
    c.mutate(cfg);
    EXPECT_EQ(check(cfg), c.want) << c.name;
  }
}

// Every key that names a file or directory, given as the empty text in a file.
TEST(ConfigValidate, AnEmptyPathIsRefusedUnderItsKey) {
  ScopedEnv tick(kTickVar, std::nullopt);
  // Each text parses, so the empty value is caught by validate and not by the parser, and each key
  // reports "must not be empty" under its own dotted name.
  const std::pair<const char*, const char*> cases[] = {
      {"[builder]\npreliminary_dir = \"\"", "builder.preliminary_dir"},
      {"[builder]\nfinal_dir = \"\"", "builder.final_dir"},
      {"[outbox]\nspool_dir = \"\"", "outbox.spool_dir"},
      {"[operator]\nsocket_path = \"\"", "operator.socket_path"},
      {"[sender]\nca_path = \"\"", "sender.ca_path"},
      {"[sender]\ncacert = \"\"", "sender.cacert"},
      {"[sender]\ncrl = \"\"", "sender.crl"},
      {"[plugins]\nscripts_dir = \"\"", "plugins.scripts_dir"},
      {"[plugins]\npython_bin = \"\"", "plugins.python_bin"},
  };
  for (const auto& [text, field] : cases) {
    // The exact Failure expected below also proves that nothing else in the parsed config fails
    // first.
    auto cfg = parse_config_text(text);
    ASSERT_TRUE(cfg.has_value()) << text;
    EXPECT_EQ(check(*cfg), (Failure{field, "must not be empty"})) << text;
  }
}

TEST(ConfigValidate, BoundaryValuesThatPass) {
  ScopedEnv tick(kTickVar, std::nullopt);
  // Closed ranges pass at their ends, and -0.0 compares equal to 0.0. A report_period of exactly
  // 3600s or 3600.5s passes. "/" and "//x" count as absolute. retry_base may equal
  // retry_max_backoff. Blacklist entries pass when ".." is only part of a name. python_bin needs
  // no absolute path. A static UUID source passes once a value is set.
  const std::function<void(Config&)> passing[] = {
      [](Config& c) { c.scheduler.jitter_fraction = 1.0; },
      [](Config& c) { c.scheduler.jitter_fraction = 0.0; },
      [](Config& c) { c.scheduler.jitter_fraction = -0.0; },
      [](Config& c) { c.outbox.retry_jitter_fraction = 1.0; },
      [](Config& c) { c.scheduler.report_period = Duration::from_secs(3600); },
      [](Config& c) { c.scheduler.report_period = {3600, 500000000}; },
      [](Config& c) { c.builder.preliminary_dir = "/"; },
      [](Config& c) { c.builder.final_dir = "//x"; },
      [](Config& c) { c.outbox.retry_base = c.outbox.retry_max_backoff; },
      [](Config& c) { c.outbox.lease_headroom = {1799, 999999999}; },
      [](Config& c) { c.sender.min_tls_version = "1.3"; },
      [](Config& c) {
        c.cluster.cluster_uuid_source = ClusterUuidSource::Static;
        c.cluster.cluster_uuid_value = Uuid{};
      },
      [](Config& c) { c.cluster.cluster_uuid_value = Uuid{}; },
      [](Config& c) { c.cluster.cluster_uuid_source = ClusterUuidSource::DispatcherXml; },
      [](Config& c) { c.plugins.blacklist = {"..hidden.py", "a..", "...", "./a", "a//b/"}; },
      // An empty entry names no script; it skips nothing.
      [](Config& c) { c.plugins.blacklist = {""}; },
      [](Config& c) { c.plugins.python_bin = "python3"; },
      // The database lies beside the spool whatever db_path says, so any value of it stays valid.
      [](Config& c) { c.outbox.db_path = ""; },
      [](Config& c) { c.sender.idempotency_key_format = "ferrowick-{run_id} ü"; },
      [](Config& c) { c.sender.idempotency_key_format = ""; },
      [](Config& c) { c.scheduler.balancer_mode = BalancerMode::LastDay; },
  };
  // Lambdas carry no name, so the position identifies a failing case.
  int i = 0;
  for (const auto& m : passing) {
    Config cfg;
    m(cfg);
    EXPECT_EQ(check(cfg), std::nullopt) << "case " << i;
    ++i;
  }
}

TEST(ConfigValidate, EndpointSchemes) {
  ScopedEnv tick(kTickVar, std::nullopt);
  const std::pair<const char*, bool> cases[] = {
      {"https://upload.example.com/x", true},
      {"HTTPS://upload.example.com/x", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:8080/x", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.1.2.3/", true},
      {"http://[::1]:9/", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://10.0.0.1/", false},
      {"http://127.example/", false},
      {"http://localhost.example/", false},
      {"http://[::2]/", false},
      {"http://128.0.0.1/", false},
      {"ftp://example.com/", false},
      {"ws://localhost/", false},
      {"file:///tmp/x", false},
      {"data:text/plain,x", false},
  };
  for (const auto& [text, ok] : cases) {
    const Url u = url(text);
    // The validator's verdict must match this predicate for both endpoints. The two endpoints
    // report different reason texts.
    EXPECT_EQ(is_loopback_http(u) || u.scheme() == "https", ok) << text;
    Config primary;
    primary.sender.endpoint_primary = u;
    auto f = check(primary);
    EXPECT_EQ(!f.has_value(), ok) << text;
    if (f) {
      EXPECT_EQ(f->field, "sender.endpoint_primary");
      EXPECT_EQ(f->reason, "scheme must be https (refuse plain HTTP per main design §1)");
    }
    Config fallback;
    fallback.sender.endpoint_fallback = u;
    f = check(fallback);
    EXPECT_EQ(!f.has_value(), ok) << text;
    if (f) {
      EXPECT_EQ(*f, (Failure{"sender.endpoint_fallback", "scheme must be https"}));
    }
  }
  // is_loopback_http covers only the plain-http exception; an https URL is false even on
  // localhost.
  EXPECT_FALSE(is_loopback_http(url("https://localhost/")));
}

TEST(ConfigValidate, MinTlsVersionIsComparedExactly) {
  ScopedEnv tick(kTickVar, std::nullopt);
  // Near misses (older version, prefix, leading space, empty, extra digit) are all refused, and
  // each is echoed verbatim because none needs escaping.
  for (const char* v : {"1.1", "TLS1.2", " 1.2", "", "1.20"}) {
    Config c;
    c.sender.min_tls_version = v;
    const auto f = check(c);
    ASSERT_TRUE(f) << v;
    EXPECT_EQ(f->reason, std::string("must be \"1.2\" or \"1.3\", got \"") + v + "\"");
  }
}

TEST(ConfigValidate, OnlyTheFirstFailingRuleIsReported) {
  ScopedEnv tick(kTickVar, std::nullopt);
  Config a;
  a.scheduler.max_parallel_scripts = 0;
  a.sender.max_attempts = 0;
  EXPECT_EQ(check(a)->field, "scheduler.max_parallel_scripts");
  Config b;
  b.outbox.max_attempts = 0;
  b.outbox.disk_quota_bytes = 0;
  EXPECT_EQ(check(b)->field, "outbox.max_attempts");
  Config c;
  c.scheduler.report_period = Duration{};
  // A zero period is also below the tick interval, but only the "> 0" reason appears.
  EXPECT_EQ(check(c)->reason, "must be > 0");
  Config d;
  d.plugins.blacklist = {"..", "../x"};
  d.sender.idempotency_key_format = "\n";
  EXPECT_EQ(check(d)->field, "plugins.blacklist[0]");
}

TEST(ConfigValidate, ReportPeriodAgainstTheTickInterval) {
  {
    // A 700000s tick makes the default report_period too short, and the message quotes the tick
    // value in force.
    ScopedEnv tick(kTickVar, std::string("700000"));
    EXPECT_EQ(check(Config{}),
              (Failure{"scheduler.report_period", "must be >= 700000s (one daemon tick interval)"}));
  }
  {
    // A tick of 1 is raised to the minimum of 2, so 2s passes while 1.999999999s fails with "2s"
    // in the message.
    ScopedEnv tick(kTickVar, std::string("1"));
    Config c;
    c.scheduler.report_period = Duration::from_secs(2);
    EXPECT_EQ(check(c), std::nullopt);
    c.scheduler.report_period = {1, 999999999};
    EXPECT_EQ(check(c), (Failure{"scheduler.report_period",
                                  "must be >= 2s (one daemon tick interval)"}));
  }
}

TEST(TickInterval, EnvironmentValues) {
  // Only decimal digits, with an optional leading '+' and leading zeros, are accepted. Whitespace,
  // '-', suffixes, exponents, hex, fractions, invalid bytes and values past 18446744073709551615
  // fall back to 3600. Results below 2 are raised to 2, and the largest uint64 is kept as is.
  const std::pair<std::optional<std::string>, uint64_t> cases[] = {
      {std::nullopt, 3600},
      {"", 3600},
      {"abc", 3600},
      {"-5", 3600},
      {"60s", 3600},
      {"1e3", 3600},
      {"0x10", 3600},
      {"+", 3600},
      {"-", 3600},
      {" 60", 3600},
      {"60 ", 3600},
      {"6 0", 3600},
      {"1.5", 3600},
      {"18446744073709551616", 3600},
      {"\xff", 3600},
      {"+60", 60},
      {"0060", 60},
      {"0", 2},
      {"1", 2},
      {"+1", 2},
      {"2", 2},
      {"3", 3},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [value, want] : cases) {
    // nullopt leaves the variable unset, and the printed label shows which value failed.
    ScopedEnv tick(kTickVar, value);
    EXPECT_EQ(tick_interval_secs(), want) << (value ? *value : "<unset>");
  }
}

}  // namespace
}  // namespace fw::config
