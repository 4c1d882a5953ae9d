// Reading a TOML text into the configuration record. toml++ does the syntax (duplicate keys
// and tables included) and gives positions; the typed reading, the document order, the
// positional form, the defaults and every message are ours.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "common/duration.hpp"
#include "common/msgform.hpp"
#include "common/socket_addr.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "config/load.hpp"
#include "config/redact.hpp"
#include "config/toml_check.hpp"

namespace fw::config {

namespace {

namespace mf = fw::msgform;

// A reading error on its way up: the key path grows innermost first while unwinding.
struct ReadErr {
  std::string message;
  std::vector<std::string> path;
  // The region of the offending node or key in the text toml++ read; parse_config_text maps it
  // back to the text as written.
  toml::source_region where;
};
using Err = std::optional<ReadErr>;

// Starts an error with an empty key path at the node's region; callers push keys or indexes onto
// path as it returns.
ReadErr err_at(const toml::node& n, std::string msg) { return {std::move(msg), {}, n.source()}; }

// Renders the value found in the text for type and value messages; dates and times use toml++'s
// stream form, and a node of no type gives "unknown".
std::string found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return mf::found_str(n.as_string()->get());
    case toml::node_type::integer: return mf::found_int(n.as_integer()->get());
    case toml::node_type::floating_point: return mf::found_float(n.as_floating_point()->get());
    case toml::node_type::boolean: return mf::found_bool(n.as_boolean()->get());
    case toml::node_type::array: return std::string(mf::kFoundSeq);
    case toml::node_type::table: return std::string(mf::kFoundMap);
    case toml::node_type::date: {
      std::ostringstream os;
      os << "date `" << n.as_date()->get() << "`";
      return os.str();
    }
    case toml::node_type::time: {
      std::ostringstream os;
      os << "time `" << n.as_time()->get() << "`";
      return os.str();
    }
    case toml::node_type::date_time: {
      std::ostringstream os;
      os << "date-time `" << n.as_date_time()->get() << "`";
      return os.str();
    }
    case toml::node_type::none: break;
  }
  return "unknown";
}

using Entries = std::vector<std::pair<const toml::key*, const toml::node*>>;

