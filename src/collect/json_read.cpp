#include "collect/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/json_write.hpp"
#include "common/text.hpp"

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
  Writer(TextOut& out, int indent) : out_(out), indent_(indent) {
    if (indent_ >= 0) line_.assign(1 + static_cast<size_t>(indent_) * (kMaxJsonDepth + 2), ' ');
    if (!line_.empty()) line_[0] = '\n';
  }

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
        if (s.begin == s.end) {
          t.append("[]", 2);
          return p;
        }
        t.push_back('[');
        for (const char* q = s.begin; q < s.end;) {
          if (q != s.begin) out_.text().push_back(',');
          newline(level + 1);
          q = value(q, level + 1);
          out_.step();
        }
        newline(level);
        out_.text().push_back(']');
        return p;
      }
      case Object: {
        Span s = container(p);
        if (s.begin == s.end) {
          t.append("{}", 2);
          return p;
        }
        t.push_back('{');
        const size_t first = members_.size();
        sorted_members(s, members_);
        const size_t last = members_.size();
        for (size_t i = first; i < last; ++i) {
          const MemberRef m = members_[i];  // the nested values below push onto the same stack
          if (i != first) out_.text().push_back(',');
          newline(level + 1);
          json::append_quoted(out_.text(), m.key, json::kJsonQuoteUtf8);
          if (indent_ >= 0) out_.text().append(": ", 2);
          else out_.text().push_back(':');
          value(m.value, level + 1);
          out_.step();
        }
        members_.resize(first);
        newline(level);
        out_.text().push_back('}');
        return p;
      }
    }
    return p + 1;
  }

 private:
  void newline(int level) {
    if (indent_ < 0) return;
    const size_t n = 1 + static_cast<size_t>(indent_) * static_cast<size_t>(level);
    if (n <= line_.size()) out_.text().append(line_.data(), n);
    else out_.text().append(line_).append(n - line_.size(), ' ');
  }

  template <class N>
  void append_number(N v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.text().append(buf, r.ptr);
  }

  TextOut& out_;
  int indent_;
  std::string line_;  // a line feed and the deepest indentation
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

// Builds the compact form from the parser's events, refusing a 128th level of nesting before
// its content is read.
class CompactBuilder {
 public:
  using json = nlohmann::json;

  explicit CompactBuilder(std::string& out) : out_(out) {}

