#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "common/json_scan.hpp"
#include "common/json_write.hpp"

namespace fw::json {

std::string_view describe(Fault f) {
  switch (f) {
    case Fault::EofWhileParsingList: return "EOF while parsing a list";
    case Fault::EofWhileParsingObject: return "EOF while parsing an object";
    case Fault::EofWhileParsingString: return "EOF while parsing a string";
    case Fault::EofWhileParsingValue: return "EOF while parsing a value";
    case Fault::ExpectedColon: return "expected `:`";
    case Fault::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Fault::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Fault::ExpectedSomeIdent: return "expected ident";
    case Fault::ExpectedSomeValue: return "expected value";
    case Fault::ExpectedDoubleQuote: return "expected `\"`";
    case Fault::InvalidEscape: return "invalid escape";
    case Fault::InvalidNumber: return "invalid number";
    case Fault::NumberOutOfRange: return "number out of range";
    case Fault::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Fault::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::KeyMustBeAString: return "key must be a string";
    case Fault::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Fault::TrailingComma: return "trailing comma";
    case Fault::TrailingCharacters: return "trailing characters";
    case Fault::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Fault::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown JSON fault";
}

std::string ReadError::to_string() const {
  if (pos.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

const Node* Node::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const Member& m : members())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string found(const Node& n) {
  switch (n.kind()) {
    case Kind::Null: return std::string(msgform::kFoundNull);
    case Kind::Bool: return msgform::found_bool(n.boolean());
    case Kind::Int: return msgform::found_int(n.int_value());
    case Kind::UInt: return msgform::found_uint(n.uint_value());
    case Kind::Float: return "floating point `" + format_f64(n.float_value()) + "`";
    case Kind::String: return msgform::found_str(n.str());
    case Kind::Array: return std::string(msgform::kFoundSeq);
    case Kind::Object: return std::string(msgform::kFoundMap);
  }
  return {};
}

namespace {

// Line and column after consuming text[0, i): the column is the number of bytes since the
// last line feed, so it names the byte at i - 1.
Position position_in(std::string_view text, size_t i) {
  i = std::min(i, text.size());
  Position p{1, 0};
  const char* base = text.data();
  const char* stop = base + i;
  const char* line_start = base;
  for (const char* c = base; c < stop;) {
    const void* nl = std::memchr(c, '\n', static_cast<size_t>(stop - c));
    if (!nl) break;
    ++p.line;
    c = static_cast<const char*>(nl) + 1;
    line_start = c;
  }
  p.column = static_cast<size_t>(stop - line_start);
  return p;
}

using scan::detail::is_digit;

// The fault of this reader for a flaw the scanner reports in a string.
Fault string_flaw_fault(scan::Fault f) {
  switch (f) {
    case scan::Fault::TrailingSurrogateFirst:
    case scan::Fault::LeadingSurrogateUnpaired: return Fault::LoneLeadingSurrogateInHexEscape;
    case scan::Fault::LeadingSurrogateAlone:
    case scan::Fault::LeadingSurrogateNoU: return Fault::UnexpectedEndOfHexEscape;
    default: return Fault::InvalidUnicodeCodePoint;
  }
}

// This reader's message for where the grammar stopped. A fault at a place where a token was
// expected is reported at that byte; a fault inside a token at the byte that shows it.
ReadError stop_error(std::string_view text, const scan::Stop& st) {
  using C = scan::Context;
  using S = scan::Fault;
  const size_t n = text.size();
  auto at_byte = [&](Fault f) { return ReadError{std::string(describe(f)), position_in(text, std::min(n, st.at + 1))}; };
  auto after = [&](Fault f) { return ReadError{std::string(describe(f)), position_in(text, st.at)}; };
  switch (st.fault) {
    case S::Unexpected: {
      const char c = st.at_end ? '\0' : text[st.at];
      switch (st.context) {
        case C::Value: return at_byte(st.at_end ? Fault::EofWhileParsingValue : Fault::ExpectedSomeValue);
        case C::FirstItem: return at_byte(st.at_end ? Fault::EofWhileParsingList : Fault::ExpectedSomeValue);
        case C::NextItem:
          return at_byte(st.at_end ? Fault::EofWhileParsingValue
                                   : c == ']' ? Fault::TrailingComma : Fault::ExpectedSomeValue);
        case C::AfterItem: return at_byte(st.at_end ? Fault::EofWhileParsingList : Fault::ExpectedListCommaOrEnd);
        case C::FirstKey: return at_byte(st.at_end ? Fault::EofWhileParsingObject : Fault::KeyMustBeAString);
        case C::NextKey:
          return at_byte(st.at_end ? Fault::EofWhileParsingValue
                                   : c == '}' ? Fault::TrailingComma : Fault::KeyMustBeAString);
        case C::Colon: return at_byte(st.at_end ? Fault::EofWhileParsingObject : Fault::ExpectedColon);
        case C::AfterMember:
          return at_byte(st.at_end ? Fault::EofWhileParsingObject : Fault::ExpectedObjectCommaOrEnd);
        case C::End: return at_byte(Fault::TrailingCharacters);
      }
      break;
    }
    case S::TooDeep: return at_byte(Fault::RecursionLimitExceeded);
    case S::StringEnd: return after(Fault::EofWhileParsingString);
    case S::ControlCharacter: return after(Fault::ControlCharacterWhileParsingString);
    case S::BadEscape: return after(st.at_end ? Fault::EofWhileParsingString : Fault::InvalidEscape);
    case S::BadHexDigit:
      // Fewer than four bytes left after `\u` is the end of the input, whatever they are.
      if (n - st.hex < 4) return ReadError{std::string(describe(Fault::EofWhileParsingString)), position_in(text, n)};
      return after(Fault::InvalidEscape);
    case S::TrailingSurrogateFirst:
    case S::LeadingSurrogateAlone:
    case S::LeadingSurrogateNoU:
    case S::LeadingSurrogateUnpaired:
    case S::IllFormedUtf8: break;  // flaws, taken by the tree builder
    case S::DigitAfterMinus:
    case S::DigitAfterDot:
    case S::DigitAfterExponent:
    case S::DigitAfterSign: return after(st.at_end ? Fault::EofWhileParsingValue : Fault::InvalidNumber);
    case S::BadLiteral: return after(st.at_end ? Fault::EofWhileParsingValue : Fault::ExpectedSomeIdent);
    case S::Handler: break;  // the builder's own error
  }
  return after(Fault::ExpectedSomeValue);
}

}  // namespace

// Builds the tree from the grammar's events. Elements and members of the containers being read
// are collected on stacks shared by all levels (innermost last) and moved into exactly sized
// vectors when their container ends, which saves the repeated reallocations of growing each
// container on its own.
class TreeBuilder {
 public:
  static constexpr bool kLenientStrings = true;

  TreeBuilder(std::string_view text, Document& doc) : s_(text), doc_(doc) {}

  bool null_value(size_t b, size_t e) { return put(std::monostate{}, b, e); }
  bool boolean(bool v, size_t b, size_t e) { return put(v, b, e); }
  bool string(std::string_view v, size_t b, size_t e) {
    Node n;
    n.v_ = std::string(finish_string(v, e));
    return emit(std::move(n), b, e);
  }
  bool number(const scan::Number& t);

  bool key(std::string_view k, size_t b, size_t e) {
    Member m;
    m.key = finish_string(k, e);
    m.key_begin = b;
    m.key_end = e;
    members_.push_back(std::move(m));
    return true;
  }
  void colon(size_t at) { members_.back().colon = at; }

  bool begin_array(size_t at) {
    frames_.push_back(Frame{false, items_.size(), at});
    return true;
  }
  bool begin_object(size_t at) {
    frames_.push_back(Frame{true, members_.size(), at});
    return true;
  }
  bool end_array(size_t e) {
    Node n;
    n.v_ = take(items_, frames_.back().base);
    return close(std::move(n), e);
  }
  bool end_object(size_t e) {
    Node n;
    n.v_ = take(members_, frames_.back().base);
    return close(std::move(n), e);
  }

  // A flaw in the string being read: the first one of a string is recorded where it was
  // noticed, except ill-formed UTF-8, which counts only when the string has no other flaw and
  // is recorded after its closing quote.
  void string_flaw(scan::Fault f, size_t at) {
    if (f == scan::Fault::IllFormedUtf8) {
      ill_formed_ = true;
      return;
    }
    if (!string_flawed_) defer(string_flaw_fault(f), at);
    string_flawed_ = true;
  }

  static Result<Document> run(std::string_view text, bool whole) {
    Document doc;
    TreeBuilder b(text, doc);
    scan::Reader<TreeBuilder> reader(text, b);
    const bool ok = reader.read(whole);
    // After a fault the stacks may still hold the partly read containers.
    items_.clear();
    members_.clear();
    if (items_.capacity() > kKeep) std::vector<Node>().swap(items_);
    if (members_.capacity() > kKeep) std::vector<Member>().swap(members_);
    if (!ok) {
      if (reader.stop().fault == scan::Fault::Handler) return b.err_;
      return stop_error(text, reader.stop());
    }
    const size_t end = doc.root_.end();
    for (const char* c = text.data(); c < text.data() + end;) {
      const void* nl = std::memchr(c, '\n', static_cast<size_t>(text.data() + end - c));
      if (!nl) break;
      c = static_cast<const char*>(nl);
      doc.newlines_.push_back(static_cast<size_t>(c - text.data()));
      ++c;
    }
    return doc;
  }

 private:
  struct Frame {
    bool object;
    size_t base;   // the container's first entry on items_ or members_
    size_t begin;  // its opening bracket
  };

  template <class V>
  bool put(V v, size_t b, size_t e) {
    Node n;
    n.v_ = std::move(v);
    return emit(std::move(n), b, e);
  }

  // The entries of the container that ends, from `base` up, moved off their stack into an
  // exactly sized vector.
  template <class T>
  static std::vector<T> take(std::vector<T>& stack, size_t base) {
    const auto first = stack.begin() + static_cast<std::ptrdiff_t>(base);
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
    stack.erase(first, stack.end());
    return out;
  }

  bool close(Node n, size_t e) {
    const size_t b = frames_.back().begin;
    frames_.pop_back();
    return emit(std::move(n), b, e);
  }

  // A finished value goes to its container, or is the root.
  bool emit(Node n, size_t b, size_t e) {
    n.begin_ = b;
    n.end_ = e;
    if (frames_.empty()) doc_.root_ = std::move(n);
    else if (frames_.back().object) members_.back().value = std::move(n);
    else items_.push_back(std::move(n));
    return true;
  }

  // The string's value once its closing quote is read (`end` one past it).
  std::string finish_string(std::string_view v, size_t end) {
    if (ill_formed_ && !string_flawed_) defer(Fault::InvalidUnicodeCodePoint, end);
    ill_formed_ = string_flawed_ = false;
    return std::string(v);  // ill-formed sequences are already U+FFFD
  }

  // A fault that does not break the grammar: recorded with the offset after the byte that
  // shows it, and reported by whatever reads the value.
  void defer(Fault f, size_t at) { doc_.faults_.push_back(Document::Deferred{at, f}); }

  bool fail(Fault f, size_t at) {
    err_ = ReadError{std::string(describe(f)), position_in(s_, at)};
    return false;
  }

  // Whether the decimal text [b, e) (a valid JSON number) has a magnitude of at least 1.
  bool magnitude_above_one(size_t b, size_t e) const;

  std::string_view s_;
  Document& doc_;
  ReadError err_;
  std::vector<Frame> frames_;
  bool string_flawed_ = false;  // the string being read has a recorded flaw
  bool ill_formed_ = false;     // ... or ill-formed UTF-8
  // Kept per thread so that their capacity is reused from one text to the next (up to kKeep
  // entries).
  static thread_local std::vector<Node> items_;
  static thread_local std::vector<Member> members_;
  static constexpr size_t kKeep = 16384;
};

thread_local std::vector<Node> TreeBuilder::items_;
thread_local std::vector<Member> TreeBuilder::members_;

// Numbers are classified the way a strict reader does (see Node). A number that cannot be a
// double (its magnitude too large) is recorded as out of range where that was noticed.
bool TreeBuilder::number(const scan::Number& t) {
  // A leading zero takes no further digit.
  if (t.end < s_.size() && is_digit(s_[t.end])) return fail(Fault::InvalidNumber, t.end + 1);
  Node out;
  size_t i = t.begin + (t.negative ? 1 : 0);
  uint64_t sig = 0;
  bool sig_overflow = false;
  bool nonzero = false;  // any non-zero digit before the exponent
  for (; i < t.end && is_digit(s_[i]); ++i) {
    const auto d = static_cast<uint64_t>(s_[i] - '0');
    nonzero |= d != 0;
    if (!sig_overflow && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) sig_overflow = true;
    else if (!sig_overflow) sig = sig * 10 + d;
  }
  if (i < t.end && s_[i] == '.') {
    for (++i; i < t.end && is_digit(s_[i]); ++i) nonzero |= s_[i] != '0';
  }
  if (i < t.end) {  // the exponent
    ++i;
    bool positive_exp = true;
    if (s_[i] == '+' || s_[i] == '-') positive_exp = s_[i++] == '+';
    int64_t exp = 0;
    for (; i < t.end; ++i) {
      exp = exp * 10 + (s_[i] - '0');
      if (exp > std::numeric_limits<int32_t>::max()) {
        // An exponent beyond 32 bits: out of range (noticed on its digit) for a non-zero number
        // with a positive exponent, zero otherwise.
        const bool overflow = nonzero && positive_exp;
        if (overflow) defer(Fault::NumberOutOfRange, i + 1);
        const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        out.v_ = t.negative ? -magnitude : magnitude;
        return emit(std::move(out), t.begin, t.end);
      }
    }
  }

  if (t.integral && !sig_overflow) {
    if (!t.negative) out.v_ = sig;
    else if (sig == 0) out.v_ = -0.0;  // "-0" has no integer form
    else if (sig <= uint64_t{1} << 63) out.v_ = static_cast<int64_t>(~sig + 1);
    else out.v_ = -static_cast<double>(sig);
    return emit(std::move(out), t.begin, t.end);
  }

  double v = 0;
  const char* b = s_.data() + t.begin;
  const char* e = s_.data() + t.end;
  const auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow; only a number of magnitude above 1 can overflow.
    const bool overflow = magnitude_above_one(t.begin, t.end);
    if (overflow) defer(Fault::NumberOutOfRange, t.end);
    const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    v = t.negative ? -magnitude : magnitude;
  }
  out.v_ = v;
  return emit(std::move(out), t.begin, t.end);
}

bool TreeBuilder::magnitude_above_one(size_t b, size_t e) const {
  size_t i = b;
  if (s_[i] == '-') ++i;
  int64_t int_len = 0, lead = 0;
  bool seen = false;
  for (; i < e && is_digit(s_[i]); ++i, ++int_len) {
    if (!seen && s_[i] == '0') ++lead;
    else seen = true;
  }
  if (i < e && s_[i] == '.') {
    for (++i; i < e && is_digit(s_[i]); ++i) {
      if (!seen && s_[i] == '0') ++lead;
      else seen = true;
    }
  }
  int64_t exp = 0;
  if (i < e && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    bool neg = false;
    if (s_[i] == '+' || s_[i] == '-') neg = s_[i++] == '-';
    for (; i < e; ++i) exp = std::min<int64_t>(exp * 10 + (s_[i] - '0'), int64_t{1} << 40);
    if (neg) exp = -exp;
  }
  // value = 0.d... * 10^(int_len - lead + exp)
  return seen && int_len - lead + exp > 0;
}

Result<Document> parse_value(std::string_view text) { return TreeBuilder::run(text, false); }

Result<Document> parse(std::string_view text) { return TreeBuilder::run(text, true); }

Result<void> check_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (!scan::detail::is_ws(text[i]))
      return ReadError{std::string(describe(Fault::TrailingCharacters)), position_in(text, i + 1)};
  }
  return {};
}

