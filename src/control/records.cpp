#include "control/records.hpp"

#include <array>
#include <limits>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace fw::control {

namespace {

using json::Document;
using json::Kind;
using json::Member;
using json::Node;
using ojson = nlohmann::ordered_json;

// ---- writing ----

ojson opt(const std::optional<int64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// The manifest keeps the byte order of its keys (nlohmann::json's map) inside the ordered value.
ojson ordered(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      ojson o = ojson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ordered(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      ojson a = ojson::array();
      for (const auto& e : v) a.push_back(ordered(e));
      return a;
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

ojson to_json_value(const DlSummary& s) {
  ojson o = ojson::object();
  o["id"] = s.id.to_string();
  o["run_id"] = s.run_id.to_string();
  o["reason"] = s.reason;
  o["dead_lettered_at"] = s.dead_lettered_at;
  o["attempts"] = s.attempts;
  o["payload_size"] = s.payload_size;
  o["last_error"] = opt(s.last_error);
  return o;
}

ojson to_json_value(const DlListResult& r) {
  ojson rows = ojson::array();
  for (const auto& s : r.rows) rows.push_back(to_json_value(s));
  ojson o = ojson::object();
  o["rows"] = std::move(rows);
  o["has_more"] = r.has_more;
  return o;
}

ojson to_json_value(const DlMutationResult& r) {
  ojson o = ojson::object();
  o["ok"] = r.ok;
  return o;
}

ojson to_json_value(const DlExportResult& r) {
  ojson o = ojson::object();
  o["bytes_copied"] = r.bytes_copied;
  return o;
}

// ---- reading ----

struct FieldSpec {
  std::string_view name;
  bool optional;  // a missing key reads as absent
};

// Whether `n` fits a record of these fields: an object (unknown keys ignored; a repeated known
// key, a missing required one or a value refused by `take` does not fit) or an array of exactly
// as many values. `take(i, value)` reads field i and says whether the value fits.
template <size_t N, class F>
bool fit_record(const Node& n, const std::array<FieldSpec, N>& fields, F&& take) {
  if (n.is_object()) {
    uint64_t seen = 0;
    for (const Member& m : n.members()) {
      size_t i = 0;
      while (i < N && fields[i].name != m.key) ++i;
      if (i == N) continue;
      if (seen & (uint64_t{1} << i)) return false;
      seen |= uint64_t{1} << i;
      if (!take(i, m.value)) return false;
    }
    for (size_t i = 0; i < N; ++i)
      if (!fields[i].optional && !(seen & (uint64_t{1} << i))) return false;
    return true;
  }
  if (n.is_array()) {
    const auto& items = n.items();
    if (items.size() != N) return false;
    for (size_t i = 0; i < N; ++i)
      if (!take(i, items[i])) return false;
    return true;
  }
  return false;
}

bool read_u64(const Node& n, uint64_t& out) {
  if (n.kind() != Kind::UInt) return false;
  out = n.uint_value();
  return true;
}

bool read_u32(const Node& n, uint32_t& out) {
  uint64_t v = 0;
  if (!read_u64(n, v) || v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool read_i64(const Node& n, int64_t& out) {
  if (n.kind() == Kind::Int) {
    out = n.int_value();
    return true;
  }
  if (n.kind() == Kind::UInt && n.uint_value() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(n.uint_value());
    return true;
  }
  return false;
}

bool read_str(const Node& n, std::string& out) {
  if (!n.is_string()) return false;
  out = n.str();
  return true;
}

bool read_bool(const Node& n, bool& out) {
  if (n.kind() != Kind::Bool) return false;
  out = n.boolean();
  return true;
}

bool read_uuid(const Node& n, Uuid& out) {
  if (!n.is_string()) return false;
  auto id = Uuid::parse(n.str());
  if (!id) return false;
  out = *id;
  return true;
}

template <class T, class R>
bool read_opt(const Node& n, std::optional<T>& out, R&& read) {
  if (n.is_null()) {
    out.reset();
    return true;
  }
  T v{};
  if (!read(n, v)) return false;
  out = std::move(v);
  return true;
}

std::optional<DaemonStatus> fit_daemon(const Node& n) {
  static constexpr std::array<FieldSpec, 5> kFields = {
      {{"version", false}, {"host_uuid", false}, {"cluster_role", false}, {"uptime_seconds", false}, {"health_state", false}}};
  DaemonStatus d;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    switch (i) {
      case 0: return read_str(v, d.version);
      case 1: return read_uuid(v, d.host_uuid);
      case 2: return read_str(v, d.cluster_role);
      case 3: return read_u64(v, d.uptime_seconds);
      default: return read_str(v, d.health_state);
    }
  });
  if (!ok) return std::nullopt;
  return d;
}

std::optional<OutboxStatus> fit_outbox(const Node& n) {
  static constexpr std::array<FieldSpec, 7> kFields = {{{"pending_count", false},
                                                        {"pending_bytes", false},
                                                        {"in_flight_count", false},
                                                        {"in_flight_bytes", false},
                                                        {"dead_letter_count", false},
                                                        {"dead_letter_bytes", false},
                                                        {"oldest_pending_age_seconds", false}}};
  OutboxStatus o;
  uint64_t* slots[7] = {&o.pending_count,     &o.pending_bytes,     &o.in_flight_count,          &o.in_flight_bytes,
                        &o.dead_letter_count, &o.dead_letter_bytes, &o.oldest_pending_age_seconds};
  if (!fit_record(n, kFields, [&](size_t i, const Node& v) { return read_u64(v, *slots[i]); })) return std::nullopt;
  return o;
}

std::optional<SenderStatus> fit_sender(const Node& n) {
  static constexpr std::array<FieldSpec, 1> kFields = {{{"last_successful_send_seconds", false}}};
  SenderStatus s;
  if (!fit_record(n, kFields, [&](size_t, const Node& v) { return read_i64(v, s.last_successful_send_seconds); }))
    return std::nullopt;
  return s;
}

std::optional<SchedulerStatusOut> fit_scheduler(const Node& n) {
  static constexpr std::array<FieldSpec, 3> kFields = {{{"last_run_at", true}, {"next_run_at", true}, {"last_outcome", true}}};
  SchedulerStatusOut s;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    switch (i) {
      case 0: return read_opt(v, s.last_run_at, read_i64);
      case 1: return read_opt(v, s.next_run_at, read_i64);
      default: return read_opt(v, s.last_outcome, read_str);
    }
  });
  if (!ok) return std::nullopt;
  return s;
}

std::optional<StatusResult> fit_status(const Node& n) {
  static constexpr std::array<FieldSpec, 4> kFields = {
      {{"daemon", false}, {"outbox", false}, {"sender", false}, {"scheduler", false}}};
  StatusResult r;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    switch (i) {
      case 0: {
        auto d = fit_daemon(v);
        if (d) r.daemon = std::move(*d);
        return d.has_value();
      }
      case 1: {
        auto o = fit_outbox(v);
        if (o) r.outbox = *o;
        return o.has_value();
      }
      case 2: {
        auto s = fit_sender(v);
        if (s) r.sender = *s;
        return s.has_value();
      }
      default: {
        auto s = fit_scheduler(v);
        if (s) r.scheduler = std::move(*s);
        return s.has_value();
      }
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<DlSummary> fit_summary(const Node& n) {
  static constexpr std::array<FieldSpec, 7> kFields = {{{"id", false},
                                                        {"run_id", false},
                                                        {"reason", false},
                                                        {"dead_lettered_at", false},
                                                        {"attempts", false},
                                                        {"payload_size", false},
                                                        {"last_error", true}}};
  DlSummary s;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    switch (i) {
      case 0: return read_uuid(v, s.id);
      case 1: return read_uuid(v, s.run_id);
      case 2: return read_str(v, s.reason);
      case 3: return read_i64(v, s.dead_lettered_at);
      case 4: return read_u32(v, s.attempts);
      case 5: return read_u64(v, s.payload_size);
      default: return read_opt(v, s.last_error, read_str);
    }
  });
  if (!ok) return std::nullopt;
  return s;
}

std::optional<DlListResult> fit_list(const Node& n) {
  static constexpr std::array<FieldSpec, 2> kFields = {{{"rows", false}, {"has_more", false}}};
  DlListResult r;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    if (i == 1) return read_bool(v, r.has_more);
    if (!v.is_array()) return false;
    r.rows.clear();
    r.rows.reserve(v.items().size());
    for (const Node& e : v.items()) {
      auto s = fit_summary(e);
      if (!s) return false;
      r.rows.push_back(std::move(*s));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<DlInspectResult> fit_inspect(const Document& doc, const Node& n) {
  static constexpr std::array<FieldSpec, 10> kFields = {{{"id", false},
                                                         {"run_id", false},
                                                         {"payload_path", false},
                                                         {"payload_sha256", false},
                                                         {"payload_size", false},
                                                         {"attempts", false},
                                                         {"reason", false},
                                                         {"dead_lettered_at", false},
                                                         {"last_error", true},
                                                         {"manifest", true}}};
  DlInspectResult r;
  bool ok = fit_record(n, kFields, [&](size_t i, const Node& v) {
    switch (i) {
      case 0: return read_uuid(v, r.id);
      case 1: return read_uuid(v, r.run_id);
      case 2: return read_str(v, r.payload_path);
      case 3: return read_str(v, r.payload_sha256);
      case 4: return read_u64(v, r.payload_size);
      case 5: return read_u32(v, r.attempts);
      case 6: return read_str(v, r.reason);
      case 7: return read_i64(v, r.dead_lettered_at);
      case 8: return read_opt(v, r.last_error, read_str);
      default: {
        if (v.is_null()) {
          r.manifest.reset();
          return true;
        }
        auto m = json::to_nlohmann(doc, v);
        if (!m) return false;
        r.manifest = std::move(*m);
        return true;
      }
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

std::optional<DlMutationResult> fit_mutation(const Node& n) {
  static constexpr std::array<FieldSpec, 1> kFields = {{{"ok", false}}};
  DlMutationResult r;
  if (!fit_record(n, kFields, [&](size_t, const Node& v) { return read_bool(v, r.ok); })) return std::nullopt;
  return r;
}

std::optional<DlExportResult> fit_export(const Node& n) {
  static constexpr std::array<FieldSpec, 1> kFields = {{{"bytes_copied", false}}};
  DlExportResult r;
  if (!fit_record(n, kFields, [&](size_t, const Node& v) { return read_u64(v, r.bytes_copied); })) return std::nullopt;
  return r;
}

// The members `names` of an object, each at most once; false when one repeats.
template <size_t N>
bool pick_members(const Node& n, const std::array<std::string_view, N>& names, std::array<const Node*, N>& out) {
  out.fill(nullptr);
  for (const Member& m : n.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] != m.key) continue;
      if (out[i]) return false;
      out[i] = &m.value;
    }
  }
  return true;
}

std::optional<ResultValue> fit_success(const Document& doc, const Node& n) {
  if (!n.is_object()) return std::nullopt;
  std::array<const Node*, 2> m;
  if (!pick_members(n, std::array<std::string_view, 2>{"ok", "result"}, m)) return std::nullopt;
  if (!m[0] || m[0]->kind() != Kind::Bool || !m[0]->boolean() || !m[1]) return std::nullopt;
  return read_result(doc, *m[1]);
}

std::optional<Failure> fit_failure(const Node& n) {
  if (!n.is_object()) return std::nullopt;
  std::array<const Node*, 3> m;
  if (!pick_members(n, std::array<std::string_view, 3>{"ok", "error", "kind"}, m)) return std::nullopt;
  if (!m[0] || m[0]->kind() != Kind::Bool || m[0]->boolean()) return std::nullopt;
  if (!m[1] || !m[1]->is_string() || !m[2]) return std::nullopt;
  std::optional<OperatorErrorKind> kind;
  const Node& k = *m[2];
  if (k.is_string()) {
    kind = parse_wire_kind(k.str());
  } else if (k.is_object() && k.members().size() == 1 && k.members()[0].value.is_null()) {
    kind = parse_wire_kind(k.members()[0].key);
  }
  if (!kind) return std::nullopt;
  return Failure{m[1]->str(), *kind};
}

}  // namespace

nlohmann::ordered_json to_json(const StatusResult& v) {
  ojson daemon = ojson::object();
  daemon["version"] = v.daemon.version;
  daemon["host_uuid"] = v.daemon.host_uuid.to_string();
  daemon["cluster_role"] = v.daemon.cluster_role;
  daemon["uptime_seconds"] = v.daemon.uptime_seconds;
  daemon["health_state"] = v.daemon.health_state;
  ojson outbox = ojson::object();
  outbox["pending_count"] = v.outbox.pending_count;
  outbox["pending_bytes"] = v.outbox.pending_bytes;
  outbox["in_flight_count"] = v.outbox.in_flight_count;
  outbox["in_flight_bytes"] = v.outbox.in_flight_bytes;
  outbox["dead_letter_count"] = v.outbox.dead_letter_count;
  outbox["dead_letter_bytes"] = v.outbox.dead_letter_bytes;
  outbox["oldest_pending_age_seconds"] = v.outbox.oldest_pending_age_seconds;
  ojson sender = ojson::object();
  sender["last_successful_send_seconds"] = v.sender.last_successful_send_seconds;
  ojson scheduler = ojson::object();
  scheduler["last_run_at"] = opt(v.scheduler.last_run_at);
  scheduler["next_run_at"] = opt(v.scheduler.next_run_at);
  scheduler["last_outcome"] = opt(v.scheduler.last_outcome);
  ojson o = ojson::object();
  o["daemon"] = std::move(daemon);
  o["outbox"] = std::move(outbox);
  o["sender"] = std::move(sender);
  o["scheduler"] = std::move(scheduler);
  return o;
}

nlohmann::ordered_json to_json(const DlInspectResult& v) {
  ojson o = ojson::object();
  o["id"] = v.id.to_string();
  o["run_id"] = v.run_id.to_string();
  o["payload_path"] = v.payload_path;
  o["payload_sha256"] = v.payload_sha256;
  o["payload_size"] = v.payload_size;
  o["attempts"] = v.attempts;
  o["reason"] = v.reason;
  o["dead_lettered_at"] = v.dead_lettered_at;
  o["last_error"] = opt(v.last_error);
  o["manifest"] = v.manifest ? ordered(*v.manifest) : ojson(nullptr);
  return o;
}

nlohmann::ordered_json to_json(const ResultValue& v) {
  return std::visit(
      [](const auto& r) -> ojson {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, StatusResult> || std::is_same_v<T, DlInspectResult>) return to_json(r);
        else return to_json_value(r);
      },
      v);
}

Result<std::string> serialize_response(const Response& r) {
  std::string out;
  if (const auto* ok = std::get_if<ResultValue>(&r)) {
    if (const auto* inspect = std::get_if<DlInspectResult>(ok); inspect && !text::is_valid_utf8(inspect->payload_path))
      return Error("path contains invalid UTF-8 characters");
    out = "{\"ok\":true,\"result\":";
    out += json::dump(to_json(*ok));
    out += '}';
    return out;
  }
  const auto& f = std::get<Failure>(r);
  out = "{\"ok\":false,\"error\":";
  json::append_quoted(out, f.error);
  out += ",\"kind\":";
  json::append_quoted(out, wire_text(f.kind));
  out += '}';
  return out;
}

std::optional<ResultValue> read_result(const Document& doc, const Node& n) {
  if (auto s = fit_status(n)) return ResultValue(std::move(*s));
  if (auto l = fit_list(n)) return ResultValue(std::move(*l));
  if (auto i = fit_inspect(doc, n)) return ResultValue(std::move(*i));
  if (auto m = fit_mutation(n)) return ResultValue(*m);
  if (auto e = fit_export(n)) return ResultValue(*e);
  return std::nullopt;
}

json::Result<Response> read_response(std::string_view line) {
  auto doc = json::parse_value(line);
  if (!doc) return std::move(doc).error();
  const Node& root = doc->root();
  // A fault inside a value (a number out of range, a broken escape) spoils the whole line.
  if (auto c = doc->check(root); !c) return std::move(c).error();
  std::optional<Response> resp;
  if (auto ok = fit_success(*doc, root)) resp.emplace(std::move(*ok));
  else if (auto failed = fit_failure(root)) resp.emplace(std::move(*failed));
  if (!resp) return json::ReadError{std::string(kNoResponseShape), {}};
  if (auto end = json::check_end(line, doc->value_end()); !end) return std::move(end).error();
  return std::move(*resp);
}

}  // namespace fw::control
