/*
 * Writes the operator result records and the response envelope as JSON and reads them back, all
 * through one Codec template. Each record type has a constexpr table of Field entries built from
 * pointers to members, and each entry's function pointers call the codec of that member's type;
 * Codec<T> for a record walks its table, so records nest through their fields' codecs. Writing
 * goes through ordered_json, so fields come out in table order. Reading a response tries the
 * success envelope, then the failure envelope, and a success's result is matched against each
 * ResultValue record in declared order until one fits.
 */
#include "control/records.hpp"

#include <array>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json_write.hpp"
#include "common/text.hpp"

namespace fw::control {

namespace {

using json::Document;
using json::Kind;
using json::Member;
using json::Node;
using ojson = nlohmann::ordered_json;

// The manifest keeps the byte order of its keys (nlohmann::json's map) inside the ordered value.
ojson ordered(const nlohmann::json& v) {
  // Walks the value recursively instead of assigning it, so each object's members go into the
  // ordered value in the order nlohmann::json iterates them, which is ascending key order;
  // integers, unsigned integers and floats are fetched as their own kinds, so none changes kind on
  // output.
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
    // Any other kind, null included, is written as null.
    default: return nullptr;
  }
}

// ---- records: one table of fields each, in declaration order ----

template <class Rec>
struct Field {
  std::string_view name;
  bool optional;  // reading: the key may be missing (the value stays absent)
  // Both hooks are plain function pointers so the tables below can be constexpr arrays; field()
  // fills them with captureless lambdas.
  ojson (*write)(const Rec&);
  bool (*read)(const Document&, const Node&, Rec&);
};

// The fields of each record type (set for each below).
template <class T>
constexpr int kFields = 0;

// ---- codecs: Codec<T> writes a T and reads one back; a value that does not fit reads as false ----

// A record: an object of its fields in declaration order. It reads from an object (unknown keys
// ignored; a repeated known key, a missing required one or a value that does not fit spoils it)
// or from an array of exactly its field values.
template <class T>
struct Codec {
  static ojson write(const T& r) {
    ojson o = ojson::object();
    for (const auto& f : kFields<T>) o[std::string(f.name)] = f.write(r);
    return o;
  }