// ---- Document ----

Position Document::position_before(size_t offset) const {
  const auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  const auto lines_before = static_cast<size_t>(it - newlines_.begin());
  const size_t line_start = lines_before == 0 ? 0 : *(it - 1) + 1;
  return Position{lines_before + 1, offset - line_start};
}

const Document::Deferred* Document::fault_in(size_t begin, size_t end) const {
  if (faults_.empty()) return nullptr;
  // A fault is recorded at the offset after the byte that shows it: within (begin, end].
  const auto it = std::upper_bound(faults_.begin(), faults_.end(), begin,
                                   [](size_t b, const Deferred& d) { return b < d.at; });
  if (it == faults_.end() || it->at > end) return nullptr;
  return &*it;
}

ReadError Document::fault_error(const Deferred& d) const {
  return ReadError{std::string(describe(d.fault)), position_before(d.at)};
}

const Document::Deferred* Document::scalar_fault(const Node& n) const {
  if (n.is_array() || n.is_object()) return nullptr;
  return fault_in(n.begin(), n.end());
}

Result<void> Document::check(const Node& n) const {
  if (const Deferred* d = fault_in(n.begin(), n.end())) return fault_error(*d);
  return {};
}

Result<void> Document::check_key(const Member& m) const {
  if (const Deferred* d = fault_in(m.key_begin, m.key_end)) return fault_error(*d);
  return {};
}

