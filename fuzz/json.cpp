// The strict JSON reader: a whole text, and a value followed by the rest of a line. Every node
// of an accepted text is walked through the typed conversions and error helpers that record
// readers use.
#include <array>
#include <string>

#include "common/json.hpp"
#include "fuzz.hpp"

namespace {

using fw::json::Document;
using fw::json::Kind;
using fw::json::Node;

// Visits one node and then its children, checking each node's byte range and building every error
// message a record reader could raise on it; depth counts levels below the root, which is 0.
void walk(const Document& doc, const Node& n, size_t size, int depth) {
  // An accepted text nests at most 1000 levels below its root; anything deeper must already have
  // been refused by parse.
  FW_FUZZ_CHECK(depth <= 1000);
  // Node bounds are byte offsets into the input: begin never after end, and end never past the
  // text's size.
  FW_FUZZ_CHECK(n.begin() <= n.end() && n.end() <= size);
  (void)fw::json::found(n);
  (void)doc.position_before(n.end());
  (void)doc.check(n);
  (void)doc.error_after(n, "x").to_string();
  (void)doc.invalid_type(n, "a thing").to_string();
  // Arrays and objects recurse into their children; every other kind is a scalar, tried against
  // each typed conversion with the results thrown away, so only crashes and failed checks count.
  switch (n.kind()) {
    case Kind::Array:
      for (const Node& item : n.items()) walk(doc, item, size, depth + 1);
      (void)doc.invalid_length(n, n.items().size(), "an array of 2 elements").to_string();
      // trailing_element takes the last item, so it is only asked for on a non-empty array.
      if (!n.items().empty()) (void)doc.trailing_element(n.items().back()).to_string();
      break;
    case Kind::Object: {
      // visit_fields runs twice over the same fixed names, once without and once with the trailing
      // true flag, so both of its paths see every object.
      static constexpr std::array<std::string_view, 3> kNames = {"a", "b", "interactive"};
      (void)doc.visit_fields(n, kNames, [](size_t, const fw::json::Member&) -> fw::json::Result<void> { return {}; });
      (void)doc.visit_fields(
          n, kNames, [](size_t, const fw::json::Member&) -> fw::json::Result<void> { return {}; }, true);
      (void)doc.missing_field(n, "a").to_string();
      for (const auto& m : n.members()) {
        // A member's key span is non-empty and ends at or before its colon, and the colon lies
        // strictly before the value's first byte.
        FW_FUZZ_CHECK(m.key_begin < m.key_end && m.key_end <= m.colon && m.colon < m.value.begin());
        (void)doc.check_key(m);
        (void)doc.duplicate_field(m).to_string();
        walk(doc, m.value, size, depth + 1);
      }
      break;
    }
    default:
      (void)doc.to_bool(n);
      (void)doc.to_u64(n);
      (void)doc.to_u32(n);
      (void)doc.to_u8(n);
      (void)doc.to_i64(n);
      (void)doc.to_f64(n);
      // unknown_variant is only built for a node that converts to a string, the case in which a
      // reader would compare it against variant names.
      if (auto s = doc.to_string(n)) {
        static constexpr std::array<std::string_view, 2> kVariants = {"ok", "err"};
        (void)doc.unknown_variant(n, kVariants).to_string();
      }
      (void)doc.invalid_value(n, "a value").to_string();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fw::fuzz::text_of(data, size);
  // The whole-text parse either yields a document to walk or an error whose message must not be
  // empty.
  if (auto doc = fw::json::parse(text)) {
    walk(*doc, doc->root(), size, 0);
  } else {
    FW_FUZZ_CHECK(!doc.error().to_string().empty());
  }
  // parse_value reads only the leading value, so it can succeed where parse refused, for example
  // on "1 x"; its end must stay within the input, and check_end then judges the rest.
  if (auto first = fw::json::parse_value(text)) {
    FW_FUZZ_CHECK(first->value_end() <= size);
    (void)fw::json::check_end(text, first->value_end());
  }
  return 0;
}
