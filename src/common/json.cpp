#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "common/text.hpp"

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

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A recursive-descent reader. Each parse_* returns false after recording the first fault in
// err_; the recursion is bounded by kMaxDepth.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : s_(text), n_(text.size()), doc_(doc) {}

  bool value(Node& out) {
    skip_ws();
    if (i_ == n_) return fail_peek(Fault::EofWhileParsingValue);
    out.begin_ = i_;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out.v_ = std::monostate{};
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out.v_ = true;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out.v_ = false;
        break;
      case '-':
        ++i_;
        if (!number(false, out)) return false;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!number(true, out)) return false;
        break;
      case '"': {
        ++i_;
        std::string s;
        if (!string(s)) return false;
        out.v_ = std::move(s);
        break;
      }
      case '[':
        if (++depth_ > kMaxDepth) return fail_peek(Fault::RecursionLimitExceeded);
        ++i_;
        if (!array(out)) return false;
        --depth_;
        break;
      case '{':
        if (++depth_ > kMaxDepth) return fail_peek(Fault::RecursionLimitExceeded);
        ++i_;
        if (!object(out)) return false;
        --depth_;
        break;
      default:
        return fail_peek(Fault::ExpectedSomeValue);
    }
    out.end_ = i_;
    return true;
  }

  bool end() {
    skip_ws();
    if (i_ < n_) return fail_peek(Fault::TrailingCharacters);
    return true;
  }

  static Result<Document> run(std::string_view text, bool whole) {
    Document doc;
    Parser p(text, doc);
    const bool ok = p.value(doc.root_) && (!whole || p.end());
    // After a fault the stacks may still hold the partly read containers.
    items_.clear();
    members_.clear();
    if (items_.capacity() > kKeep) std::vector<Node>().swap(items_);
    if (members_.capacity() > kKeep) std::vector<Member>().swap(members_);
    if (!ok) return std::move(p.err_);
    return doc;
  }

 private:
  // A fault noticed on the byte just consumed (or at the end of the input).
  bool fail(Fault f) {
    err_ = ReadError{std::string(describe(f)), position_in(s_, i_)};
    return false;
  }
  // A fault noticed on the byte about to be read (or at the end of the input).
  bool fail_peek(Fault f) {
    err_ = ReadError{std::string(describe(f)), position_in(s_, std::min(n_, i_ + 1))};
    return false;
  }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) {
      if (s_[i_] == '\n') doc_.newlines_.push_back(i_);
      ++i_;
    }
  }

  bool ident(const char* rest) {
    for (const char* e = rest; *e; ++e) {
      if (i_ == n_) return fail(Fault::EofWhileParsingValue);
      if (s_[i_++] != *e) return fail(Fault::ExpectedSomeIdent);
    }
    return true;
  }

  // `i_` is at the first digit (the sign, if any, is consumed).
  bool number(bool positive, Node& out) {
    const size_t start = positive ? i_ : i_ - 1;
    if (i_ == n_) return fail(Fault::EofWhileParsingValue);
    const char first = s_[i_++];
    uint64_t sig = 0;
    bool sig_overflow = false;
    bool nonzero = false;  // any non-zero digit before the exponent
    if (first == '0') {
      if (i_ < n_ && is_digit(s_[i_])) return fail_peek(Fault::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<uint64_t>(first - '0');
      nonzero = true;
      while (i_ < n_ && is_digit(s_[i_])) {
        const auto d = static_cast<uint64_t>(s_[i_] - '0');
        if (!sig_overflow && sig > (std::numeric_limits<uint64_t>::max() - d) / 10)
          sig_overflow = true;
        else if (!sig_overflow)
          sig = sig * 10 + d;
        ++i_;
      }
    } else {
      return fail(Fault::InvalidNumber);
    }

    bool is_float = sig_overflow;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      size_t digits = 0;
      while (i_ < n_ && is_digit(s_[i_])) {
        if (s_[i_] != '0') nonzero = true;
        ++i_;
        ++digits;
      }
      if (digits == 0)
        return fail_peek(i_ < n_ ? Fault::InvalidNumber : Fault::EofWhileParsingValue);
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) {
        positive_exp = s_[i_] == '+';
        ++i_;
      }
      if (i_ == n_) return fail(Fault::EofWhileParsingValue);
      const char c = s_[i_++];
      if (!is_digit(c)) return fail(Fault::InvalidNumber);
      int64_t exp = c - '0';
      while (i_ < n_ && is_digit(s_[i_])) {
        exp = exp * 10 + (s_[i_++] - '0');
        if (exp > std::numeric_limits<int32_t>::max()) {
          // An exponent beyond 32 bits: out of range (noticed here) for a non-zero number
          // with a positive exponent, zero otherwise.
          const bool overflow = nonzero && positive_exp;
          if (overflow) defer(Fault::NumberOutOfRange, i_);
          while (i_ < n_ && is_digit(s_[i_])) ++i_;
          const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
          out.v_ = positive ? magnitude : -magnitude;
          return true;
        }
      }
      is_float = true;
    }

    if (!is_float) {
      if (positive) {
        out.v_ = sig;
      } else if (sig == 0) {
        out.v_ = -0.0;  // "-0" has no integer form
      } else if (sig <= uint64_t{1} << 63) {
        out.v_ = static_cast<int64_t>(~sig + 1);
      } else {
        out.v_ = -static_cast<double>(sig);
      }
      return true;
    }

    double v = 0;
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    const auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow or underflow; only a number of magnitude above 1 can overflow.
      const bool overflow = magnitude_above_one(start, i_);
      if (overflow) defer(Fault::NumberOutOfRange, i_);
      const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
      v = positive ? magnitude : -magnitude;
    } else if (r.ec != std::errc() || r.ptr != e) {
      return fail(Fault::InvalidNumber);  // not reached: the grammar was checked above
    }
    out.v_ = v;
    return true;
  }

  // Whether the decimal text [b, e) (a valid JSON number) has a magnitude of at least 1.
  bool magnitude_above_one(size_t b, size_t e) const {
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

  // A fault that does not break the grammar: recorded with where it was noticed (the offset
  // after the byte just consumed) and reported by whatever reads the value.
  void defer(Fault f, size_t at) { doc_.faults_.push_back(Document::Deferred{at, f}); }
  // Only the first fault of a string is recorded.
  void defer_in_string(Fault f, size_t at) {
    if (!string_fault_) defer(f, at);
    string_fault_ = true;
  }

  // `i_` is after the opening quote.
  bool string(std::string& out) {
    size_t start = i_;
    bool non_ascii = false;
    string_fault_ = false;
    for (;;) {
      while (i_ < n_) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        non_ascii |= c >= 0x80;
        ++i_;
      }
      if (i_ == n_) return fail(Fault::EofWhileParsingString);
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (non_ascii && !text::is_valid_utf8(out)) {
          defer_in_string(Fault::InvalidUnicodeCodePoint, i_);
          out = text::utf8_lossy(out);
        }
        return true;
      }
      if (c == '\\') {
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail(Fault::ControlCharacterWhileParsingString);
    }
  }

  // `i_` is after the backslash.
  bool escape(std::string& out) {
    if (i_ == n_) return fail(Fault::EofWhileParsingString);
    switch (s_[i_++]) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return unicode_escape(out);
      default: return fail(Fault::InvalidEscape);
    }
  }

  bool hex4(uint32_t& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(Fault::EofWhileParsingString);
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = text::hex_value(s_[i_++]);
      if (h < 0) return fail(Fault::InvalidEscape);
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  }

  // `i_` is after "\u". Surrogates must come as a leading and a trailing one, in that order.
  // A surrogate out of place is a fault of the string, not of the text: what follows it is
  // read by the usual rules, and U+FFFD stands in for it.
  bool unicode_escape(std::string& out) {
    uint32_t n1 = 0;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      defer_in_string(Fault::LoneLeadingSurrogateInHexEscape, i_);
      text::append_utf8(out, 0xFFFD);
      return true;
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      text::append_utf8(out, n1);
      return true;
    }
    // A leading surrogate: "\u" and a trailing one must follow. A byte that is not part of
    // such an escape is noticed on taking it, and then read again as part of the string.
    if (i_ == n_) return fail(Fault::EofWhileParsingString);
    if (s_[i_] != '\\') {
      defer_in_string(Fault::UnexpectedEndOfHexEscape, i_ + 1);
      text::append_utf8(out, 0xFFFD);
      return true;
    }
    if (i_ + 1 == n_) {
      i_ = n_;
      return fail(Fault::EofWhileParsingString);
    }
    if (s_[i_ + 1] != 'u') {
      defer_in_string(Fault::UnexpectedEndOfHexEscape, i_ + 2);
      text::append_utf8(out, 0xFFFD);
      return true;
    }
    i_ += 2;
    uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      defer_in_string(Fault::LoneLeadingSurrogateInHexEscape, i_);
      text::append_utf8(out, 0xFFFD);
      text::append_utf8(out, n2 >= 0xD800 && n2 <= 0xDBFF ? 0xFFFD : n2);
      return true;
    }
    text::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // `i_` is after the opening bracket. Elements are collected on a stack shared by all
  // levels and moved into an exactly sized vector at the end, which saves the repeated
  // reallocations of growing each container on its own.
  bool array(Node& out) {
    const size_t base = items_.size();
    skip_ws();
    if (i_ == n_) return fail_peek(Fault::EofWhileParsingList);
    if (s_[i_] != ']') {
      for (;;) {
        Node element;
        if (!value(element)) return false;
        items_.push_back(std::move(element));
        skip_ws();
        if (i_ == n_) return fail_peek(Fault::EofWhileParsingList);
        if (s_[i_] == ']') break;
        if (s_[i_] != ',') return fail_peek(Fault::ExpectedListCommaOrEnd);
        ++i_;
        skip_ws();
        if (i_ == n_) return fail_peek(Fault::EofWhileParsingValue);
        if (s_[i_] == ']') return fail_peek(Fault::TrailingComma);
      }
    }
    ++i_;
    const auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
    out.v_.emplace<Node::Array>(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    items_.erase(first, items_.end());
    return true;
  }

  // `i_` is after the opening brace. Members are collected like array elements.
  bool object(Node& out) {
    const size_t base = members_.size();
    skip_ws();
    if (i_ == n_) return fail_peek(Fault::EofWhileParsingObject);
    if (s_[i_] != '}') {
      for (;;) {
        // At the first byte of a key; a '}' here can only follow a comma.
        if (s_[i_] != '"')
          return fail_peek(s_[i_] == '}' ? Fault::TrailingComma : Fault::KeyMustBeAString);
        Member m;
        m.key_begin = i_++;
        if (!string(m.key)) return false;
        m.key_end = i_;
        skip_ws();
        if (i_ == n_) return fail_peek(Fault::EofWhileParsingObject);
        if (s_[i_] != ':') return fail_peek(Fault::ExpectedColon);
        m.colon = i_++;
        if (!value(m.value)) return false;
        members_.push_back(std::move(m));
        skip_ws();
        if (i_ == n_) return fail_peek(Fault::EofWhileParsingObject);
        if (s_[i_] == '}') break;
        if (s_[i_] != ',') return fail_peek(Fault::ExpectedObjectCommaOrEnd);
        ++i_;
        skip_ws();
        if (i_ == n_) return fail_peek(Fault::EofWhileParsingValue);
      }
    }
    ++i_;
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    out.v_.emplace<Node::Object>(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    return true;
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
  size_t depth_ = 0;
  bool string_fault_ = false;  // the string being read has a deferred fault
  Document& doc_;
  ReadError err_;
  // Elements and members of the containers being read, innermost last. Kept per thread so
  // that their capacity is reused from one text to the next (up to kKeep entries).
  static thread_local std::vector<Node> items_;
  static thread_local std::vector<Member> members_;
  static constexpr size_t kKeep = 16384;
};

thread_local std::vector<Node> Parser::items_;
thread_local std::vector<Member> Parser::members_;

Result<Document> parse_value(std::string_view text) { return Parser::run(text, false); }

Result<Document> parse(std::string_view text) { return Parser::run(text, true); }

Result<void> check_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (!is_ws(text[i]))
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