ReadError Document::error_after(const Node& n, std::string message) const {
  if (const Deferred* d = scalar_fault(n)) return fault_error(*d);
  return ReadError{std::move(message), position_before(n.end())};
}

ReadError Document::invalid_type(const Node& n, std::string_view expected) const {
  if (const Deferred* d = scalar_fault(n)) return fault_error(*d);
  const bool container = n.is_array() || n.is_object();
  return ReadError{msgform::invalid_type(found(n), expected),
                   position_before(container ? n.begin() : n.end())};
}

ReadError Document::invalid_value(const Node& n, std::string_view expected) const {
  return error_after(n, msgform::invalid_value(found(n), expected));
}

ReadError Document::invalid_length(const Node& array, size_t n, std::string_view expected) const {
  return error_after(array, msgform::invalid_length(n, expected));
}

ReadError Document::missing_field(const Node& object, std::string_view name) const {
  return error_after(object, msgform::missing_field(name));
}

ReadError Document::duplicate_field(const Member& m) const {
  if (const Deferred* d = fault_in(m.key_begin, m.key_end)) return fault_error(*d);
  return ReadError{msgform::duplicate_field(m.key), position_before(m.colon)};
}

ReadError Document::unknown_field(const Member& m, std::span<const std::string_view> names) const {
  if (const Deferred* d = fault_in(m.key_begin, m.key_end)) return fault_error(*d);
  return ReadError{msgform::unknown_field(m.key, names), position_before(m.colon)};
}