  bool null() {
    out_.push_back(static_cast<char>(Null));
    return true;
  }
  bool boolean(bool v) {
    out_.push_back(static_cast<char>(v ? True : False));
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    out_.push_back(static_cast<char>(Int));
    put_varint(out_, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    out_.push_back(static_cast<char>(UInt));
    put_varint(out_, v);
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    char buf[1 + sizeof v];
    buf[0] = static_cast<char>(Float);
    std::memcpy(buf + 1, &v, sizeof v);
    out_.append(buf, sizeof buf);
    return true;
  }
  bool string(json::string_t& s) {
    out_.push_back(static_cast<char>(String));
    put_varint(out_, s.size());
    out_.append(s);
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // never produced by the text parser
  bool key(json::string_t& s) {
    put_varint(out_, s.size());
    out_.append(s);
    return true;
  }
  bool start_object(size_t) { return open(Object); }
  bool start_array(size_t) { return open(Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open(Tag tag) {
    if (++depth_ > kMaxJsonDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    open_.push_back(out_.size());
    out_.push_back(static_cast<char>(tag));
    out_.append(kLengthBytes, '\0');
    return true;
  }

  bool close() {
    const size_t header = open_.back();
    open_.pop_back();
    --depth_;
    set_fixed(&out_[header + 1], out_.size() - (header + 1 + kLengthBytes), kLengthBytes);
    return true;
  }

  std::string& out_;
  std::vector<size_t> open_;
  int depth_ = 0;
  std::string error_;
};

// The plain reader: the grammar of the library parser used below, giving the same values (integers that fit
// stay exact, other numbers become the nearest double, escapes decoded, strings checked to be
// well-formed UTF-8). It knows no error texts: on any fault, and on the rare value it leaves
// to the parser (a number out of the double's range, for one), it answers false and the
// parser reads the text again for the exact outcome.
class PlainReader {
 public:
  PlainReader(std::string_view text, std::string& out)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool run() {
    if (!value(0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(int depth) {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"':
        out_.push_back(static_cast<char>(String));
        return string();
      case 't': return literal("true", True);
      case 'f': return literal("false", False);
      case 'n': return literal("null", Null);
      default: return number();
    }
  }

  bool literal(std::string_view word, Tag tag) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out_.push_back(static_cast<char>(tag));
    return true;
  }

  size_t open(Tag tag) {
    ++p_;
    const size_t header = out_.size();
    out_.push_back(static_cast<char>(tag));
    out_.append(kLengthBytes, '\0');
    return header;
  }

  void close(size_t header) {
    ++p_;
    set_fixed(&out_[header + 1], out_.size() - (header + 1 + kLengthBytes), kLengthBytes);
  }

  // An array or an object: `member` reads one element or one "key": value pair.
  template <class Member>
  bool container(int depth, Tag tag, char closer, Member member) {
    if (depth > kMaxJsonDepth) return false;
    const size_t header = open(tag);
    skip_ws();
    if (p_ < end_ && *p_ == closer) {
      close(header);
      return true;
    }
    for (;;) {
      if (!member()) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != closer) return false;
      close(header);
      return true;
    }
  }

  bool array(int depth) {
    return container(depth, Array, ']', [&] { return value(depth); });
  }

  bool object(int depth) {
    return container(depth, Object, '}', [&] {
      skip_ws();
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      return value(depth);
    });
  }

  // A well-formed UTF-8 sequence at p_: its length, or 0.
  size_t utf8_length() const {
    const text::Utf8Step st = text::decode_utf8_at(text_, static_cast<size_t>(p_ - text_.data()));
    return st.ok ? st.len : 0;
  }

  // The string at p_ (its opening quote), written as its length and its decoded bytes.
  bool string() {
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        put_varint(out_, static_cast<uint64_t>(p_ - start));
        out_.append(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const size_t n = utf8_length();
      if (n == 0) return false;
      p_ += n;
    }
    if (p_ == end_) return false;
    // Escapes: decoded into a scratch buffer first, since the length comes before the bytes.
    scratch_.assign(start, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        put_varint(out_, scratch_.size());
        out_.append(scratch_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (c < 0x80) {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      const size_t n = utf8_length();
      if (n == 0) return false;
      scratch_.append(p_, n);
      p_ += n;
    }
    return false;
  }

  // Four hex digits at p_: their value, or -1.
  int32_t hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = text::hex_value(p_[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    p_ += 4;
    return v;
  }

  bool escape() {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/': scratch_.push_back(e); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': {
        int32_t cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          const int32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(scratch_, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      // Integers that fit stay exact: negative ones signed, the others unsigned.
      if (*start == '-') {
        int64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out_.push_back(static_cast<char>(Int));
          put_varint(out_, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
          return true;
        }
      } else {
        uint64_t v = 0;
        const auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out_.push_back(static_cast<char>(UInt));
          put_varint(out_, v);
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    char buf[1 + sizeof d];
    buf[0] = static_cast<char>(Float);
    std::memcpy(buf + 1, &d, sizeof d);
    out_.append(buf, sizeof buf);
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  std::string& out_;
  std::string scratch_;
};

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
  // The parser would skip a leading UTF-8 byte-order mark; the text must be the value alone.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return unexpected(std::string("syntax error at line 1, column 1: byte-order mark before the value"));
  }
  CompactJson value;
  // Mostly the compact form is a little smaller than the text.
  value.bytes_.reserve(text.size() + 16);
  if (PlainReader(text, value.bytes_).run()) return value;
  value.bytes_.clear();
  CompactBuilder builder(value.bytes_);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    return unexpected(builder.error().empty() ? std::string("parse error") : builder.error());
  }
  return value;
}

Result<nlohmann::json, std::string> parse_json_value(std::string_view text) {
  auto value = read_json_value(text);
  if (!value) return unexpected(std::move(value).error());
  return value->to_json();
}

}  // namespace fw::collect
