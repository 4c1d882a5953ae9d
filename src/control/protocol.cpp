/*
 * Parses and writes the control request line. parse_request builds a json Document and hands it to
 * RequestReader, which accepts a request as an object with "verb" and "args" members or as an
 * array [verb, args], and each argument record as an object of named fields or an array of
 * positional ones. Every error carries the message and position supplied by the Document.
 * write_request always emits the object form with named fields, which the reader accepts back. The
 * remaining functions map OperatorErrorKind to its wire text, display name and message.
 */
#include "control/protocol.hpp"

#include <array>
#include <charconv>

#include "common/json_write.hpp"
#include "common/msgform.hpp"

namespace fw::control {

namespace {

namespace mf = msgform;
using json::Document;
using json::Member;
using json::Node;
using json::ReadError;

// A name's index is its Verb value: find_verb casts the index to Verb and verb_name indexes by the
// value, so this order must stay the order of Verb.
constexpr std::array<std::string_view, 6> kVerbs = {"status",     "dl_list",    "dl_inspect",
                                                    "dl_replay",  "dl_discard", "dl_export"};

// Expectations named in the reader's type and length errors.
constexpr std::string_view kExpectRequest = "adjacently tagged enum Request";
constexpr std::string_view kExpectVerb = mf::kExpectVariantIdentifier;
constexpr std::string_view kEnumName = "Request";

// An exact, case-sensitive byte comparison over the six names.
std::optional<Verb> find_verb(std::string_view s) {
  for (size_t i = 0; i < kVerbs.size(); ++i)
    if (kVerbs[i] == s) return static_cast<Verb>(i);
  return std::nullopt;
}

// The four JSON whitespace characters.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The field names of an argument record and how many of them an array must hold at least.
struct RecordShape {
  std::string_view name;
  std::array<std::string_view, 2> fields;
  size_t count;     // fields of the record
  // The required fields are always the first `required` of them; only fields at the end can have
  // defaults.
  size_t required;  // fields without a default
};

constexpr RecordShape kDlList{"DlListArgs", {"limit", "after_id"}, 2, 0};
constexpr RecordShape kDlInspect{"DlInspectArgs", {"id", ""}, 1, 1};
constexpr RecordShape kDlReplay{"DlReplayArgs", {"id", ""}, 1, 1};
constexpr RecordShape kDlDiscard{"DlDiscardArgs", {"id", ""}, 1, 1};
// The empty second entries of the records above are never read, because count bounds every use of
// fields.
constexpr RecordShape kDlExport{"DlExportArgs", {"id", "dst"}, 2, 2};

// kDlExport gives expect_struct("DlExportArgs") followed by " with 2 elements".
std::string record_len_expectation(const RecordShape& r) {
  return mf::expect_struct(r.name) + " with " + std::to_string(r.count) + (r.count == 1 ? " element" : " elements");
}

// 1 gives "1 element in sequence"; 2 gives "2 elements in sequence".
std::string seq_len_expectation(size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

class RequestReader {
 public:
  // Holds references only, so the document and the text must outlive the reader; the text is used
  // only to locate a separator after a value.
  RequestReader(const Document& doc, std::string_view text) : doc_(doc), text_(text) {}

  json::Result<Request> read() {
    const Node& root = doc_.root();
    if (root.is_object()) return read_object(root);
    if (root.is_array()) return read_array(root);
    return doc_.invalid_type(root, kExpectRequest);
  }

 private:
  // The object form. Members are taken in order; "args" seen before "verb" waits for it.
  json::Result<Request> read_object(const Node& root) {
    std::optional<Verb> verb;
    const Node* args = nullptr;
    std::optional<Request> req;
    // Members other than "verb" and "args" are key-checked and then ignored.
    for (const Member& m : root.members()) {
      if (auto k = doc_.check_key(m); !k) return std::move(k).error();
      if (m.key == "verb") {
        if (verb) return doc_.duplicate_field(m);
        auto v = read_verb_value(m.value);
        if (!v) return std::move(v).error();
        verb = *v;
        // Arguments that came before the verb are read once the verb arrives, with buffered set.
        if (args) {
          auto r = read_args(*verb, *args, true);
          if (!r) return std::move(r).error();
          req = std::move(*r);
        }
      } else if (m.key == "args") {
        if (args) return doc_.duplicate_field(m);
        args = &m.value;
        if (verb) {
          auto r = read_args(*verb, *args, false);
          if (!r) return std::move(r).error();
          req = std::move(*r);
        }
      }
    }
    // A missing "args" is accepted only for status, which then has no arguments.
    if (!verb) return doc_.missing_field(root, "verb");
    if (!args) {
      if (*verb == Verb::Status) return Request(StatusArgs{});
      return doc_.missing_field(root, "args");
    }
    // req is set here, because whichever of "verb" and "args" came second triggered read_args.
    return std::move(*req);
  }

  // The array form: the verb name, then the argument value.
  json::Result<Request> read_array(const Node& root) {
    const auto& items = root.items();
    if (items.empty()) return doc_.invalid_length(root, 0, kExpectRequest);
    const Node& tag = items[0];
    if (!tag.is_string()) return doc_.invalid_type(tag, kExpectVerb);
    auto name = doc_.to_string(tag);
    if (!name) return std::move(name).error();
    const auto verb = find_verb(*name);
    if (!verb) return doc_.unknown_variant(tag, kVerbs);
    // ["dl_list"] is reported as length 1; [] is reported above as length 0.
    if (items.size() == 1) return doc_.invalid_length(root, 1, kExpectRequest);
    // The arguments are read before the length is checked, so a bad argument is reported ahead of
    // a third element.
    auto r = read_args(*verb, items[1], false);
    if (!r) return r;
    if (items.size() > 2) return doc_.trailing_element(items[2]);
    return r;
  }

  // "verb": a verb name, or an object whose single member is {"<verb>": null}.
  json::Result<Verb> read_verb_value(const Node& n) {
    if (n.is_string()) {
      auto name = doc_.to_string(n);
      if (!name) return std::move(name).error();
      if (auto v = find_verb(*name)) return *v;
      return doc_.unknown_variant(n, kVerbs);
    }
    // Anything other than a string or an object is reported at the start of the value.
    if (!n.is_object()) return ReadError{std::string(json::describe(json::Fault::ExpectedSomeValue)), doc_.position_at(n.begin())};
    const auto& members = n.members();
    // An empty object is reported at its last character.
    if (members.empty())
      return ReadError{std::string(json::describe(json::Fault::ExpectedSomeValue)), doc_.position_at(n.end() - 1)};
    const Member& m = members.front();
    if (auto k = doc_.check_key(m); !k) return std::move(k).error();
    const auto verb = find_verb(m.key);
    // An unknown verb key is reported at the end of the key.
    if (!verb) return ReadError{mf::unknown_variant(m.key, kVerbs), doc_.position_before(m.key_end)};
    if (!m.value.is_null()) return doc_.invalid_type(m.value, mf::kExpectUnit);
    if (members.size() > 1) {
      // Where the object should have closed: the separator after the member.
      size_t at = m.value.end();
      while (at < text_.size() && is_ws(text_[at])) ++at;
      // {"status":null,"x":1} is reported at the comma after null.
      return ReadError{std::string(json::describe(json::Fault::ExpectedSomeValue)), doc_.position_before(at)};
    }
    return *verb;
  }

  // The argument value of `verb`. `buffered`: it came before the verb and was kept aside, which
  // changes only how surplus array elements are reported.
  json::Result<Request> read_args(Verb verb, const Node& n, bool buffered) {
    switch (verb) {
      case Verb::Status:
        // Status takes only null as its argument.
        if (n.is_null()) return Request(StatusArgs{});
        return doc_.invalid_type(n, mf::expect_unit_variant(kEnumName, "status"));
      case Verb::DlList: {
        DlListArgs a;
        auto r = read_record(kDlList, n, buffered, [&](size_t i, const Node& v) -> json::Result<void> {
          if (i == 0) {
            auto limit = doc_.to_u32(v, mf::kExpectU32);
            if (!limit) return std::move(limit).error();
            a.limit = *limit;
          } else if (!v.is_null()) {
            auto id = read_uuid(v);
            if (!id) return std::move(id).error();
            a.after_id = *id;
          }
          return {};
        });
        if (!r) return std::move(r).error();
        return Request(std::move(a));
      }
      case Verb::DlInspect: return read_id_record<DlInspectArgs>(kDlInspect, n, buffered);
      case Verb::DlReplay: return read_id_record<DlReplayArgs>(kDlReplay, n, buffered);
      case Verb::DlDiscard: return read_id_record<DlDiscardArgs>(kDlDiscard, n, buffered);
      case Verb::DlExport: {
        DlExportArgs a;
        auto r = read_record(kDlExport, n, buffered, [&](size_t i, const Node& v) -> json::Result<void> {
          if (i == 0) {
            auto id = read_uuid(v);
            if (!id) return std::move(id).error();
            a.id = *id;
          } else {
            auto dst = doc_.to_string(v, mf::kExpectString);
            if (!dst) return std::move(dst).error();
            a.dst = std::move(*dst);
          }
          return {};
        });
        if (!r) return std::move(r).error();
        return Request(std::move(a));
      }
    }
    // Reached only for a Verb outside the enum.
    return doc_.invalid_type(n, kExpectRequest);
  }

  template <class Args>
  json::Result<Request> read_id_record(const RecordShape& shape, const Node& n, bool buffered) {
    Args a;
    // These records have one field, so the index is always 0 and is ignored.
    auto r = read_record(shape, n, buffered, [&](size_t, const Node& v) -> json::Result<void> {
      auto id = read_uuid(v);
      if (!id) return std::move(id).error();
      a.id = *id;
      return {};
    });
    if (!r) return std::move(r).error();
    return Request(std::move(a));
  }

  // Reads the fields of a record given as an object or an array; `field(i, value)` takes field i.
  template <class F>
  json::Result<void> read_record(const RecordShape& shape, const Node& n, bool buffered, F&& field) {
    // Cutting the span to count keeps the empty placeholder names from ever matching a key.
    std::span<const std::string_view> names(shape.fields.data(), shape.count);
    if (n.is_object()) {
      uint32_t seen = 0;
      auto walked = doc_.visit_fields(n, names, [&](size_t i, const Member& m) {
        // Bit i records that field i appeared; records have at most two fields.
        seen |= 1u << i;
        return field(i, m.value);
      });
      if (!walked) return walked;
      // Only the leading required fields are checked, so DlList accepts {} and DlExport reports
      // the first of id and dst that is missing.
      for (size_t i = 0; i < shape.required; ++i)
        if (!(seen & (1u << i))) return doc_.missing_field(n, names[i]);
      return {};
    }
    if (n.is_array()) {
      const auto& items = n.items();
      // Fields are read before the length is checked: for DlExport ["x"], the bad id is reported;
      // for [valid id] alone, the error is length 1 against "... with 2 elements".
      const size_t take = std::min(items.size(), shape.count);
      for (size_t i = 0; i < take; ++i) {
        auto r = field(i, items[i]);
        if (!r) return r;
      }
      if (items.size() < shape.required) return doc_.invalid_length(n, items.size(), record_len_expectation(shape));
      if (items.size() > shape.count) {
        // For DlInspect [id, 5]: with buffered set, the error is length 2 against "1 element in
        // sequence"; without it, the error is placed at the 5.
        if (buffered) return doc_.invalid_length(n, items.size(), seq_len_expectation(shape.count));
        return doc_.trailing_element(items[shape.count]);
      }
      return {};
    }
    return doc_.invalid_type(n, mf::expect_struct(shape.name));
  }

  json::Result<Uuid> read_uuid(const Node& n) {
    // A value that is not a string is rejected as a type error before its text is read.
    if (!n.is_string()) return doc_.invalid_type(n, mf::kExpectUuid);
    auto s = doc_.to_string(n, mf::kExpectUuid);
    if (!s) return std::move(s).error();
    auto id = Uuid::parse(*s);
    // Text that fails to parse as a UUID is reported just after the value, with the parser's
    // message.
    if (!id) return doc_.error_after(n, "UUID parsing failed: " + id.error());
    return *id;
  }

  const Document& doc_;
  std::string_view text_;
};

}  // namespace

// Indexes kVerbs by the enum value, so it relies on the order of kVerbs.
std::string_view verb_name(Verb v) { return kVerbs[static_cast<size_t>(v)]; }

// Status is written as {"verb":"status"} with no "args", which read_object accepts.
std::string write_request(const Request& r) {
  std::string out = "{\"verb\":";
  json::append_quoted(out, verb_name(verb_of(r)));
  std::visit(
      [&out](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, StatusArgs>) {
          return;
        } else if constexpr (std::is_same_v<T, DlListArgs>) {
          char buf[16];
          auto end = std::to_chars(buf, buf + sizeof buf, a.limit).ptr;
          // Both fields are always written, with after_id as null when unset.
          out += ",\"args\":{\"limit\":";
          out.append(buf, end);
          out += ",\"after_id\":";
          if (a.after_id) json::append_quoted(out, a.after_id->to_string());
          else out += "null";
          out += '}';
        } else if constexpr (std::is_same_v<T, DlExportArgs>) {
          out += ",\"args\":{\"id\":";
          json::append_quoted(out, a.id.to_string());
          out += ",\"dst\":";
          json::append_quoted(out, a.dst);
          out += '}';
        } else {
          // Every other argument type, those of inspect, replay and discard, is written as its id
          // alone.
          out += ",\"args\":{\"id\":";
          json::append_quoted(out, a.id.to_string());
          out += '}';
        }
      },
      r);
  out += '}';
  return out;
}

json::Result<Request> parse_request(std::string_view text) {
  auto doc = json::parse(text);
  // A text that is not JSON at all fails with the parser's error before the reader runs.
  if (!doc) return std::move(doc).error();
  return RequestReader(*doc, text).read();
}

std::string_view wire_text(OperatorErrorKind k) {
  switch (k) {
    case OperatorErrorKind::NotFound: return "not_found";
    case OperatorErrorKind::InvalidArgs: return "invalid_args";
    case OperatorErrorKind::OutboxError: return "outbox_error";
    case OperatorErrorKind::Internal: return "internal";
  }
  // Reached only for a kind outside the enum.
  return "internal";
}

std::string_view kind_name(OperatorErrorKind k) {
  switch (k) {
    case OperatorErrorKind::NotFound: return "NotFound";
    case OperatorErrorKind::InvalidArgs: return "InvalidArgs";
    case OperatorErrorKind::OutboxError: return "OutboxError";
    case OperatorErrorKind::Internal: return "Internal";
  }
  return "Internal";
}

// The inverse of wire_text: an exact match of one of the four texts, otherwise nullopt.
std::optional<OperatorErrorKind> parse_wire_kind(std::string_view text) {
  for (auto k : {OperatorErrorKind::NotFound, OperatorErrorKind::InvalidArgs, OperatorErrorKind::OutboxError,
                 OperatorErrorKind::Internal})
    if (wire_text(k) == text) return k;
  return std::nullopt;
}

std::string OperatorError::to_string() const {
  switch (kind_) {
    // NotFound leaves its message out of the display text.
    case OperatorErrorKind::NotFound: return "not found";
    case OperatorErrorKind::InvalidArgs: return "invalid args: " + message_;
    case OperatorErrorKind::OutboxError: return "outbox error: " + message_;
    case OperatorErrorKind::Internal: return "internal: " + message_;
  }
  // Reached only for a kind outside the enum.
  return message_;
}

}  // namespace fw::control