  // On false, `out` may already hold some fields read before the failure; fit_result reads into a
  // fresh record and drops it in that case.
  static bool read(const Document& doc, const Node& n, T& out) {
    const auto& fields = kFields<T>;
    constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    // The seen-set below keeps one bit per field in a uint64_t, so a record may have at most 64
    // fields.
    static_assert(N <= 64);
    if (n.is_object()) {
      uint64_t seen = 0;
      for (const Member& m : n.members()) {
        size_t i = 0;
        while (i < N && fields[i].name != m.key) ++i;
        // A key that names no field is skipped with its value; fields are found by a linear search
        // on their names.
        if (i == N) continue;
        // A known key given twice makes the record not fit, rather than letting the later value
        // win.
        if (seen & (uint64_t{1} << i)) return false;
        seen |= uint64_t{1} << i;
        if (!fields[i].read(doc, m.value, out)) return false;
      }
      // Only std::optional members may be missing; e.g. for DlListResult, {"rows":[]} sets bit 0
      // only, has_more's bit 1 stays clear, and the record does not fit.
      for (size_t i = 0; i < N; ++i)
        if (!fields[i].optional && !(seen & (uint64_t{1} << i))) return false;
      return true;
    }
    if (n.is_array()) {
      const auto& items = n.items();
      // The array form is positional: exactly one element per field, in table order, with no
      // optional field left out.
      if (items.size() != N) return false;
      for (size_t i = 0; i < N; ++i)
        if (!fields[i].read(doc, items[i], out)) return false;
      return true;
    }
    return false;
  }
};

// Scalars, read only from a value of their own kind and range: no float reads as an integer.
template <class T>
  requires std::is_arithmetic_v<T> || std::is_same_v<T, std::string>
struct Codec<T> {
  static ojson write(const T& v) { return v; }
  static bool read(const Document&, const Node& n, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      if (n.kind() != Kind::Bool) return false;
      out = n.boolean();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!n.is_string()) return false;
      out = n.str();
    } else if constexpr (std::is_signed_v<T>) {
      // An Int node is assigned directly; a UInt node fits only up to the type's maximum, so
      // 9223372036854775808 does not fit an int64_t field.
      if (n.kind() == Kind::Int) out = n.int_value();
      else if (n.kind() == Kind::UInt && n.uint_value() <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
        out = static_cast<T>(n.uint_value());
      else return false;
    } else {
      // Unsigned fields take only UInt nodes, so any Int node is refused; e.g. 4294967296 exceeds
      // uint32_t and does not fit attempts.
      if (n.kind() != Kind::UInt || n.uint_value() > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(n.uint_value());
    }
    return true;
  }
};

// A UUID in its 36-character form.
template <>
struct Codec<Uuid> {
  static ojson write(const Uuid& v) { return v.to_string(); }
  static bool read(const Document&, const Node& n, Uuid& out) {
    if (!n.is_string()) return false;
    // Uuid::parse accepts more forms than the 36-character one written above, so reading is more
    // lenient than writing.
    auto id = Uuid::parse(n.str());
    if (id) out = *id;
    return id.has_value();
  }
};

// A JSON value taken as it stands (the report's manifest), its objects sorted by key.
template <>
struct Codec<nlohmann::json> {
  static ojson write(const nlohmann::json& v) { return ordered(v); }
  static bool read(const Document& doc, const Node& n, nlohmann::json& out) {
    // A value the conversion refuses makes the whole record not fit and leaves `out` unchanged.
    auto m = json::to_nlohmann(doc, n);
    if (m) out = std::move(*m);
    return m.has_value();
  }
};

// An absent value, written and read as null.
template <class T>
struct Codec<std::optional<T>> {
  static ojson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : ojson(nullptr); }
  static bool read(const Document& doc, const Node& n, std::optional<T>& out) {
    // Null clears the value; a key missing entirely is handled by Field::optional in the record
    // codec, not here.
    if (n.is_null()) {
      out.reset();
      return true;
    }
    // Reads into a temporary so a failed read leaves `out` as it was.
    T v{};
    if (!Codec<T>::read(doc, n, v)) return false;
    out = std::move(v);
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static ojson write(const std::vector<T>& v) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(Codec<T>::write(e));
    return a;
  }
  static bool read(const Document& doc, const Node& n, std::vector<T>& out) {
    if (!n.is_array()) return false;
    // Clears first so earlier contents never mix with the elements read; each element is
    // default-constructed in place and then read, so on failure the vector keeps the elements read
    // so far plus the failed one.
    out.clear();
    out.reserve(n.items().size());
    for (const Node& e : n.items()) {
      if (!Codec<T>::read(doc, e, out.emplace_back())) return false;
    }
    return true;
  }
};

// Marks std::optional members, the only fields the record codec lets be missing from an object.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Splits a pointer-to-member type into its record type and member type, so field() needs only the
// member pointer.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

// The field of member M, written and read by the codec of its type; a std::optional member may
// be missing.
template <auto M>
constexpr Field<typename MemberOf<decltype(M)>::record> field(std::string_view name) {
  using R = typename MemberOf<decltype(M)>::record;
  using C = Codec<typename MemberOf<decltype(M)>::type>;
  // The lambdas capture nothing (M is a template argument), which lets them convert to Field's
  // function pointers in a constant expression.
  return {name, kIsOptional<typename MemberOf<decltype(M)>::type>, [](const R& r) -> ojson { return C::write(r.*M); },
          [](const Document& d, const Node& n, R& r) { return C::read(d, n, r.*M); }};
}

// Each field carries its member's name.
#define FW_FIELD(Rec, member) field<&Rec::member>(#member)

