#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/socket_addr.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "config/load.hpp"

namespace fw::config {
namespace {

Config parse_ok(const std::string& doc) {
  auto r = parse_config_text(doc);
  EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error().report());
  return r ? *r : Config{};
}

TomlReadError parse_err(const std::string& doc) {
  auto r = parse_config_text(doc);
  EXPECT_FALSE(r.has_value()) << doc;
  return r ? TomlReadError{} : r.error();
}

Uuid uuid(const char* s) { return *Uuid::parse(s); }

TEST(ConfigDefaults, BuiltInValues) {
  const Config c;
  EXPECT_FALSE(c.daemon.interactive);

  EXPECT_EQ(c.scheduler.report_period, Duration::from_secs(604800));
  EXPECT_EQ(c.scheduler.report_period_startup, Duration::from_secs(900));
  EXPECT_EQ(c.scheduler.balancer_mode, BalancerMode::Default);
  EXPECT_EQ(c.scheduler.max_parallel_scripts, 4u);
  EXPECT_EQ(c.scheduler.per_script_timeout, Duration::from_secs(1800));
  EXPECT_EQ(c.scheduler.frequency_period, Duration::from_secs(300));
  EXPECT_EQ(c.scheduler.jitter_fraction, 0.1);
  EXPECT_EQ(c.scheduler.failed_plugins_defer_ticks, 3u);

  EXPECT_EQ(c.builder.schema_version, "1");
  EXPECT_EQ(c.builder.preliminary_dir, "/var/lib/ferrowick/work/preliminary");
  EXPECT_EQ(c.builder.final_dir, "/var/lib/ferrowick/work/final");

  EXPECT_EQ(c.outbox.db_path, "/var/lib/ferrowick/state.db");
  EXPECT_EQ(c.outbox.spool_dir, "/var/lib/ferrowick/spool/");
  EXPECT_EQ(c.outbox.max_attempts, 50u);
  EXPECT_EQ(c.outbox.max_age, Duration::from_secs(1209600));
  EXPECT_EQ(c.outbox.retry_base, Duration::from_secs(30));
  EXPECT_EQ(c.outbox.retry_max_backoff, Duration::from_secs(21600));
  EXPECT_EQ(c.outbox.retry_jitter_fraction, 0.1);
  EXPECT_EQ(c.outbox.lease_duration, Duration::from_secs(1800));
  EXPECT_EQ(c.outbox.lease_headroom, Duration::from_secs(30));
  EXPECT_EQ(c.outbox.dead_letter_retention, Duration::from_secs(7776000));
  EXPECT_EQ(c.outbox.disk_quota_bytes, 5368709120u);
  EXPECT_EQ(c.outbox.vacuum_interval, Duration::from_secs(60));
  EXPECT_EQ(c.outbox.ferrowick_runs_retention, Duration::from_secs(7776000));

  EXPECT_EQ(c.operator_.socket_path, "/run/ferrowick/control.sock");

  EXPECT_EQ(c.sender.kind, SenderKind::Http);
  EXPECT_EQ(c.sender.idle_poll, Duration::from_secs(5));
  EXPECT_EQ(c.sender.max_attempts, 50u);
  EXPECT_FALSE(c.sender.endpoint_primary);
  EXPECT_FALSE(c.sender.endpoint_fallback);
  EXPECT_EQ(c.sender.connect_timeout, Duration::from_secs(10));
  EXPECT_EQ(c.sender.request_timeout, Duration::from_secs(900));
  EXPECT_FALSE(c.sender.ca_path);
  EXPECT_FALSE(c.sender.cacert);
  EXPECT_FALSE(c.sender.crl);
  EXPECT_EQ(c.sender.min_tls_version, "1.2");
  EXPECT_EQ(c.sender.user_agent, "ferrowick/0.1.10");
  EXPECT_EQ(c.sender.idempotency_key_format, "{run_id}");

  EXPECT_EQ(c.cluster.cluster_uuid_source, ClusterUuidSource::None);
  EXPECT_FALSE(c.cluster.cluster_uuid_value);

  EXPECT_EQ(c.plugins.scripts_dir, "/usr/share/quorvane/qoz-scripts");
  EXPECT_EQ(c.plugins.python_bin, "/usr/bin/python3");
  EXPECT_TRUE(c.plugins.blacklist.empty());

  EXPECT_TRUE(c.metrics.enabled);
  EXPECT_EQ(c.metrics.listen_addr.to_string(), "0.0.0.0:9847");
  EXPECT_EQ(c.logging.level, LogLevel::Info);
  EXPECT_EQ(c.logging.format, LogFormat::Journal);
}

TEST(ConfigDefaults, AbsentEmptyTableInlineAndArrayAllGiveDefaults) {
  const Config defaults;
  EXPECT_EQ(parse_ok(""), defaults);
  EXPECT_EQ(parse_ok("# only a comment\n\n"), defaults);
  const char* sections[] = {"daemon", "scheduler", "builder", "outbox", "operator",
                            "sender", "cluster",   "plugins", "metrics", "logging"};
  for (const char* s : sections) {
    const std::string name(s);
    EXPECT_EQ(parse_ok("[" + name + "]\n"), defaults) << name;
    EXPECT_EQ(parse_ok(name + " = {}\n"), defaults) << name;
    EXPECT_EQ(parse_ok(name + " = []\n"), defaults) << name;
    EXPECT_EQ(parse_ok("\"" + name + "\" = {}\n"), defaults) << name;
  }
}

TEST(ConfigPositional, ElementsFollowKeyOrderAndTheRestDefault) {
  {
    Config want;
    want.scheduler.report_period = Duration::from_secs(86400);
    EXPECT_EQ(parse_ok("scheduler = [\"1d\"]\n"), want);
    // A ninth element is never read, whatever it holds.
    want.scheduler.report_period_startup.reset();
    want.scheduler.balancer_mode = BalancerMode::Off;
    want.scheduler.max_parallel_scripts = 2;
    want.scheduler.per_script_timeout = Duration::from_secs(60);
    want.scheduler.frequency_period = Duration::from_secs(1);
    want.scheduler.jitter_fraction = 0.5;
    want.scheduler.failed_plugins_defer_ticks = 0;
    EXPECT_EQ(parse_ok("scheduler = [\"1d\", \"off\", \"off\", 2, \"1m\", \"1s\", 0.5, 0, "
                       "{ not = \"read\" }]\n"),
              want);
  }
  {
    Config want;
    want.builder.schema_version = "2";
    EXPECT_EQ(parse_ok("builder = [\"2\"]\n"), want);
  }
  {
    Config want;
    want.daemon.interactive = true;
    EXPECT_EQ(parse_ok("daemon = [true]\n"), want);
    EXPECT_EQ(parse_ok("daemon = [true, 5]\n"), want);
  }
  {
    Config want;
    want.outbox.db_path = "/a.db";
    want.outbox.spool_dir = "/spool";
    want.outbox.max_attempts = 7;
    EXPECT_EQ(parse_ok("outbox = [\"/a.db\", \"/spool\", 7]\n"), want);
  }
  {
    Config want;
    want.operator_.socket_path = "/x.sock";
    EXPECT_EQ(parse_ok("operator = [\"/x.sock\", 1, [true], {a = 1}]\n"), want);
  }
  {
    Config want;
    want.sender.kind = SenderKind::Loopback;
    EXPECT_EQ(parse_ok("sender = [\"loopback\"]\n"), want);
    // Thirteen keys; the fourteenth element onwards is ignored.
    std::string doc =
        "sender = [\"disabled\", \"1s\", 3, \"https://a.example/\", \"https://b.example/\", \"2s\", "
        "\"3s\", \"/ca\", \"/ca.pem\", \"/crl\", \"1.3\", \"ua\", \"k-{run_id}\", 99, \"x\"]\n";
    const Config c = parse_ok(doc);
    EXPECT_EQ(c.sender.kind, SenderKind::Disabled);
    EXPECT_EQ(c.sender.max_attempts, 3u);
    EXPECT_EQ(c.sender.endpoint_fallback->href(), "https://b.example/");
    EXPECT_EQ(c.sender.crl, "/crl");
    EXPECT_EQ(c.sender.idempotency_key_format, "k-{run_id}");
  }
  {
    Config want;
    want.logging.level = LogLevel::Debug;
    want.logging.format = LogFormat::Json;
    EXPECT_EQ(parse_ok("logging = [\"debug\", \"json\", 42]\n"), want);
    want.logging.level = LogLevel::Trace;
    want.logging.format = LogFormat::Journal;
    EXPECT_EQ(parse_ok("logging = [\"trace\"]\n"), want);
  }
  {
    Config want;
    want.metrics.enabled = false;
    EXPECT_EQ(parse_ok("metrics = [false]\n"), want);
    EXPECT_EQ(parse_ok("metrics = [false, \"[::1]:1\", \"third\"]\n").metrics.listen_addr.to_string(),
              "[::1]:1");
  }
  {
    Config want;
    want.cluster.cluster_uuid_source = ClusterUuidSource::Static;
    want.cluster.cluster_uuid_value = uuid("00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(parse_ok("cluster = [\"static\", \"00112233445566778899aabbccddeeff\", 1]\n"), want);
  }
  {
    Config want;
    want.plugins.scripts_dir = "/s";
    want.plugins.python_bin = "/py";
    want.plugins.blacklist = {"b"};
    EXPECT_EQ(parse_ok("plugins = [\"/s\", \"/py\", [\"b\"], 5]\n"), want);
  }
}

TEST(ConfigValues, AcceptedForms) {
  EXPECT_EQ(parse_ok("[scheduler]\njitter_fraction = 1\n").scheduler.jitter_fraction, 1.0);
  EXPECT_EQ(parse_ok("[outbox]\nretry_jitter_fraction = 1\n").outbox.retry_jitter_fraction, 1.0);
  EXPECT_EQ(parse_ok("[scheduler]\nfailed_plugins_defer_ticks = 4294967295\n")
                .scheduler.failed_plugins_defer_ticks,
            4294967295u);
  EXPECT_EQ(parse_ok("[scheduler]\nmax_parallel_scripts = 9223372036854775807\n")
                .scheduler.max_parallel_scripts,
            9223372036854775807u);
  EXPECT_EQ(parse_ok("[outbox]\ndisk_quota_bytes = 0\nmax_attempts = 0\n").outbox.max_attempts, 0u);
  EXPECT_FALSE(parse_ok("[scheduler]\nreport_period_startup = \"off\"\n")
                   .scheduler.report_period_startup.has_value());
  EXPECT_EQ(parse_ok("[scheduler]\nreport_period_startup = \"0s\"\n").scheduler.report_period_startup,
            Duration{});
  EXPECT_EQ(parse_ok("[scheduler]\nreport_period = \"1h 30m\"\n").scheduler.report_period,
            Duration::from_secs(5400));
  EXPECT_EQ(parse_ok("[sender]\nidle_poll = \"0s\"\n").sender.idle_poll, Duration{});
  EXPECT_EQ(parse_ok("[sender]\nidle_poll = \"500ms\"\n").sender.idle_poll,
            Duration::from_millis(500));
  EXPECT_EQ(parse_ok("[outbox]\nspool_dir = \"rel/spool\"\n").outbox.spool_dir, "rel/spool");
  EXPECT_EQ(parse_ok("[builder]\npreliminary_dir = \" x \"\n").builder.preliminary_dir, " x ");
  EXPECT_EQ(parse_ok("scheduler.max_parallel_scripts = 8\n").scheduler.max_parallel_scripts, 8u);
  EXPECT_EQ(parse_ok("[daemon]\n\"interactive\" = true\n").daemon.interactive, true);

  const std::vector<std::string> list = {"a.py", "/abs/b.py", "a.py"};
  EXPECT_EQ(parse_ok("[plugins]\nblacklist = [\"a.py\", \"/abs/b.py\", \"a.py\"]\n").plugins.blacklist,
            list);

  // Enumerations as a string or as a one-entry table with an empty value.
  const std::pair<std::string, BalancerMode> modes[] = {
      {"\"default\"", BalancerMode::Default},
      {"\"last_day\"", BalancerMode::LastDay},
      {"\"off\"", BalancerMode::Off},
      {"{ last_day = {} }", BalancerMode::LastDay},
      {"{ off = [] }", BalancerMode::Off},
  };
  for (const auto& [v, m] : modes)
    EXPECT_EQ(parse_ok("[scheduler]\nbalancer_mode = " + v + "\n").scheduler.balancer_mode, m) << v;
  EXPECT_EQ(parse_ok("[scheduler.balancer_mode]\nlast_day = {}\n").scheduler.balancer_mode,
            BalancerMode::LastDay);
  EXPECT_EQ(parse_ok("[logging]\nformat = { json = {} }\n").logging.format, LogFormat::Json);
  EXPECT_EQ(parse_ok("[sender]\nkind = { disabled = [] }\n").sender.kind, SenderKind::Disabled);
  EXPECT_EQ(parse_ok("[cluster]\ncluster_uuid_source = { dispatcher_xml = {} }\n")
                .cluster.cluster_uuid_source,
            ClusterUuidSource::DispatcherXml);

  // Socket addresses.
  EXPECT_EQ(parse_ok("[metrics]\nlisten_addr = \"[::]:9847\"\n").metrics.listen_addr.to_string(),
            "[::]:9847");
  EXPECT_EQ(parse_ok("[metrics]\nlisten_addr = \"127.0.0.1:0\"\n").metrics.listen_addr.port(), 0);

  // URLs are stored as parsed (scheme lower-cased).
  const Config u = parse_ok("[sender]\nendpoint_primary = \"HTTP://localhost:8080/up\"\n");
  ASSERT_TRUE(u.sender.endpoint_primary);
  EXPECT_EQ(u.sender.endpoint_primary->href(), "http://localhost:8080/up");
  EXPECT_EQ(u.sender.endpoint_primary->scheme(), "http");

  // A fallback endpoint without a primary one reads and validates; it is simply never used.
  const Config f = parse_ok("[sender]\nendpoint_fallback = \"https://b.example/up\"\n");
  EXPECT_FALSE(f.sender.endpoint_primary);
  ASSERT_TRUE(f.sender.endpoint_fallback);
  EXPECT_EQ(f.sender.endpoint_fallback->href(), "https://b.example/up");
  EXPECT_TRUE(validate(f));
}

TEST(ConfigValues, UuidForms) {
  const Uuid want = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const char* forms[] = {
      "\"67e5504410b1426f9247bb680e5fe0c8\"",
      "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"",
      "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"",
      "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"",
      "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
      "[0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, "
      "0xc8]",
  };
  for (const char* f : forms)
    EXPECT_EQ(parse_ok(std::string("[cluster]\ncluster_uuid_value = ") + f + "\n")
                  .cluster.cluster_uuid_value,
              want)
        << f;
  EXPECT_EQ(parse_ok("[cluster]\ncluster_uuid_value = \"00000000000000000000000000000000\"\n")
                .cluster.cluster_uuid_value,
            Uuid{});
}

struct ErrCase {
  std::string doc;
  std::string message;
  std::vector<std::string> path;
};

const std::string kTop =
    "one of `daemon`, `scheduler`, `builder`, `outbox`, `operator`, `sender`, `cluster`, "
    "`plugins`, `metrics`, `logging`";

std::string uuid_reason(const char* s) { return "UUID parsing failed: " + Uuid::parse(s).error(); }

TEST(ConfigErrors, MessagesAndKeyPaths) {
  const std::string bad_url_reason = Url::parse("example.com/upload").error();
  const ErrCase cases[] = {
      // Top level and section shapes.
      {"Daemon = {}\n", "unknown field `Daemon`, expected " + kTop, {"Daemon"}},
      {"interactive = true\n[daemon]\n", "unknown field `interactive`, expected " + kTop,
       {"interactive"}},
      {"daemon = 5\n", "invalid type: integer `5`, expected struct DaemonConfig", {"daemon"}},
      {"daemon = \"x\"\n", "invalid type: string \"x\", expected struct DaemonConfig", {"daemon"}},
      {"metrics = true\n", "invalid type: boolean `true`, expected struct MetricsConfig",
       {"metrics"}},
      {"logging = 1.5\n", "invalid type: floating point `1.5`, expected struct LoggingConfig",
       {"logging"}},
      {"daemon = 1979-05-27T07:32:00Z\n",
       "invalid type: date-time `1979-05-27T07:32:00Z`, expected struct DaemonConfig", {"daemon"}},
      {"logging = 1979-05-27\n", "invalid type: date `1979-05-27`, expected struct LoggingConfig",
       {"logging"}},
      {"[[daemon]]\ninteractive = true\n", "invalid type: map, expected a boolean",
       {"daemon", "0"}},
      // Unknown keys list the section's keys in declaration order.
      {"[daemon]\nfoo = 1\n", "unknown field `foo`, expected `interactive`", {"daemon", "foo"}},
      {"[scheduler]\nperiod = \"1d\"\n",
       "unknown field `period`, expected one of `report_period`, `report_period_startup`, "
       "`balancer_mode`, `max_parallel_scripts`, `per_script_timeout`, `frequency_period`, "
       "`jitter_fraction`, `failed_plugins_defer_ticks`",
       {"scheduler", "period"}},
      {"[builder]\nx = 1\n",
       "unknown field `x`, expected one of `schema_version`, `preliminary_dir`, `final_dir`",
       {"builder", "x"}},
      {"[outbox]\ndb = \"/x\"\n",
       "unknown field `db`, expected one of `db_path`, `spool_dir`, `max_attempts`, `max_age`, "
       "`retry_base`, `retry_max_backoff`, `retry_jitter_fraction`, `lease_duration`, "
       "`lease_headroom`, `dead_letter_retention`, `disk_quota_bytes`, `vacuum_interval`, "
       "`ferrowick_runs_retention`",
       {"outbox", "db"}},
      {"[operator]\nsocket = \"/x\"\n", "unknown field `socket`, expected `socket_path`",
       {"operator", "socket"}},
      {"[sender]\nKind = \"http\"\n",
       "unknown field `Kind`, expected one of `kind`, `idle_poll`, `max_attempts`, "
       "`endpoint_primary`, `endpoint_fallback`, `connect_timeout`, `request_timeout`, `ca_path`, "
       "`cacert`, `crl`, `min_tls_version`, `user_agent`, `idempotency_key_format`",
       {"sender", "Kind"}},
      {"[cluster]\nsource = \"none\"\n",
       "unknown field `source`, expected `cluster_uuid_source` or `cluster_uuid_value`",
       {"cluster", "source"}},
      {"[plugins]\nscripts = \"/x\"\n",
       "unknown field `scripts`, expected one of `scripts_dir`, `python_bin`, `blacklist`",
       {"plugins", "scripts"}},
      {"[metrics]\nEnabled = true\n", "unknown field `Enabled`, expected `enabled` or `listen_addr`",
       {"metrics", "Enabled"}},
      {"[logging]\nlvl = \"info\"\n", "unknown field `lvl`, expected `level` or `format`",
       {"logging", "lvl"}},
      // Value readers.
      {"[daemon]\ninteractive = \"true\"\n", "invalid type: string \"true\", expected a boolean",
       {"daemon", "interactive"}},
      {"[scheduler]\nreport_period = 604800\n",
       "invalid type: integer `604800`, expected a duration", {"scheduler", "report_period"}},
      {"[scheduler]\nper_script_timeout = 1.5\n",
       "invalid type: floating point `1.5`, expected a duration",
       {"scheduler", "per_script_timeout"}},
      {"[scheduler]\nfrequency_period = \"5 parsecs\"\n",
       "invalid value: string \"5 parsecs\", expected a duration",
       {"scheduler", "frequency_period"}},
      {"[scheduler]\nreport_period_startup = 900\n",
       "invalid type: integer `900`, expected a string", {"scheduler", "report_period_startup"}},
      {"[scheduler]\nbalancer_mode = \"Default\"\n",
       "unknown variant `Default`, expected one of `default`, `last_day`, `off`",
       {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = { Off = {} }\n",
       "unknown variant `Off`, expected one of `default`, `last_day`, `off`",
       {"scheduler", "balancer_mode", "Off"}},
      {"[scheduler]\nbalancer_mode = { last_day = 1 }\n",
       "invalid type: integer `1`, expected unit variant BalancerMode::LastDay",
       {"scheduler", "balancer_mode", "last_day"}},
      {"[scheduler]\nbalancer_mode = {}\n", "wanted exactly 1 element, found 0 elements",
       {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = { off = {}, default = {} }\n",
       "wanted exactly 1 element, found 2 elements", {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = 1\n", "invalid type: integer `1`, expected enum BalancerMode",
       {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = true\n", "invalid type: boolean `true`, expected enum BalancerMode",
       {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = [\"off\"]\n", "invalid type: sequence, expected enum BalancerMode",
       {"scheduler", "balancer_mode"}},
      {"[scheduler]\nbalancer_mode = 1979-05-27T07:32:00\n",
       "invalid type: date-time `1979-05-27T07:32:00`, expected enum BalancerMode", {"scheduler", "balancer_mode"}},
      {"[scheduler]\nmax_parallel_scripts = -1\n", "invalid value: integer `-1`, expected usize",
       {"scheduler", "max_parallel_scripts"}},
      {"[scheduler]\nmax_parallel_scripts = 1.0\n",
       "invalid type: floating point `1.0`, expected usize", {"scheduler", "max_parallel_scripts"}},
      {"[scheduler]\nfailed_plugins_defer_ticks = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32",
       {"scheduler", "failed_plugins_defer_ticks"}},
      {"[scheduler]\njitter_fraction = \"0.1\"\n", "invalid type: string \"0.1\", expected f64",
       {"scheduler", "jitter_fraction"}},
      {"[builder]\nschema_version = 2\n", "invalid type: integer `2`, expected a string",
       {"builder", "schema_version"}},
      {"[builder]\nfinal_dir = [\"/x\"]\n", "invalid type: sequence, expected path string",
       {"builder", "final_dir"}},
      {"[outbox]\nmax_attempts = -1\n", "invalid value: integer `-1`, expected u32",
       {"outbox", "max_attempts"}},
      {"[outbox]\nmax_attempts = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
       {"outbox", "max_attempts"}},
      {"[outbox]\ndisk_quota_bytes = -1\n", "invalid value: integer `-1`, expected u64",
       {"outbox", "disk_quota_bytes"}},
      {"[outbox]\nretry_jitter_fraction = true\n", "invalid type: boolean `true`, expected f64",
       {"outbox", "retry_jitter_fraction"}},
      {"[outbox]\nvacuum_interval = 60\n", "invalid type: integer `60`, expected a duration",
       {"outbox", "vacuum_interval"}},
      {"[operator]\nsocket_path = {}\n", "invalid type: map, expected path string",
       {"operator", "socket_path"}},
      {"[sender]\nkind = \"HTTP\"\n",
       "unknown variant `HTTP`, expected one of `disabled`, `loopback`, `http`", {"sender", "kind"}},
      {"[sender]\nkind = \"Loopback\"\n",
       "unknown variant `Loopback`, expected one of `disabled`, `loopback`, `http`",
       {"sender", "kind"}},
      {"[sender]\nidle_poll = 5\n", "invalid type: integer `5`, expected a duration",
       {"sender", "idle_poll"}},
      {"[sender]\nmax_attempts = 4294967296\n", "invalid value: integer `4294967296`, expected u32",
       {"sender", "max_attempts"}},
      {"[sender]\nendpoint_primary = \"example.com/upload\"\n",
       "invalid value: string \"example.com/upload\", expected " + bad_url_reason,
       {"sender", "endpoint_primary"}},
      {"[sender]\nendpoint_fallback = 5\n",
       "invalid type: integer `5`, expected a string representing an URL",
       {"sender", "endpoint_fallback"}},
      {"[sender]\ncacert = false\n", "invalid type: boolean `false`, expected path string",
       {"sender", "cacert"}},
      {"[sender]\nmin_tls_version = 1.2\n", "invalid type: floating point `1.2`, expected a string",
       {"sender", "min_tls_version"}},
      {"[cluster]\ncluster_uuid_source = \"Static\"\n",
       "unknown variant `Static`, expected one of `dispatcher_xml`, `static`, `none`",
       {"cluster", "cluster_uuid_source"}},
      {"[cluster]\ncluster_uuid_value = \"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8\"\n",
       uuid_reason("URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"),
       {"cluster", "cluster_uuid_value"}},
      {"[cluster]\ncluster_uuid_value = \" 67e5504410b1426f9247bb680e5fe0c8\"\n",
       uuid_reason(" 67e5504410b1426f9247bb680e5fe0c8"), {"cluster", "cluster_uuid_value"}},
      {"[cluster]\ncluster_uuid_value = 5\n",
       "invalid type: integer `5`, expected a formatted UUID string",
       {"cluster", "cluster_uuid_value"}},
      {"[cluster]\ncluster_uuid_value = [1, 2, 3]\n",
       "invalid length 3, expected an array of length 16", {"cluster", "cluster_uuid_value"}},
      {"[cluster]\ncluster_uuid_value = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]\n",
       "invalid value: integer `256`, expected u8", {"cluster", "cluster_uuid_value", "15"}},
      {"[plugins]\nblacklist = \"x.py\"\n", "invalid type: string \"x.py\", expected a sequence",
       {"plugins", "blacklist"}},
      {"[plugins]\nblacklist = [\"a\", 5]\n", "invalid type: integer `5`, expected path string",
       {"plugins", "blacklist", "1"}},
      {"[plugins]\npython_bin = 3\n", "invalid type: integer `3`, expected path string",
       {"plugins", "python_bin"}},
      {"[metrics]\nenabled = \"false\"\n", "invalid type: string \"false\", expected a boolean",
       {"metrics", "enabled"}},
      {"[metrics]\nlisten_addr = 9847\n", "invalid type: integer `9847`, expected socket address",
       {"metrics", "listen_addr"}},
      {"[logging]\nlevel = \"INFO\"\n",
       "unknown variant `INFO`, expected one of `error`, `warn`, `info`, `debug`, `trace`",
       {"logging", "level"}},
      {"[logging]\nlevel = \"warning\"\n",
       "unknown variant `warning`, expected one of `error`, `warn`, `info`, `debug`, `trace`",
       {"logging", "level"}},
      {"[logging]\nformat = \"Text\"\n",
       "unknown variant `Text`, expected one of `journal`, `text`, `json`", {"logging", "format"}},
      {"logging = [\"info\", \"Text\"]\n",
       "unknown variant `Text`, expected one of `journal`, `text`, `json`", {"logging", "1"}},
      {"[logging]\nformat = { json = { x = 1 } }\n",
       "invalid type: map, expected unit variant LogFormat::Json", {"logging", "format", "json"}},
  };
  for (const auto& c : cases) {
    const TomlReadError e = parse_err(c.doc);
    EXPECT_EQ(e.message(), c.message) << c.doc;
    EXPECT_EQ(e.key_path(), c.path) << c.doc;
  }
}

TEST(ConfigErrors, DurationAndAddressReasonsComeFromTheirParsers) {
  for (const char* text : {"OFF", "", " off", "Off", "15 parsecs"}) {
    const TomlReadError e =
        parse_err(std::string("[scheduler]\nreport_period_startup = \"") + text + "\"\n");
    const auto reason = parse_duration(text);
    ASSERT_FALSE(reason.has_value()) << text;
    EXPECT_EQ(e.message(), "report_period_startup must be \"off\" or a duration: " + reason.error())
        << text;
    EXPECT_FALSE(reason.error().empty());
  }
  for (const char* text : {"localhost:9847", "0.0.0.0", "0.0.0.0:65536", ":9847", ""}) {
    const TomlReadError e =
        parse_err(std::string("[metrics]\nlisten_addr = \"") + text + "\"\n");
    const auto reason = SocketAddr::parse(text);
    ASSERT_FALSE(reason.has_value()) << text;
    EXPECT_EQ(e.message(), reason.error()) << text;
  }
}

TEST(ConfigErrors, PositionsAtValueForRefusedValuesAndAtKeyForUnknownKeys) {
  // Refused value: the value's position; the section's key leads the key path.
  TomlReadError e = parse_err("# header\n[scheduler]\nreport_period = 30\n");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_EQ(e.column(), 17u);
  EXPECT_EQ(e.span(), std::make_pair(size_t{37}, size_t{39}));
  // Unknown key: the key's position.
  e = parse_err("[scheduler]\n  bogus = 1\n");
  EXPECT_EQ(e.line(), 2u);
  EXPECT_EQ(e.column(), 3u);
  EXPECT_EQ(e.span(), std::make_pair(size_t{14}, size_t{19}));
  // A section of the wrong type: the value.
  e = parse_err("daemon = 5\n");
  EXPECT_EQ(e.line(), 1u);
  EXPECT_EQ(e.column(), 10u);
  // Columns count code points.
  e = parse_err("[builder]\nschema_version = \"é\"\nfinal_dir = 1\n");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_EQ(e.column(), 13u);
  e = parse_err("sender = { user_agent = \"ü\", kind = \"x\" }\n");
  EXPECT_EQ(e.column(), 37u);
  EXPECT_EQ(e.span(), std::make_pair(size_t{37}, size_t{40}));
}

TEST(ConfigErrors, FirstErrorInDocumentOrderWins) {
  // An unknown key before a refused value, and the other way round.
  EXPECT_EQ(parse_err("[scheduler]\nbogus = 1\nreport_period = 5\n").key_path(),
            (std::vector<std::string>{"scheduler", "bogus"}));
  EXPECT_EQ(parse_err("[scheduler]\nreport_period = 5\nbogus = 1\n").key_path(),
            (std::vector<std::string>{"scheduler", "report_period"}));
  // Keys appear out of alphabetical order; the text's order decides.
  EXPECT_EQ(parse_err("[scheduler]\nper_script_timeout = 1\nbalancer_mode = 2\n").key_path(),
            (std::vector<std::string>{"scheduler", "per_script_timeout"}));
  // Sections appear out of declaration order.
  EXPECT_EQ(parse_err("[logging]\nlevel = \"x\"\n[daemon]\ninteractive = 1\n").key_path(),
            (std::vector<std::string>{"logging", "level"}));
  EXPECT_EQ(parse_err("zeta = 1\n[daemon]\ninteractive = 1\n").key_path(),
            (std::vector<std::string>{"zeta"}));
  EXPECT_EQ(parse_err("[daemon]\ninteractive = 1\n[zeta]\n").key_path(),
            (std::vector<std::string>{"daemon", "interactive"}));
  // Dotted keys at the root keep their place.
  EXPECT_EQ(parse_err("metrics.enabled = 1\nbuilder.final_dir = 2\n").key_path(),
            (std::vector<std::string>{"metrics", "enabled"}));
}

TEST(ConfigErrors, SyntaxErrorsComeFromTheTomlParser) {
  const char* docs[] = {
      "[daemon]\n[daemon]\n",
      "[daemon]\ninteractive = true\ninteractive = false\n",
      "daemon.interactive = true\n[daemon]\n",
      "[scheduler]\nmax_parallel_scripts = 9223372036854775808\n",
      "x = \"unterminated\n",
      "[daemon]\ninteractive = tru\n",
  };
  for (const char* d : docs) {
    const TomlReadError e = parse_err(d);
    EXPECT_FALSE(e.message().empty()) << d;
    EXPECT_TRUE(e.key_path().empty()) << d;
    EXPECT_GE(e.line(), 1u) << d;
  }
  EXPECT_EQ(parse_err("[daemon]\n[daemon]\n").line(), 2u);
  // Nothing is read before the whole text has parsed: a bad value earlier is not reported.
  const TomlReadError e = parse_err("[daemon]\ninteractive = 5\n[daemon]\n");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_TRUE(e.key_path().empty());
}

TEST(ConfigReport, QuotesTheLineWithAMarkerUnderTheOffendingText) {
  EXPECT_EQ(parse_err("[logging]\nlevel = \"INFO\"\n").report(),
            "TOML parse error at line 2, column 9\n"
            "  |\n"
            "2 | level = \"INFO\"\n"
            "  |         ^^^^^^\n"
            "unknown variant `INFO`, expected one of `error`, `warn`, `info`, `debug`, `trace`");
  // Unknown key: marker under the key; multi-digit line numbers widen the gutter.
  std::string doc(9, '\n');
  doc += "[metrics]\n\tlisten = 1\n";
  EXPECT_EQ(parse_err(doc).report(),
            "TOML parse error at line 11, column 2\n"
            "   |\n"
            "11 | \tlisten = 1\n"
            "   | \t^^^^^^\n"
            "unknown field `listen`, expected `enabled` or `listen_addr`");
  // Code points before the marker count once each.
  EXPECT_EQ(parse_err("sender = { user_agent = \"ü\", kind = \"x\" }\n").report(),
            "TOML parse error at line 1, column 37\n"
            "  |\n"
            "1 | sender = { user_agent = \"ü\", kind = \"x\" }\n"
            "  |                                     ^^^\n"
            "unknown variant `x`, expected one of `disabled`, `loopback`, `http`");
  // A value spanning lines is marked to the end of its first line.
  EXPECT_EQ(parse_err("[plugins]\nblacklist = [\"a\"]\npython_bin = [\n  1,\n]\n").report(),
            "TOML parse error at line 3, column 14\n"
            "  |\n"
            "3 | python_bin = [\n"
            "  |              ^\n"
            "invalid type: sequence, expected path string");
  // A syntax error has a point position: one marker.
  const std::string syntax = parse_err("[daemon]\n[daemon]\n").report();
  EXPECT_EQ(syntax.rfind("TOML parse error at line 2, column 1\n  |\n2 | [daemon]\n  | ^\n", 0), 0u)
      << syntax;
}

TEST(ConfigReport, UrlCredentialsAreMaskedInMessageAndQuotedLine) {
  const std::string doc =
      "[sender]\nendpoint_primary = \"https://alice:s3cret@exa mple.com/u\"\n";
  const TomlReadError e = parse_err(doc);
  EXPECT_EQ(e.key_path(), (std::vector<std::string>{"sender", "endpoint_primary"}));
  const std::string report = e.report();
  EXPECT_EQ(report.find("s3cret"), std::string::npos) << report;
  EXPECT_NE(e.message().find("\"https://alice:***@exa mple.com/u\""), std::string::npos)
      << e.message();
  EXPECT_NE(report.find("2 | endpoint_primary = \"https://alice:***@exa mple.com/u\"\n"
                        "  |                    " + std::string(34, '^') + "\n"),
            std::string::npos)
      << report;
  // Another error on a line that holds a credential URL is masked as well.
  const TomlReadError other =
      parse_err("sender = { endpoint_primary = \"https://u:pw@h.example/\", kind = \"x\" }\n");
  EXPECT_EQ(other.report().find("pw@"), std::string::npos) << other.report();
  EXPECT_NE(other.report().find("https://u:***@h.example/"), std::string::npos);
}

}  // namespace
}  // namespace fw::config