ReadError Document::unknown_variant(const Node& str, std::span<const std::string_view> variants) const {
  return error_after(str, msgform::unknown_variant(str.str(), variants));
}

ReadError Document::trailing_element(const Node& element) const {
  return ReadError{std::string(describe(Fault::TrailingCharacters)), position_at(element.begin())};
}

Result<bool> Document::to_bool(const Node& n, std::string_view expected) const {
  if (n.kind() != Kind::Bool) return invalid_type(n, expected);
  return n.boolean();
}

Result<uint64_t> Document::to_u64(const Node& n, std::string_view expected) const {
  switch (n.kind()) {
    case Kind::UInt: return n.uint_value();
    case Kind::Int: return invalid_value(n, expected);
    default: return invalid_type(n, expected);
  }
}

Result<uint32_t> Document::to_u32(const Node& n, std::string_view expected) const {
  auto v = to_u64(n, expected);
  if (!v) return std::move(v).error();
  if (*v > std::numeric_limits<uint32_t>::max()) return invalid_value(n, expected);
  return static_cast<uint32_t>(*v);
}

Result<uint8_t> Document::to_u8(const Node& n, std::string_view expected) const {
  auto v = to_u64(n, expected);
  if (!v) return std::move(v).error();
  if (*v > std::numeric_limits<uint8_t>::max()) return invalid_value(n, expected);
  return static_cast<uint8_t>(*v);
}

Result<int64_t> Document::to_i64(const Node& n, std::string_view expected) const {
  switch (n.kind()) {
    case Kind::Int: return n.int_value();
    case Kind::UInt:
      if (n.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return invalid_value(n, expected);
      return static_cast<int64_t>(n.uint_value());
    default: return invalid_type(n, expected);
  }
}

Result<double> Document::to_f64(const Node& n, std::string_view expected) const {
  switch (n.kind()) {
    case Kind::Float:
      if (const Deferred* d = scalar_fault(n)) return fault_error(*d);
      return n.float_value();
    case Kind::Int: return static_cast<double>(n.int_value());
    case Kind::UInt: return static_cast<double>(n.uint_value());
    default: return invalid_type(n, expected);
  }
}

Result<std::string> Document::to_string(const Node& n, std::string_view expected) const {
  if (!n.is_string()) return invalid_type(n, expected);
  if (const Deferred* d = scalar_fault(n)) return fault_error(*d);
  return n.str();
}

}  // namespace fw::json