// Each table's order is both the order of the written object's keys and the positions of the array
// form, so reordering a table changes the output and which arrays fit; FW_FIELD makes each wire
// key the member's own name.
template <>
constexpr std::array kFields<DaemonStatus>{
    FW_FIELD(DaemonStatus, version), FW_FIELD(DaemonStatus, host_uuid), FW_FIELD(DaemonStatus, cluster_role),
    FW_FIELD(DaemonStatus, uptime_seconds), FW_FIELD(DaemonStatus, health_state)};

// OutboxStatus is outbox::OutboxUsage, so these names must match that struct's members for the
// table to compile.
template <>
constexpr std::array kFields<OutboxStatus>{
    FW_FIELD(OutboxStatus, pending_count), FW_FIELD(OutboxStatus, pending_bytes),
    FW_FIELD(OutboxStatus, in_flight_count), FW_FIELD(OutboxStatus, in_flight_bytes),
    FW_FIELD(OutboxStatus, dead_letter_count), FW_FIELD(OutboxStatus, dead_letter_bytes),
    FW_FIELD(OutboxStatus, oldest_pending_age_seconds)};

template <>
constexpr std::array kFields<SenderStatus>{FW_FIELD(SenderStatus, last_successful_send_seconds)};

template <>
constexpr std::array kFields<SchedulerStatusOut>{
    FW_FIELD(SchedulerStatusOut, last_run_at), FW_FIELD(SchedulerStatusOut, next_run_at),
    FW_FIELD(SchedulerStatusOut, last_outcome)};

template <>
constexpr std::array kFields<StatusResult>{
    FW_FIELD(StatusResult, daemon), FW_FIELD(StatusResult, outbox), FW_FIELD(StatusResult, sender),
    FW_FIELD(StatusResult, scheduler)};

template <>
constexpr std::array kFields<DlSummary>{
    FW_FIELD(DlSummary, id), FW_FIELD(DlSummary, run_id), FW_FIELD(DlSummary, reason),
    FW_FIELD(DlSummary, dead_lettered_at), FW_FIELD(DlSummary, attempts), FW_FIELD(DlSummary, payload_size),
    FW_FIELD(DlSummary, last_error)};

template <>
constexpr std::array kFields<DlListResult>{FW_FIELD(DlListResult, rows), FW_FIELD(DlListResult, has_more)};

template <>
constexpr std::array kFields<DlInspectResult>{
    FW_FIELD(DlInspectResult, id), FW_FIELD(DlInspectResult, run_id), FW_FIELD(DlInspectResult, payload_path),
    FW_FIELD(DlInspectResult, payload_sha256), FW_FIELD(DlInspectResult, payload_size),
    FW_FIELD(DlInspectResult, attempts), FW_FIELD(DlInspectResult, reason), FW_FIELD(DlInspectResult, dead_lettered_at),
    FW_FIELD(DlInspectResult, last_error), FW_FIELD(DlInspectResult, manifest)};

template <>
constexpr std::array kFields<DlMutationResult>{FW_FIELD(DlMutationResult, ok)};

template <>
constexpr std::array kFields<DlExportResult>{FW_FIELD(DlExportResult, bytes_copied)};

#undef FW_FIELD

template <class Rec>
std::optional<ResultValue> fit_result(const Document& doc, const Node& n) {
  // Reads into a fresh default record, discarded when it does not fit.
  Rec r{};
  if (!Codec<Rec>::read(doc, n, r)) return std::nullopt;
  return ResultValue(std::move(r));
}

// The members `names` of an object, each at most once; false when one repeats.
template <size_t N>
bool pick_members(const Node& n, const std::array<std::string_view, N>& names, std::array<const Node*, N>& out) {
  out.fill(nullptr);
  for (const Member& m : n.members()) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] != m.key) continue;
      // Other keys are ignored; a listed key seen twice fails the whole envelope.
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
  // The success shape needs "ok" to be the boolean true (not 1 or "true") and a "result" member;
  // an "error" or "kind" member is ignored here.
  if (!m[0] || m[0]->kind() != Kind::Bool || !m[0]->boolean() || !m[1]) return std::nullopt;
  return read_result(doc, *m[1]);
}

