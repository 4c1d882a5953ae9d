// The strict JSON reader used for everything read from outside the process (the legacy
// configuration, control requests and replies), and the typed-decoding helpers that record
// readers build on.
//
// `parse` turns bytes into a small tree whose nodes remember where they stand in the text.
// Objects keep all of their members in document order, duplicates included: whether a repeated
// key is an error is the record reader's decision (`Document::visit_fields`).
//
// Error texts. Every message is a fixed description or a typed-error form followed by
// " at line {l} column {c}". Lines count from 1; columns count bytes from the start of the
// line, and a position names the byte at which the reader noticed the fault:
//   - a fault found at a byte the reader is looking at (an unexpected character, a missing
//     `:`, trailing characters, a 128th level of nesting) is reported at that byte's column;
//   - a fault found on consuming a byte (an invalid escape, a control character in a string,
//     a misspelt literal) is reported at the column of the byte just consumed;
//   - a fault found at the end of the input is reported at the column of the last byte of the
//     input: an empty text gives line 1 column 0, and so does a text ending in a line feed on
//     the line after it.
// A control character consumed inside a string that happens to be a line feed therefore moves
// the position to the next line, column 0.
//
// Typed errors sit where a streaming reader would have noticed them:
//   - a scalar of the wrong type or value: its last byte (the closing quote of a string);
//   - an array or object of the wrong type: the byte before its opening bracket;
//   - a missing field or a too short array: the closing bracket;
//   - a duplicate or unknown field: the byte before the `:` that follows its key, where the
//     reader stands once it has skipped the white space after the key: the key's closing
//     quote when the `:` follows at once, else the last white space byte (a line feed right
//     before the `:` gives the `:`'s line, column 0);
//   - an element beyond a record's fields ("trailing characters"): its first byte.
// Syntax faults take precedence over typed errors: the whole text is read before any record
// reader looks at it.
//
// Faults inside a value that leave the text well-formed ("number out of range", a surrogate
// escape out of place, ill-formed UTF-8 in a string) do not fail the parse: the reader records
// them with their position, and they are reported by whatever reads the value (the typed
// conversions and error helpers of `Document`, `Document::check` for a whole subtree, the
// keys walked by `visit_fields`). A value that a record reader skips may hold them. Such a
// node holds a stand-in (an infinite float; U+FFFD in a string) that is never to be used.
// Nesting is limited for every value, skipped or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/msgform.hpp"

namespace fw::json {

// The fixed descriptions of faults in the JSON text.
enum class Fault : uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "EOF while parsing a list", "expected `:`", ...
std::string_view describe(Fault f);

struct Position {
  size_t line = 0;    // from 1; 0 when the error has no position
  size_t column = 0;  // bytes from the start of the line
  bool operator==(const Position&) const = default;
};

// A reading error: a message and, usually, where it was found.
struct ReadError {
  std::string message;
  Position pos;

  // The message followed by " at line {l} column {c}" when there is a position.
  std::string to_string() const;
  fw::Error into_error() const { return fw::Error(to_string()); }
  bool operator==(const ReadError&) const = default;
};

template <class T>
using Result = fw::Result<T, ReadError>;

enum class Kind : uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

// One value of the tree. Numbers are classified the way a strict reader does: a number
// without fraction or exponent that fits is an integer (non-negative ones `UInt`, negative
// ones `Int`); anything else, "-0" included, is a 64-bit float.
class Node {
 public:
  Node() = default;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors for the matching kind (checked with an assertion).
  bool boolean() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& str() const { return std::get<std::string>(v_); }
  const std::vector<Node>& items() const { return std::get<std::vector<Node>>(v_); }
  const std::vector<Member>& members() const { return std::get<std::vector<Member>>(v_); }

  // The first member with this key, or null (also for a node that is not an object).
  const Node* find(std::string_view key) const;

  // Byte offsets in the text: the node's first byte and one past its last byte.
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }

 private:
  friend class TreeBuilder;
  using Array = std::vector<Node>;
  using Object = std::vector<Member>;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Member {
  std::string key;
  size_t key_begin = 0;  // offset of the key's opening quote
  size_t key_end = 0;    // one past its closing quote
  size_t colon = 0;      // offset of the `:` after the key
  Node value;
};

// {found}: "null", "boolean `true`", "integer `5`", "floating point `0.5`",
// "string \"..\"", "sequence", "map". A float is written as `format_f64` writes it: the
// shortest text that reads back, with an exponent outside [1e-5, 1e16) (50.0, 1e20, 1e-7).
std::string found(const Node& n);

// A parsed text: the root value and what is needed to place errors.
class Document {
 public:
  const Node& root() const { return root_; }
  // One past the root value's last byte.
  size_t value_end() const { return root_.end(); }

