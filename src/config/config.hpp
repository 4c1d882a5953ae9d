// The configuration record: ten sections, every key with a built-in default. Built once at
// start and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/socket_addr.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "common/version.hpp"

namespace fw::config {

// The three modes have debug names from debug_name in config.cpp.
enum class BalancerMode { Default, LastDay, Off };
enum class ClusterUuidSource { DispatcherXml, Static, None };
enum class SenderKind { Disabled, Loopback, Http };
// Enumerators run from least to most verbose, so their underlying values rise from Error (0) to
// Trace (4).
enum class LogLevel { Error, Warn, Info, Debug, Trace };
enum class LogFormat { Journal, Text, Json };

// Defaults that other modules take as well: the command line's socket, the store's database
// location, and the plugin runner's interpreter and time limit.
inline constexpr const char* kDefaultSocketPath = "/run/ferrowick/control.sock";
// The outbox section's db_path takes this value, so its default matches the store's.
inline constexpr const char* kDefaultDbPath = "/var/lib/ferrowick/state.db";
inline constexpr const char* kDefaultPythonBin = "/usr/bin/python3";
// 1800 seconds, thirty minutes; the scheduler's per_script_timeout uses the same constant.
inline constexpr uint64_t kDefaultPerScriptTimeoutSecs = 1800;

// The debug names (`Default`, `LastDay`, `Off`).
const char* debug_name(BalancerMode m);

struct DaemonConfig {
  bool interactive = false;

  bool operator==(const DaemonConfig&) const = default;
};

struct SchedulerConfig {
  // 604800 seconds, seven days.
  Duration report_period = Duration::from_secs(604800);
  // 900 seconds, fifteen minutes.
  std::optional<Duration> report_period_startup = Duration::from_secs(900);  // unset: "off"
  BalancerMode balancer_mode = BalancerMode::Default;
  uint64_t max_parallel_scripts = 4;
  Duration per_script_timeout = Duration::from_secs(kDefaultPerScriptTimeoutSecs);
  // 300 seconds, five minutes.
  Duration frequency_period = Duration::from_secs(300);
  double jitter_fraction = 0.1;
  uint32_t failed_plugins_defer_ticks = 3;

  bool operator==(const SchedulerConfig&) const = default;
};

struct BuilderConfig {
  std::string schema_version = "1";
  std::string preliminary_dir = "/var/lib/ferrowick/work/preliminary";
  std::string final_dir = "/var/lib/ferrowick/work/final";

  bool operator==(const BuilderConfig&) const = default;
};

struct OutboxConfig {
  // Starts from the shared database location rather than a copy of the text.
  std::string db_path = kDefaultDbPath;
  std::string spool_dir = "/var/lib/ferrowick/spool/";
  uint32_t max_attempts = 50;
  // 1209600 seconds, fourteen days.
  Duration max_age = Duration::from_secs(1209600);
  Duration retry_base = Duration::from_secs(30);
  // 21600 seconds, six hours; retry_base is 30 seconds.
  Duration retry_max_backoff = Duration::from_secs(21600);
  double retry_jitter_fraction = 0.1;
  Duration lease_duration = Duration::from_secs(1800);
  Duration lease_headroom = Duration::from_secs(30);
  // 7776000 seconds, ninety days; ferrowick_runs_retention below uses the same span.
  Duration dead_letter_retention = Duration::from_secs(7776000);
  // 5 × 2^30 bytes, 5 GiB.
  uint64_t disk_quota_bytes = 5368709120ULL;
  Duration vacuum_interval = Duration::from_secs(60);
  Duration ferrowick_runs_retention = Duration::from_secs(7776000);

  bool operator==(const OutboxConfig&) const = default;
};

struct OperatorConfig {
  // Starts from kDefaultSocketPath, the socket the command line also defaults to.
  std::string socket_path = kDefaultSocketPath;

  bool operator==(const OperatorConfig&) const = default;
};

struct SenderConfig {
  SenderKind kind = SenderKind::Http;
  Duration idle_poll = Duration::from_secs(5);
  uint32_t max_attempts = 50;
  // Both endpoints start unset; a Url compares by its serialisation, so two endpoints spelled
  // alike are equal.
  std::optional<Url> endpoint_primary;
  std::optional<Url> endpoint_fallback;
  Duration connect_timeout = Duration::from_secs(10);
  Duration request_timeout = Duration::from_secs(900);
  std::optional<std::string> ca_path;
  std::optional<std::string> cacert;
  std::optional<std::string> crl;
  std::string min_tls_version = "1.2";
  // Fixed at compile time as "ferrowick/" followed by FW_VERSION; version.hpp refuses to build
  // without that macro.
  std::string user_agent = std::string(kDefaultUserAgent);
  std::string idempotency_key_format = "{run_id}";

  bool operator==(const SenderConfig&) const = default;
};

struct ClusterConfig {
  // The default source is None, and cluster_uuid_value starts unset.
  ClusterUuidSource cluster_uuid_source = ClusterUuidSource::None;
  std::optional<Uuid> cluster_uuid_value;

  bool operator==(const ClusterConfig&) const = default;
};

struct PluginsConfig {
  std::string scripts_dir = "/usr/share/quorvane/qoz-scripts";
  std::string python_bin = kDefaultPythonBin;
  // Starts empty.
  std::vector<std::string> blacklist;

  bool operator==(const PluginsConfig&) const = default;
};

struct MetricsConfig {
  bool enabled = true;
  // Each default-constructed MetricsConfig calls default_listen_addr, which parses the address
  // text again and aborts the process if that fails.
  SocketAddr listen_addr = default_listen_addr();
  // "0.0.0.0:9847"; a failure to convert it is a broken invariant and aborts.
  static SocketAddr default_listen_addr();

  bool operator==(const MetricsConfig&) const = default;
};

struct LoggingConfig {
  LogLevel level = LogLevel::Info;
  LogFormat format = LogFormat::Journal;

  bool operator==(const LoggingConfig&) const = default;
};

// Each section default-constructs from its own member defaults.
struct Config {
  DaemonConfig daemon;
  SchedulerConfig scheduler;
  BuilderConfig builder;
  OutboxConfig outbox;
  // The trailing underscore keeps the member name from clashing with the C++ keyword.
  OperatorConfig operator_;  // section key "operator"
  SenderConfig sender;
  ClusterConfig cluster;
  PluginsConfig plugins;
  MetricsConfig metrics;
  LoggingConfig logging;

  // Defaulted equality compares the ten sections in declaration order, each member by member.
  bool operator==(const Config&) const = default;
};

}  // namespace fw::config