std::optional<Failure> fit_failure(const Node& n) {
  if (!n.is_object()) return std::nullopt;
  std::array<const Node*, 3> m;
  if (!pick_members(n, std::array<std::string_view, 3>{"ok", "error", "kind"}, m)) return std::nullopt;
  // The failure shape needs "ok" to be the boolean false and "error" to be a string.
  if (!m[0] || m[0]->kind() != Kind::Bool || m[0]->boolean()) return std::nullopt;
  if (!m[1] || !m[1]->is_string() || !m[2]) return std::nullopt;
  std::optional<OperatorErrorKind> kind;
  const Node& k = *m[2];
  // The kind comes as a wire text such as "not_found", or as an object with that text as its one
  // key and a null value, such as {"not_found":null}; an unknown text gives no kind and no fit.
  if (k.is_string()) {
    kind = parse_wire_kind(k.str());
  } else if (k.is_object() && k.members().size() == 1 && k.members()[0].value.is_null()) {
    kind = parse_wire_kind(k.members()[0].key);
  }
  if (!kind) return std::nullopt;
  return Failure{m[1]->str(), *kind};
}

}  // namespace

nlohmann::ordered_json to_json(const StatusResult& v) { return Codec<StatusResult>::write(v); }

nlohmann::ordered_json to_json(const DlInspectResult& v) { return Codec<DlInspectResult>::write(v); }

nlohmann::ordered_json to_json(const ResultValue& v) {
  // Dispatches on the held alternative to that record's codec.
  return std::visit([](const auto& r) { return Codec<std::decay_t<decltype(r)>>::write(r); }, v);
}

Result<std::string> serialize_response(const Response& r) {
  std::string out;
  if (const auto* ok = std::get_if<ResultValue>(&r)) {
    // Only the inspect result's payload_path is checked for UTF-8 before writing; a failure answer
    // carries no record and is not checked.
    if (const auto* inspect = std::get_if<DlInspectResult>(ok); inspect && !text::is_valid_utf8(inspect->payload_path))
      return Error("path contains invalid UTF-8 characters");
    // The envelope is assembled by hand around the dumped record, so its keys come out as ok, then
    // result.
    out = "{\"ok\":true,\"result\":";
    out += json::dump(to_json(*ok));
    out += '}';
    return out;
  }
  const auto& f = std::get<Failure>(r);
  // The failure envelope's keys come out as ok, error, kind, with both strings quoted by
  // append_quoted.
  out = "{\"ok\":false,\"error\":";
  json::append_quoted(out, f.error);
  out += ",\"kind\":";
  json::append_quoted(out, wire_text(f.kind));
  out += '}';
  return out;
}

// Because unknown keys are ignored, the order decides overlaps: {"ok":true,"bytes_copied":5} fits
// DlMutationResult before DlExportResult is tried, while the array [5] fails DlMutationResult (not
// a bool) and fits DlExportResult.
std::optional<ResultValue> read_result(const Document& doc, const Node& n) {
  // The records in the order of ResultValue; the first that fits.
  for (auto fit : {fit_result<StatusResult>, fit_result<DlListResult>, fit_result<DlInspectResult>,
                   fit_result<DlMutationResult>, fit_result<DlExportResult>}) {
    if (auto r = fit(doc, n)) return r;
  }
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
  // A shape mismatch is reported before the trailing check, so a wrong shape followed by extra
  // text gives the shape message, not the trailing-characters one.
  if (!resp) return json::ReadError{std::string(kNoResponseShape), {}};
  if (auto end = json::check_end(line, doc->value_end()); !end) return std::move(end).error();
  return std::move(*resp);
}

}  // namespace fw::control