  // The position of the byte before `offset` (line and column after consuming the text up to
  // `offset`), the convention of every message of this reader. Valid for offsets up to
  // value_end().
  Position position_before(size_t offset) const;
  // The position of the byte at `offset`.
  Position position_at(size_t offset) const { return position_before(offset + 1); }

  // ---- Typed errors, placed by the conventions in the header comment ----
  ReadError error_after(const Node& n, std::string message) const;   // at its last byte
  ReadError invalid_type(const Node& n, std::string_view expected) const;
  ReadError invalid_value(const Node& n, std::string_view expected) const;
  ReadError invalid_length(const Node& array, size_t n, std::string_view expected) const;
  ReadError missing_field(const Node& object, std::string_view name) const;
  ReadError duplicate_field(const Member& m) const;
  ReadError unknown_field(const Member& m, std::span<const std::string_view> names) const;
  ReadError unknown_variant(const Node& str, std::span<const std::string_view> variants) const;
  // "trailing characters" at the first byte of an element beyond what a record takes.
  ReadError trailing_element(const Node& element) const;

  // ---- Typed values ----
  // Integers take only numbers without fraction or exponent: a float is a type error, an
  // integer out of range a value error. `expected` names the wanted value in the message.
  Result<bool> to_bool(const Node& n, std::string_view expected = msgform::kExpectBool) const;
  Result<uint64_t> to_u64(const Node& n, std::string_view expected = msgform::kExpectU64) const;
  Result<uint32_t> to_u32(const Node& n, std::string_view expected = msgform::kExpectU32) const;
  Result<uint8_t> to_u8(const Node& n, std::string_view expected = msgform::kExpectU8) const;
  Result<int64_t> to_i64(const Node& n, std::string_view expected = msgform::kExpectI64) const;
  // Any number, integers converted.
  Result<double> to_f64(const Node& n, std::string_view expected = msgform::kExpectF64) const;
  Result<std::string> to_string(const Node& n,
                                std::string_view expected = msgform::kExpectString) const;

  // The first fault recorded inside `n` (for an array or object: in any element, member or
  // key, however deep), or success. For readers that take a whole subtree as it stands.
  Result<void> check(const Node& n) const;
  // The fault recorded in a member's key, or success.
  Result<void> check_key(const Member& m) const;

  // Walks the members of `object` in document order. Every key is read (a fault in it is
  // reported); for a member whose key is names[i], calls fn(i, member), which returns
  // Result<void>; a key of `names` met a second time is refused with "duplicate field"
  // before its value is looked at. Other keys are skipped with their values, or refused with
  // "unknown field" when `deny_unknown` is set. The first error ends the walk. At most 64
  // names.
  template <class F>
  Result<void> visit_fields(const Node& object, std::span<const std::string_view> names, F&& fn,
                            bool deny_unknown = false) const {
    uint64_t seen = 0;
    for (const Member& m : object.members()) {
      if (auto k = check_key(m); !k) return k;
      size_t i = 0;
      while (i < names.size() && names[i] != m.key) ++i;
      if (i == names.size()) {
        if (deny_unknown) return unknown_field(m, names);
        continue;
      }
      if (seen & (uint64_t{1} << i)) return duplicate_field(m);
      seen |= uint64_t{1} << i;
      Result<void> r = fn(i, m);
      if (!r) return r;
    }
    return {};
  }

 private:
  friend class TreeBuilder;
  struct Deferred {
    size_t at;  // the offset after the byte at which the fault was noticed
    Fault fault;
  };
  // The first deferred fault with an offset in (begin, end], or null.
  const Deferred* fault_in(size_t begin, size_t end) const;
  // The fault of a scalar node, or null (also for any array or object).
  const Deferred* scalar_fault(const Node& n) const;
  ReadError fault_error(const Deferred& d) const;

  Node root_;
  std::vector<size_t> newlines_;  // offsets of the line feeds before value_end(), ascending
  std::vector<Deferred> faults_;  // ascending offsets, at most one per scalar or key
};

// Reads one JSON text: one value, optionally surrounded by white space (space, tab, line
// feed, carriage return), and nothing after it.
Result<Document> parse(std::string_view text);

// Reads the value at the start of `text` (after white space) and stops after it; what follows
// is left for check_end, so a caller can judge the value before the rest of the line.
Result<Document> parse_value(std::string_view text);
// "trailing characters" when anything but white space follows offset `from`.
Result<void> check_end(std::string_view text, size_t from);

}  // namespace fw::json