// The table's entries in the order they appear in the text (toml++ iterates sorted by key).
Entries document_order(const toml::table& t) {
  Entries es;
  es.reserve(t.size());
  for (auto&& [k, v] : t) es.emplace_back(&k, &v);
  std::sort(es.begin(), es.end(), [](const auto& a, const auto& b) {
    const auto x = a.first->source().begin, y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return es;
}

template <size_t N>
std::optional<size_t> index_of(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// ---- value readers --------------------------------------------------------------------------

Err read_bool(const toml::node& n, bool& out) {
  // Only a TOML boolean is accepted; a string "true" or an integer 1 gives an invalid-type error.
  if (const auto* b = n.as_boolean()) {
    out = b->get();
    return {};
  }
  return err_at(n, mf::invalid_type(found(n), mf::kExpectBool));
}

// Shared by string and path fields, which differ only in the expectation named in the message.
Err read_text(const toml::node& n, std::string& out, std::string_view expect) {
  if (const auto* s = n.as_string()) {
    out = s->get();
    return {};
  }
  return err_at(n, mf::invalid_type(found(n), expect));
}
Err read_string(const toml::node& n, std::string& out) { return read_text(n, out, mf::kExpectString); }
Err read_path(const toml::node& n, std::string& out) { return read_text(n, out, mf::kExpectPath); }
Err read_opt_path(const toml::node& n, std::optional<std::string>& out) {
  // Reads into a local so a failure leaves out as it was; on success out is set, even for an empty
  // string.
  std::string s;
  if (auto e = read_path(n, s)) return e;
  out = std::move(s);
  return {};
}

template <class U>
Err read_uint(const toml::node& n, U& out, std::string_view width) {
  // toml++ integers are signed 64-bit; a negative value or one above U's maximum is refused as an
  // invalid value, not a wrong type. For example, 256 for a u8 UUID byte or 4294967296 for a u32
  // fails, while 255 and 4294967295 pass.
  if (const auto* i = n.as_integer()) {
    const int64_t v = i->get();
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max())
      return err_at(n, mf::invalid_value(mf::found_int(v), width));
    out = static_cast<U>(v);
    return {};
  }
  return err_at(n, mf::invalid_type(found(n), width));
}
Err read_u32(const toml::node& n, uint32_t& out) { return read_uint(n, out, mf::kExpectU32); }
Err read_u64(const toml::node& n, uint64_t& out) { return read_uint(n, out, mf::kExpectU64); }
Err read_usize(const toml::node& n, uint64_t& out) { return read_uint(n, out, mf::kExpectUsize); }

// An integer is accepted too and converted, so jitter_fraction = 1 reads as 1.0.
Err read_f64(const toml::node& n, double& out) {
  if (const auto* f = n.as_floating_point()) {
    out = f->get();
    return {};
  }
  if (const auto* i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return {};
  }
  return err_at(n, mf::invalid_type(found(n), mf::kExpectF64));
}

// Two distinct errors: a non-string is a wrong type, and a string that parse_duration refuses is
// an invalid value quoting the text.
Err read_duration(const toml::node& n, Duration& out) {
  const auto* s = n.as_string();
  if (s == nullptr) return err_at(n, mf::invalid_type(found(n), mf::kExpectDuration));
  auto d = parse_duration(s->get());
  if (!d) return err_at(n, mf::invalid_value(mf::found_str(s->get()), mf::kExpectDuration));
  out = *d;
  return {};
}

// "off" or a duration; unset means off.
Err read_off_or_duration(const toml::node& n, std::optional<Duration>& out) {
  const auto* s = n.as_string();
  if (s == nullptr) return err_at(n, mf::invalid_type(found(n), mf::kExpectString));
  // Only the exact lowercase "off" clears the optional; any other string must parse as a duration,
  // and the message names report_period_startup, the one field read this way.
  if (s->get() == "off") {
    out.reset();
    return {};
  }
  auto d = parse_duration(s->get());
  if (!d)
    return err_at(n, "report_period_startup must be \"off\" or a duration: " + d.error());
  out = *d;
  return {};
}

// An absolute URL. A refused text is shown as written, with any password masked.
Err read_url(const toml::node& n, std::optional<Url>& out) {
  const auto* s = n.as_string();
  if (s == nullptr) return err_at(n, mf::invalid_type(found(n), mf::kExpectUrl));
  // The parser's own error text stands in as the expected value in the invalid-value message.
  auto u = Url::parse(s->get());
  if (!u)
    return err_at(n, mf::invalid_value(mf::found_str(detail::redact_url_credentials(s->get())),
                                       u.error()));
  out = std::move(*u);
  return {};
}

// One of the four UUID text forms, or an array of the 16 bytes.
Err read_uuid(const toml::node& n, std::optional<Uuid>& out) {
  // A string goes to Uuid::parse, whose message is prefixed. An array must have exactly 16
  // elements, each an integer from 0 to 255, and a bad element's index is pushed onto the key
  // path.
  if (const auto* s = n.as_string()) {
    auto u = Uuid::parse(s->get());
    if (!u) return err_at(n, "UUID parsing failed: " + u.error());
    out = *u;
    return {};
  }
  if (const auto* a = n.as_array()) {
    Uuid::Bytes bytes{};
    if (a->size() != bytes.size())
      return err_at(n, mf::invalid_length(a->size(), "an array of length 16"));
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint8_t b = 0;
      if (auto e = read_uint(*a->get(i), b, mf::kExpectU8)) {
        e->path.push_back(std::to_string(i));
        return e;
      }
      bytes[i] = b;
    }
    out = Uuid(bytes);
    return {};
  }
  return err_at(n, mf::invalid_type(found(n), mf::kExpectUuid));
}

Err read_socket_addr(const toml::node& n, SocketAddr& out) {
  const auto* s = n.as_string();
  if (s == nullptr) return err_at(n, mf::invalid_type(found(n), mf::kExpectSocketAddr));
  // SocketAddr::parse's message is used as the whole error text, with no found/expected wording.
  auto a = SocketAddr::parse(s->get());
  if (!a) return err_at(n, a.error());
  out = *a;
  return {};
}

// Each element must be a path string; a bad element reports its index in the key path, and out is
// replaced only when every element reads.
Err read_path_list(const toml::node& n, std::vector<std::string>& out) {
  const auto* a = n.as_array();
  if (a == nullptr) return err_at(n, mf::invalid_type(found(n), mf::kExpectSequence));
  std::vector<std::string> v;
  v.reserve(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    std::string s;
    if (auto e = read_path(*a->get(i), s)) {
      e->path.push_back(std::to_string(i));
      return e;
    }
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return {};
}

template <class E, size_t N>
struct EnumSpec {
  // names, debug and values are parallel: index i of names selects values[i], and debug[i] names
  // it in unit-variant messages.
  std::string_view type_name;
  std::array<std::string_view, N> names;   // the TOML forms
  std::array<std::string_view, N> debug;   // variant names
  std::array<E, N> values;
};

// A value name as a string, or a table of exactly one entry whose key is the value name and
// whose value is empty.
template <class E, size_t N>
Err read_enum(const toml::node& n, const EnumSpec<E, N>& spec, E& out) {
  // String form: the name must match one of names exactly, otherwise the message lists every
  // accepted name.
  if (const auto* s = n.as_string()) {
    const auto i = index_of(spec.names, s->get());
    if (!i) return err_at(n, mf::unknown_variant(s->get(), spec.names));
    out = spec.values[*i];
    return {};
  }
  if (const auto* t = n.as_table()) {
    // Table form, such as balancer_mode = { off = {} }: any entry count other than one is refused
    // before the key is looked at.
    if (t->size() != 1)
      return err_at(n, "wanted exactly 1 element, found " + std::to_string(t->size()) +
                           " elements");
    const auto it = t->begin();  // its entry lives inside the iterator
    const auto& [k, v] = *it;
    const auto i = index_of(spec.names, k.str());
    if (!i) {
      // An unknown key points at the key itself and puts it on the path.
      ReadErr e{mf::unknown_variant(k.str(), spec.names), {std::string(k.str())}, k.source()};
      return e;
    }
    // The value may be an empty table or an empty array; anything else, such as { off = 1 }, is a
    // wrong type for the unit variant, with the key added to the path.
    const bool empty = (v.is_table() && v.as_table()->empty()) ||
                       (v.is_array() && v.as_array()->empty());
    if (!empty) {
      auto e = err_at(v, mf::invalid_type(found(v), mf::expect_unit_variant(spec.type_name,
                                                                             spec.debug[*i])));
      e.path.push_back(std::string(k.str()));
      return e;
    }
    out = spec.values[*i];
    return {};
  }
  // Neither a string nor a table, for example an integer, is a wrong type for enum {type_name}.
  return err_at(n, mf::invalid_type(found(n), "enum " + std::string(spec.type_name)));
}

// The order of names fixes the order in which accepted names are listed in unknown-variant
// messages.
const EnumSpec<BalancerMode, 3> kBalancerMode{
    "BalancerMode",
    {"default", "last_day", "off"},
    {"Default", "LastDay", "Off"},
    {BalancerMode::Default, BalancerMode::LastDay, BalancerMode::Off}};
const EnumSpec<ClusterUuidSource, 3> kClusterUuidSource{
    "ClusterUuidSource",
    {"dispatcher_xml", "static", "none"},
    {"DispatcherXml", "Static", "None"},
    {ClusterUuidSource::DispatcherXml, ClusterUuidSource::Static, ClusterUuidSource::None}};
const EnumSpec<SenderKind, 3> kSenderKind{
    "SenderKind",
    {"disabled", "loopback", "http"},
    {"Disabled", "Loopback", "Http"},
    {SenderKind::Disabled, SenderKind::Loopback, SenderKind::Http}};
const EnumSpec<LogLevel, 5> kLogLevel{
    "LogLevel",
    {"error", "warn", "info", "debug", "trace"},
    {"Error", "Warn", "Info", "Debug", "Trace"},
    {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}};
const EnumSpec<LogFormat, 3> kLogFormat{
    "LogFormat",
    {"journal", "text", "json"},
    {"Journal", "Text", "Json"},
    {LogFormat::Journal, LogFormat::Text, LogFormat::Json}};

// ---- sections -------------------------------------------------------------------------------

template <class Rec>
using FieldReader = Err (*)(const toml::node&, Rec&);

template <class Rec, size_t N>
struct SectionSpec {
  std::string_view struct_name;
  std::array<std::string_view, N> keys;  // declaration order
  std::array<FieldReader<Rec>, N> readers;
};

// A table read by key, or an array read by position; keys not given keep their defaults.
template <class Rec, size_t N>
Err read_section(const toml::node& v, const SectionSpec<Rec, N>& spec, Rec& out) {
  // Fields are read into a fresh default record that is moved into out only when all of them
  // succeed, so keys not given keep their defaults and a failure leaves out unchanged.
  Rec rec{};
  if (const auto* t = v.as_table()) {
    std::array<bool, N> seen{};
    // Entries are visited in document order, so of two bad keys the one earlier in the text is
    // reported.
    for (const auto& [k, node] : document_order(*t)) {
      const auto i = index_of(spec.keys, k->str());
      // An unknown key lists the accepted keys; a key whose index was already seen is a duplicate.
      // Both errors point at the key and carry it on the path.
      if (!i || seen[*i]) {
        return ReadErr{i ? mf::duplicate_field(k->str()) : mf::unknown_field(k->str(), spec.keys),
                       {std::string(k->str())},
                       k->source()};
      }
      seen[*i] = true;
      // A reader's error gets this key pushed onto its path; the path is reversed once at the top,
      // in parse_config_text.
      if (auto e = spec.readers[*i](*node, rec)) {
        e->path.push_back(std::string(k->str()));
        return e;
      }
    }
  } else if (const auto* a = v.as_array()) {
    // Elements beyond the last key are not read.
    for (size_t i = 0; i < std::min(a->size(), N); ++i) {
      // Positional form: element i goes to the i-th key's reader, and its index stands for the key
      // in the path; fewer elements leave the rest at their defaults.
      if (auto e = spec.readers[i](*a->get(i), rec)) {
        e->path.push_back(std::to_string(i));
        return e;
      }
    }
  } else {
    return err_at(v, mf::invalid_type(found(v), spec.struct_name));
  }
  out = std::move(rec);
  return {};
}

// The unary + turns each captureless lambda into a plain function pointer, the FieldReader type
// that the readers arrays hold.
#define FW_FIELD(Rec, reader, member) \
  +[](const toml::node& n, Rec& r) -> Err { return reader(n, r.member); }
#define FW_ENUM_FIELD(Rec, spec, member) \
  +[](const toml::node& n, Rec& r) -> Err { return read_enum(n, spec, r.member); }

const SectionSpec<DaemonConfig, 1> kDaemon{
    "struct DaemonConfig", {"interactive"}, {FW_FIELD(DaemonConfig, read_bool, interactive)}};

// keys and readers must stay in the same order, because index i of one pairs with index i of the
// other; that order is also the positional form's.
const SectionSpec<SchedulerConfig, 8> kScheduler{
    "struct SchedulerConfig",
    {"report_period", "report_period_startup", "balancer_mode", "max_parallel_scripts",
     "per_script_timeout", "frequency_period", "jitter_fraction", "failed_plugins_defer_ticks"},
    {FW_FIELD(SchedulerConfig, read_duration, report_period),
     FW_FIELD(SchedulerConfig, read_off_or_duration, report_period_startup),
     FW_ENUM_FIELD(SchedulerConfig, kBalancerMode, balancer_mode),
     FW_FIELD(SchedulerConfig, read_usize, max_parallel_scripts),
     FW_FIELD(SchedulerConfig, read_duration, per_script_timeout),
     FW_FIELD(SchedulerConfig, read_duration, frequency_period),
     FW_FIELD(SchedulerConfig, read_f64, jitter_fraction),
     FW_FIELD(SchedulerConfig, read_u32, failed_plugins_defer_ticks)}};

const SectionSpec<BuilderConfig, 3> kBuilder{
    "struct BuilderConfig",
    {"schema_version", "preliminary_dir", "final_dir"},
    {FW_FIELD(BuilderConfig, read_string, schema_version),
     FW_FIELD(BuilderConfig, read_path, preliminary_dir),
     FW_FIELD(BuilderConfig, read_path, final_dir)}};

const SectionSpec<OutboxConfig, 13> kOutbox{
    "struct OutboxConfig",
    {"db_path", "spool_dir", "max_attempts", "max_age", "retry_base", "retry_max_backoff",
     "retry_jitter_fraction", "lease_duration", "lease_headroom", "dead_letter_retention",
     "disk_quota_bytes", "vacuum_interval", "ferrowick_runs_retention"},
    {FW_FIELD(OutboxConfig, read_path, db_path),
     FW_FIELD(OutboxConfig, read_path, spool_dir),
     FW_FIELD(OutboxConfig, read_u32, max_attempts),
     FW_FIELD(OutboxConfig, read_duration, max_age),
     FW_FIELD(OutboxConfig, read_duration, retry_base),
     FW_FIELD(OutboxConfig, read_duration, retry_max_backoff),
     FW_FIELD(OutboxConfig, read_f64, retry_jitter_fraction),
     FW_FIELD(OutboxConfig, read_duration, lease_duration),
     FW_FIELD(OutboxConfig, read_duration, lease_headroom),
     FW_FIELD(OutboxConfig, read_duration, dead_letter_retention),
     FW_FIELD(OutboxConfig, read_u64, disk_quota_bytes),
     FW_FIELD(OutboxConfig, read_duration, vacuum_interval),
     FW_FIELD(OutboxConfig, read_duration, ferrowick_runs_retention)}};

// The TOML table is named operator, a C++ keyword, so kRoot stores it into the member operator_.
const SectionSpec<OperatorConfig, 1> kOperator{
    "struct OperatorConfig", {"socket_path"}, {FW_FIELD(OperatorConfig, read_path, socket_path)}};

const SectionSpec<SenderConfig, 13> kSender{
    "struct SenderConfig",
    {"kind", "idle_poll", "max_attempts", "endpoint_primary", "endpoint_fallback",
     "connect_timeout", "request_timeout", "ca_path", "cacert", "crl", "min_tls_version",
     "user_agent", "idempotency_key_format"},
    {FW_ENUM_FIELD(SenderConfig, kSenderKind, kind),
     FW_FIELD(SenderConfig, read_duration, idle_poll),
     FW_FIELD(SenderConfig, read_u32, max_attempts),
     FW_FIELD(SenderConfig, read_url, endpoint_primary),
     FW_FIELD(SenderConfig, read_url, endpoint_fallback),
     FW_FIELD(SenderConfig, read_duration, connect_timeout),
     FW_FIELD(SenderConfig, read_duration, request_timeout),
     FW_FIELD(SenderConfig, read_opt_path, ca_path),
     FW_FIELD(SenderConfig, read_opt_path, cacert),
     FW_FIELD(SenderConfig, read_opt_path, crl),
     FW_FIELD(SenderConfig, read_string, min_tls_version),
     FW_FIELD(SenderConfig, read_string, user_agent),
     FW_FIELD(SenderConfig, read_string, idempotency_key_format)}};

const SectionSpec<ClusterConfig, 2> kCluster{
    "struct ClusterConfig",
    {"cluster_uuid_source", "cluster_uuid_value"},
    {FW_ENUM_FIELD(ClusterConfig, kClusterUuidSource, cluster_uuid_source),
     FW_FIELD(ClusterConfig, read_uuid, cluster_uuid_value)}};

const SectionSpec<PluginsConfig, 3> kPlugins{
    "struct PluginsConfig",
    {"scripts_dir", "python_bin", "blacklist"},
    {FW_FIELD(PluginsConfig, read_path, scripts_dir),
     FW_FIELD(PluginsConfig, read_path, python_bin),
     FW_FIELD(PluginsConfig, read_path_list, blacklist)}};

const SectionSpec<MetricsConfig, 2> kMetrics{
    "struct MetricsConfig",
    {"enabled", "listen_addr"},
    {FW_FIELD(MetricsConfig, read_bool, enabled),
     FW_FIELD(MetricsConfig, read_socket_addr, listen_addr)}};

const SectionSpec<LoggingConfig, 2> kLogging{
    "struct LoggingConfig",
    {"level", "format"},
    {FW_ENUM_FIELD(LoggingConfig, kLogLevel, level),
     FW_ENUM_FIELD(LoggingConfig, kLogFormat, format)}};

#define FW_SECTION(spec, member) \
  +[](const toml::node& n, Config& c) -> Err { return read_section(n, spec, c.member); }

// The root table: the ten sections, in declaration order.
const SectionSpec<Config, 10> kRoot{
    "struct Config",
    {"daemon", "scheduler", "builder", "outbox", "operator", "sender", "cluster", "plugins",
     "metrics", "logging"},
    {FW_SECTION(kDaemon, daemon), FW_SECTION(kScheduler, scheduler),
     FW_SECTION(kBuilder, builder), FW_SECTION(kOutbox, outbox),
     FW_SECTION(kOperator, operator_), FW_SECTION(kSender, sender),
     FW_SECTION(kCluster, cluster), FW_SECTION(kPlugins, plugins),
     FW_SECTION(kMetrics, metrics), FW_SECTION(kLogging, logging)}};

#undef FW_FIELD
#undef FW_ENUM_FIELD
#undef FW_SECTION

}  // namespace

Result<Config, TomlReadError> parse_config_text(std::string_view text) {
  // The text is copied once into shared storage that each returned TomlReadError keeps for its
  // report.
  auto src = std::make_shared<const std::string>(text);
  // The library reads only what the syntax check accepted; its positions are mapped back to
  // the text as written.
  auto checked = detail::check_toml(*src);
  // A syntax-check failure already has positions in the original text, so they are used as they
  // are, with no key path and no end.
  if (!checked) {
    const auto& e = checked.error();
    return TomlReadError(e.message, {}, {e.at.line, e.at.column}, std::nullopt, std::move(src));
  }
  // Maps a position in the text toml++ read back to the line and column of the text as written,
  // through the check's mapping.
  const auto pos = [&](const toml::source_position& p) {
    const auto o = checked->original({p.line, p.column});
    return TomlReadError::Position{o.line, o.column};
  };
  // toml++ reads the rewritten text when the check produced one, otherwise the original.
  const std::string_view library_text = checked->rewritten ? std::string_view(*checked->rewritten)
                                                           : std::string_view(*src);
  toml::table root;
  try {
    root = toml::parse(library_text, std::string_view{});
  } catch (const toml::parse_error& e) {
    // toml++'s description becomes the message, placed at the mapped start of its region.
    return TomlReadError(std::string(e.description()), {}, pos(e.source().begin), std::nullopt,
                         std::move(src));
  } catch (const std::exception& e) {
    // Not expected of the library; still an error of this text, never a crash.
    return TomlReadError(std::string("the TOML reader failed: ") + e.what(), {}, {1, 1}, std::nullopt,
                         std::move(src));
  }
  Config cfg;
  // Every section goes through kRoot, so the whole document is one read_section call, and its
  // first error is the one reported.
  if (auto e = read_section(root, kRoot, cfg)) {
    // Paths were built innermost first; for example, an error in sender.endpoint_primary arrives
    // as [endpoint_primary, sender] and becomes [sender, endpoint_primary].
    std::reverse(e->path.begin(), e->path.end());
    std::optional<TomlReadError::Position> end;
    // A zero end line means toml++ gave no end position, so only the start is reported.
    if (e->where.end.line > 0) end = pos(e->where.end);
    return TomlReadError(std::move(e->message), std::move(e->path), pos(e->where.begin), end,
                         std::move(src));
  }
  return cfg;
}

}  // namespace fw::config
