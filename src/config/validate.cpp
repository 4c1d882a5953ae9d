// Whole-configuration checks and the daemon's tick interval.
#include <cmath>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "config/load.hpp"

namespace fw::config {

namespace {

// Used when QOZ_TICK_INTERVAL_SECS is unset, empty or does not parse.
constexpr uint64_t kDefaultTickSecs = 3600;

// validate returns the first such error, naming the config field and the reason.
ConfigError invalid(std::string field, std::string reason) {
  return ConfigError::Validation{std::move(field), std::move(reason)};
}

bool in_unit_range(double v) { return v >= 0.0 && v <= 1.0; }  // false for NaN

// Splits on '/' and compares each whole component, so "a/.." and ".." match but "a/..b" does not.
bool has_dotdot_component(std::string_view p) {
  size_t i = 0;
  // Looping up to i == size also checks the component after the last '/', which is empty when the
  // path ends in '/'.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Absent is allowed; present and empty is not.
bool empty_if_set(const std::optional<std::string>& path) { return path && path->empty(); }

bool endpoint_ok(const std::optional<Url>& u) {
  // An absent endpoint passes; a present one must be https or http to a loopback host.
  return !u || u->scheme() == "https" || is_loopback_http(*u);
}

}  // namespace

uint64_t tick_interval_secs() {
  const auto raw = text::getenv_utf8("QOZ_TICK_INTERVAL_SECS");
  if (!raw || raw->empty()) return kDefaultTickSecs;
  const auto v = text::parse_u64(*raw, text::LeadingPlus::Allowed);
  if (!v) return kDefaultTickSecs;
  // Values 0 and 1 are raised to 2; a leading plus is accepted, so "+5" gives 5.
  return *v < 2 ? 2 : *v;
}

bool is_loopback_http(const Url& url) {
  if (url.scheme() != "http") return false;
  switch (url.host_kind()) {
    case Url::HostKind::Domain:
      return url.host() == "localhost";
    case Url::HostKind::Ipv4:
      return (url.ipv4() >> 24) == 127;
    case Url::HostKind::Ipv6: {
      // Loopback here means seven zero elements followed by a final 1.
      const auto& a = url.ipv6();
      for (size_t i = 0; i < 7; ++i)
        if (a[i] != 0) return false;
      return a[7] == 1;
    }
    default:
      return false;
  }
}

// Checks run in a fixed order and stop at the first failure, so one call reports at most one
// field.
Result<void, ConfigError> validate(const Config& cfg) {
  const auto& s = cfg.scheduler;
  if (s.max_parallel_scripts == 0) return invalid("scheduler.max_parallel_scripts", "must be >= 1");
  if (!in_unit_range(s.jitter_fraction))
    return invalid("scheduler.jitter_fraction", "must be in [0.0, 1.0]");
  if (s.report_period.is_zero()) return invalid("scheduler.report_period", "must be > 0");
  // The tick is read from the environment at call time, so the same config can pass or fail: with
  // the default 3600, a report_period of 1800s is refused.
  if (const uint64_t tick = tick_interval_secs(); s.report_period.secs < tick)
    return invalid("scheduler.report_period",
                   "must be >= " + std::to_string(tick) + "s (one daemon tick interval)");

  const auto& b = cfg.builder;
  if (b.schema_version.empty()) return invalid("builder.schema_version", "must not be empty");
  if (b.preliminary_dir.empty()) return invalid("builder.preliminary_dir", "must not be empty");
  // Only the first byte is checked, so "spool" is refused and "/spool" passes.
  if (b.preliminary_dir[0] != '/')
    return invalid("builder.preliminary_dir", "must be an absolute path");
  if (b.final_dir.empty()) return invalid("builder.final_dir", "must not be empty");
  if (b.final_dir[0] != '/') return invalid("builder.final_dir", "must be an absolute path");

  const auto& o = cfg.outbox;
  if (o.spool_dir.empty()) return invalid("outbox.spool_dir", "must not be empty");
  if (o.max_attempts == 0) return invalid("outbox.max_attempts", "must be >= 1");
  if (!in_unit_range(o.retry_jitter_fraction))
    return invalid("outbox.retry_jitter_fraction", "must be in [0.0, 1.0]");
  // Equal values are refused too.
  if (o.lease_headroom >= o.lease_duration)
    return invalid("outbox.lease_headroom", "must be strictly less than lease_duration");
  if (o.retry_base > o.retry_max_backoff)
    return invalid("outbox.retry_base", "must be <= retry_max_backoff");
  if (o.disk_quota_bytes == 0) return invalid("outbox.disk_quota_bytes", "must be > 0");

  if (cfg.operator_.socket_path.empty())
    return invalid("operator.socket_path", "must not be empty");

  const auto& snd = cfg.sender;
  if (snd.max_attempts == 0) return invalid("sender.max_attempts", "must be >= 1");
  if (!endpoint_ok(snd.endpoint_primary))
    return invalid("sender.endpoint_primary",
                   "scheme must be https (refuse plain HTTP per main design §1)");
  if (!endpoint_ok(snd.endpoint_fallback))
    return invalid("sender.endpoint_fallback", "scheme must be https");
  if (empty_if_set(snd.ca_path)) return invalid("sender.ca_path", "must not be empty");
  if (empty_if_set(snd.cacert)) return invalid("sender.cacert", "must not be empty");
  if (empty_if_set(snd.crl)) return invalid("sender.crl", "must not be empty");
  // The comparison is exact, so "1.2 " or "TLSv1.2" is refused; debug_quote shows the value that
  // was given.
  if (snd.min_tls_version != "1.2" && snd.min_tls_version != "1.3")
    return invalid("sender.min_tls_version",
                   "must be \"1.2\" or \"1.3\", got " + text::debug_quote(snd.min_tls_version));

  // A static source requires a value; other sources do not check it.
  if (cfg.cluster.cluster_uuid_source == ClusterUuidSource::Static &&
      !cfg.cluster.cluster_uuid_value)
    return invalid("cluster.cluster_uuid_value",
                   "must be set when cluster_uuid_source = \"static\"");

  const auto& p = cfg.plugins;
  if (p.scripts_dir.empty()) return invalid("plugins.scripts_dir", "must not be empty");
  if (p.python_bin.empty()) return invalid("plugins.python_bin", "must not be empty");
  const auto& bl = p.blacklist;
  // The index goes into the field name, for example "plugins.blacklist[2]".
  for (size_t i = 0; i < bl.size(); ++i)
    if (has_dotdot_component(bl[i]))
      return invalid("plugins.blacklist[" + std::to_string(i) + "]",
                     "must not contain `..`: " + bl[i]);

  // The key ends up in an HTTP header.
  if (text::has_control_char(snd.idempotency_key_format))
    return invalid("sender.idempotency_key_format", "must not contain control characters");
  return {};
}

}  // namespace fw::config
