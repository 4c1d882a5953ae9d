#include "collect/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/json_scan.hpp"
#include "common/json_write.hpp"

namespace fw::collect {

namespace {

// The encoding. Every value starts with its tag:
//   Null, False, True                       nothing more
//   Int                                     the value zigzag-encoded as a varint
//   UInt                                    the value as a varint
//   Float                                   the 8 bytes of the double
//   String                                  varint byte length, the bytes
//   Array, Object                           8-byte content length, the content
// An array's content is its values; an object's content is its members in document order, each
// a key (varint byte length, the bytes) followed by its value. Lengths are little-endian.
enum Tag : uint8_t { Null, False, True, Int, UInt, Float, String, Array, Object };

constexpr size_t kLengthBytes = 8;

void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

uint64_t get_varint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

uint64_t get_fixed(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void set_fixed(char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A container's content: [begin, end).
struct Span {
  const char* begin;
  const char* end;
};

// For a container tag at `p`: its content, with `p` moved past it.
Span container(const char*& p) {
  const uint64_t len = get_fixed(p + 1, kLengthBytes);
  Span s{p + 1 + kLengthBytes, p + 1 + kLengthBytes + len};
  p = s.end;
  return s;
}

// The position after the value at `p`.
const char* skip_value(const char* p) {
  switch (static_cast<Tag>(*p)) {
    case Null:
    case False:
    case True: return p + 1;
    case Int:
    case UInt: {
      ++p;
      get_varint(p);
      return p;
    }
    case Float: return p + 1 + sizeof(double);
    case String: {
      ++p;
      const uint64_t n = get_varint(p);
      return p + n;
    }
    case Array:
    case Object: {
      container(p);
      return p;
    }
  }
  return p + 1;
}

std::string_view get_string(const char*& p) {
  const uint64_t n = get_varint(p);
  std::string_view s(p, n);
  p += n;
  return s;
}

struct MemberRef {
  std::string_view key;
  const char* value;
};

// Lists the members of the object content `s` onto `stack`, sorted by key; of members with the
// same key only the last one stays.
void sorted_members(Span s, std::vector<MemberRef>& stack) {
  const size_t first = stack.size();
  for (const char* p = s.begin; p < s.end;) {
    std::string_view key = get_string(p);
    stack.push_back({key, p});
    p = skip_value(p);
  }
  auto begin = stack.begin() + static_cast<ptrdiff_t>(first);
  if (!std::is_sorted(begin, stack.end(), [](const MemberRef& a, const MemberRef& b) { return a.key < b.key; })) {
    std::stable_sort(begin, stack.end(), [](const MemberRef& a, const MemberRef& b) { return a.key < b.key; });
  }
  // Keep the last of every run of equal keys.
  size_t out = first;
  for (size_t i = first; i < stack.size(); ++i) {
    if (i + 1 < stack.size() && stack[i + 1].key == stack[i].key) continue;
    stack[out++] = stack[i];
  }
  stack.resize(out);
}

class Writer {
 public:
  Writer(TextOut& out, int indent) : out_(out), indent_(indent) {}

  // Writes the value at `p` at nesting `level`; returns the position after it.
  const char* value(const char* p, int level) {
    std::string& t = out_.text();
    const auto tag = static_cast<Tag>(*p);
    switch (tag) {
      case Null:
        t.append("null", 4);
        return p + 1;
      case False:
        t.append("false", 5);
        return p + 1;
      case True:
        t.append("true", 4);
        return p + 1;
      case Int: {
        ++p;
        const uint64_t z = get_varint(p);
        const int64_t v = static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
        append_number(v);
        return p;
      }
      case UInt: {
        ++p;
        append_number(get_varint(p));
        return p;
      }
      case Float: {
        double d;
        std::memcpy(&d, p + 1, sizeof d);
        if (std::isfinite(d)) json::append_f64(t, d);
        else t.append("null", 4);
        return p + 1 + sizeof d;
      }
      case String: {
        ++p;
        json::append_quoted(t, get_string(p), json::kJsonQuoteUtf8);
        return p;
      }
      case Array: {
        Span s = container(p);
        json::ContainerLayout layout(t, indent_, level, '[', ']');
        for (const char* q = s.begin; q < s.end;) {
          layout.entry();
          q = value(q, level + 1);
          out_.step();
        }
        layout.end();
        return p;
      }
      case Object: {
        Span s = container(p);
        json::ContainerLayout layout(t, indent_, level, '{', '}');
        const size_t first = members_.size();
        sorted_members(s, members_);
        const size_t last = members_.size();
        for (size_t i = first; i < last; ++i) {
          const MemberRef m = members_[i];  // the nested values below push onto the same stack
          layout.entry();
          json::append_quoted(t, m.key, json::kJsonQuoteUtf8);
          layout.colon();
          value(m.value, level + 1);
          out_.step();
        }
        members_.resize(first);
        layout.end();
        return p;
      }
    }
    return p + 1;
  }

 private:
  template <class N>
  void append_number(N v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.text().append(buf, r.ptr);
  }

  TextOut& out_;
  int indent_;
  std::vector<MemberRef> members_;
};

nlohmann::json tree(const char*& p) {
  const auto tag = static_cast<Tag>(*p);
  switch (tag) {
    case Null: ++p; return nullptr;
    case False: ++p; return false;
    case True: ++p; return true;
    case Int: {
      ++p;
      const uint64_t z = get_varint(p);
      return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
    }
    case UInt: {
      ++p;
      return get_varint(p);
    }
    case Float: {
      double d;
      std::memcpy(&d, p + 1, sizeof d);
      p += 1 + sizeof d;
      return d;
    }
    case String: {
      ++p;
      return std::string(get_string(p));
    }
    case Array: {
      Span s = container(p);
      nlohmann::json a = nlohmann::json::array();
      for (const char* q = s.begin; q < s.end;) a.push_back(tree(q));
      return a;
    }
    case Object: {
      Span s = container(p);
      nlohmann::json o = nlohmann::json::object();
      for (const char* q = s.begin; q < s.end;) {
        std::string key(get_string(q));
        o[std::move(key)] = tree(q);  // a later duplicate replaces the earlier one
      }
      return o;
    }
  }
  ++p;
  return nullptr;
}

// Builds the compact form from the grammar's events. Values are those of the library reader
// that once read plugin outputs: integers exact where they fit 64 bits (non-negative ones
// unsigned, negative ones signed, "-0" the integer 0), any other number the nearest double;
// a number too large for a double is refused.
class CompactBuilder : public json::scan::StrictStrings {
 public:
  CompactBuilder(std::string_view text, std::string& out) : s_(text), out_(out) {}

  bool null_value(size_t, size_t) {
    out_.push_back(static_cast<char>(Null));
    return true;
  }
  bool boolean(bool v, size_t, size_t) {
    out_.push_back(static_cast<char>(v ? True : False));
    return true;
  }
  bool number(const json::scan::Number& t) {
    token_ = t.begin;
    const char* b = s_.data() + t.begin;
    const char* e = s_.data() + t.end;
    if (t.integral && t.negative) {
      int64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc()) {
        out_.push_back(static_cast<char>(Int));
        put_varint(out_, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
        return true;
      }
    } else if (t.integral) {
      uint64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc()) {
        out_.push_back(static_cast<char>(UInt));
        put_varint(out_, v);
        return true;
      }
    }
    double d = 0;
    if (std::from_chars(b, e, d).ec == std::errc::result_out_of_range) {
      // Beyond the range where from_chars answers (subnormal, underflowing or overflowing):
      // strtod's value, as the library's.
      const std::string text(b, e);
      d = std::strtod(text.c_str(), nullptr);
    }
    if (!std::isfinite(d)) {
      error_ = "[json.exception.out_of_range.406] number overflow parsing '" + std::string(b, e) + "'";
      return false;
    }
    char buf[1 + sizeof d];
    buf[0] = static_cast<char>(Float);
    std::memcpy(buf + 1, &d, sizeof d);
    out_.append(buf, sizeof buf);
    return true;
  }
  bool string(std::string_view v, size_t b, size_t) {
    token_ = b;
    out_.push_back(static_cast<char>(String));
    put_varint(out_, v.size());
    out_.append(v);
    return true;
  }
  bool key(std::string_view k, size_t b, size_t) {
    token_ = b;
    put_varint(out_, k.size());
    out_.append(k);
    return true;
  }
  void colon(size_t) {}
  bool begin_array(size_t) { return open(Array); }
  bool begin_object(size_t) { return open(Object); }
  bool end_array(size_t) { return close(); }
  bool end_object(size_t) { return close(); }

  const std::string& error() const { return error_; }
  // The first byte of the last string or number read (0 before any).
  size_t last_token() const { return token_; }

 private:
  bool open(Tag tag) {
    open_.push_back(out_.size());
    out_.push_back(static_cast<char>(tag));
    out_.append(kLengthBytes, '\0');
    return true;
  }

  bool close() {
    const size_t header = open_.back();
    open_.pop_back();
    set_fixed(&out_[header + 1], out_.size() - (header + 1 + kLengthBytes), kLengthBytes);
    return true;
  }

  std::string_view s_;
  std::string& out_;
  std::vector<size_t> open_;
  size_t token_ = 0;
  std::string error_;
};

// ---- The messages of the library reader ----
//
// Plugin outputs were read by nlohmann-json's parser before, and its messages reach the logs and
// the report document (the lost marker of qoz_error.json), so they are kept to the letter. That
// parser cuts the text into tokens and judges them one at a time: a message names the token at
// fault (its kind, or the lexer's complaint with the bytes read since the last string or number
// began) and the place after the last byte read, counted in bytes from 1, the end of the input
// counting as one more.

// What the library's lexer makes of the token at `at`.
struct LibToken {
  const char* kind = nullptr;  // a well-formed token: "number literal", "'['", "end of input", ...
  std::string error;           // or the lexer's complaint
  size_t end = 0;              // one past the last byte read
  bool read_end = false;       // the end of the input was read as well
  bool number = false;         // a number: the byte after it was read and put back
};

std::string control_character_error(unsigned char c) {
  static constexpr const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                             "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                             "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                             "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  const char* shorter = nullptr;
  switch (c) {
    case '\b': shorter = "\\b"; break;
    case '\t': shorter = "\\t"; break;
    case '\n': shorter = "\\n"; break;
    case '\f': shorter = "\\f"; break;
    case '\r': shorter = "\\r"; break;
    default: break;
  }
  char code[8];
  std::snprintf(code, sizeof code, "%04X", c);
  std::string e = std::string("invalid string: control character U+") + code + " (" + kNames[c] +
                  ") must be escaped to \\u" + code;
  if (shorter) e += std::string(" or ") + shorter;
  return e;
}

std::string lexer_error(std::string_view text, const json::scan::Stop& st) {
  using F = json::scan::Fault;
  switch (st.fault) {
    case F::StringEnd: return "invalid string: missing closing quote";
    case F::ControlCharacter: return control_character_error(static_cast<unsigned char>(text[st.at - 1]));
    case F::BadEscape: return "invalid string: forbidden character after backslash";
    case F::BadHexDigit: return "invalid string: '\\u' must be followed by 4 hex digits";
    case F::TrailingSurrogateFirst: return "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
    case F::LeadingSurrogateAlone:
    case F::LeadingSurrogateNoU:
    case F::LeadingSurrogateUnpaired:
      return "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    case F::IllFormedUtf8: return "invalid string: ill-formed UTF-8 byte";
    case F::DigitAfterMinus: return "invalid number; expected digit after '-'";
    case F::DigitAfterDot: return "invalid number; expected digit after '.'";
    case F::DigitAfterExponent: return "invalid number; expected '+', '-', or digit after exponent";
    case F::DigitAfterSign: return "invalid number; expected digit after exponent sign";
    default: return "invalid literal";
  }
}

LibToken lib_token(std::string_view text, size_t at) {
  const size_t n = text.size();
  LibToken t;
  t.end = at + 1;
  // Before its first token the library reads a byte-order mark, if the text begins like one.
  if (at == 0 && n > 0 && static_cast<unsigned char>(text[0]) == 0xEF) {
    t.error = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
    const size_t want = static_cast<unsigned char>(text[1 % n]) == 0xBB ? 3 : 2;
    t.end = std::min(want, n);
    t.read_end = n < want;
    return t;
  }
  if (at == n) {
    t.kind = "end of input";
    t.end = n;
    t.read_end = true;
    return t;
  }
  json::scan::Scanner sc(text);
  auto lexer_fault = [&] {
    t.error = lexer_error(text, sc.stop());
    t.end = sc.stop().at;
    t.read_end = sc.stop().at_end;
    return t;
  };
  switch (text[at]) {
    case '[': t.kind = "'['"; break;
    case ']': t.kind = "']'"; break;
    case '{': t.kind = "'{'"; break;
    case '}': t.kind = "'}'"; break;
    case ':': t.kind = "':'"; break;
    case ',': t.kind = "','"; break;
    case '\0': t.kind = "end of input"; break;  // the library's end of the input
    case 't':
    case 'f':
    case 'n': {
      static constexpr std::string_view kWords[] = {"true", "false", "null"};
      const size_t w = text[at] == 't' ? 0 : text[at] == 'f' ? 1 : 2;
      if (!sc.literal(at, kWords[w], t.end)) return lexer_fault();
      t.kind = w == 0 ? "true literal" : w == 1 ? "false literal" : "null literal";
      break;
    }
    case '"': {
      json::scan::StrictStrings strict;
      std::string_view v;
      if (!sc.string(at, strict, v, t.end)) return lexer_fault();
      t.kind = "string literal";
      break;
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      json::scan::Number num;
      if (!sc.number(at, num)) return lexer_fault();
      t.kind = "number literal";
      t.end = num.end;
      t.number = true;
      break;
    }
    default: t.error = "invalid literal"; break;
  }
  return t;
}

// " at line L, column C" after the token.
std::string lib_position(std::string_view text, const LibToken& t) {
  size_t line = 1, line_start = 0;
  for (const char* c = text.data(); c < text.data() + t.end;) {
    const void* nl = std::memchr(c, '\n', static_cast<size_t>(text.data() + t.end - c));
    if (!nl) break;
    ++line;
    c = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(c - text.data());
  }
  size_t column = t.end - line_start + (t.read_end ? 1 : 0);
  // A line feed read after a number and put back leaves the column at 0.
  if (t.number && t.end < text.size() && text[t.end] == '\n') column = 0;
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The bytes read, with control characters as <U+XXXX>.
std::string lib_read_text(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "<U+%04X>", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string lib_error(std::string_view text, const json::scan::Stop& st, const CompactBuilder& b) {
  using C = json::scan::Context;
  using F = json::scan::Fault;
  if (st.fault == F::TooDeep) return "recursion limit exceeded";
  if (st.fault == F::Handler) return b.error();
  const size_t at = st.fault == F::Unexpected ? st.at : st.start;
  const LibToken tok = lib_token(text, at);
  const char* context = "value";
  const char* expected = nullptr;
  switch (st.context) {
    case C::Value:
    case C::FirstItem:
    case C::NextItem:
      if (tok.error.empty()) expected = "'[', '{', or a literal";
      break;
    case C::AfterItem: context = "array", expected = "']'"; break;
    case C::FirstKey:
    case C::NextKey: context = "object key", expected = "string literal"; break;
    case C::Colon: context = "object separator", expected = "':'"; break;
    case C::AfterMember: context = "object", expected = "'}'"; break;
    case C::End: expected = "end of input"; break;
  }
  std::string msg = "[json.exception.parse_error.101] parse error" + lib_position(text, tok) +
                    ": syntax error while parsing " + context + " - ";
  if (!tok.error.empty()) {
    // A string or number starts what is read anew; anything else adds to what came before.
    const char c = text[at];
    const size_t from = c == '"' || c == '-' || (c >= '0' && c <= '9') ? at : b.last_token();
    msg += tok.error + "; last read: '" + lib_read_text(text.substr(from, std::min(tok.end, text.size()) - from)) + "'";
  } else {
    msg += std::string("unexpected ") + tok.kind;
  }
  if (expected) msg += std::string("; expected ") + expected;
  return msg;
}

}  // namespace

bool CompactJson::is_object() const { return !bytes_.empty() && static_cast<Tag>(bytes_[0]) == Object; }

bool CompactJson::has_member(std::string_view key) const {
  if (!is_object()) return false;
  const char* p = bytes_.data();
  Span s = container(p);
  for (const char* q = s.begin; q < s.end;) {
    if (get_string(q) == key) return true;
    q = skip_value(q);
  }
  return false;
}

nlohmann::json CompactJson::to_json() const {
  if (bytes_.empty()) return nullptr;
  const char* p = bytes_.data();
  return tree(p);
}

void CompactJson::write(TextOut& out, int indent, int level) const {
  if (bytes_.empty()) return;
  Writer w(out, indent);
  w.value(bytes_.data(), level);
  out.step();
}

void CompactJson::shrink_to_fit() { bytes_.shrink_to_fit(); }

Result<CompactJson, std::string> read_json_value(std::string_view text) {
  // The library would skip a leading UTF-8 byte-order mark; the text must be the value alone.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(std::string("syntax error at line 1, column 1: byte-order mark before the value"));
  }
  CompactJson value;
  // Mostly the compact form is a little smaller than the text.
  value.bytes_.reserve(text.size() + 16);
  CompactBuilder builder(text, value.bytes_);
  json::scan::Reader<CompactBuilder> reader(text, builder);
  if (reader.read(true)) return value;
  const json::scan::Stop& st = reader.stop();
  // The library takes a NUL byte between tokens for the end of the input.
  if (st.fault == json::scan::Fault::Unexpected && st.context == json::scan::Context::End && text[st.at] == '\0')
    return value;
  return unexpected(lib_error(text, st, builder));
}

}  // namespace fw::collect
