// The JSON grammar, written once. `Reader` walks a text, hands every value, key and bracket to a
// handler as it meets them, and stops at the first thing the grammar does not allow, saying in
// neutral terms what it met and where (`Stop`). The readers built on it turn those terms into
// their own messages and their own values: the strict tree reader of json.hpp (control
// requests and replies, the legacy configuration) and the plugin-output reader of the
// collection, which writes the texts of the library that once read those outputs.
//
// The grammar is RFC 8259's: one value, white space (space, tab, line feed, carriage return)
// around tokens, arrays and objects nested at most kMaxDepth levels. What a reader does with a
// string's flaws that leave the text well-formed (a surrogate escape out of place, ill-formed
// UTF-8) is its handler's choice: `kLenientStrings` lets the reader go on with U+FFFD in their
// place, reporting each to the handler; otherwise they stop it.
//
// Offsets. For a fault at a place where a token was expected (`Unexpected`, `TooDeep`), `at` is
// the offset of the byte that stands there, or the text's size at its end. For a fault inside a
// token, `at` is one past the byte that shows the fault; `at_end` tells that it was the end of
// the input instead (then `at` is the text's size).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace fw::json::scan {

// Arrays and objects nest at most this deep, the outermost counting as the first level.
inline constexpr size_t kMaxDepth = 127;

// Where the reader stands: what it would take there.
enum class Context : uint8_t {
  Value,        // a value: the whole text's, or a member's after its `:`
  FirstItem,    // after `[`: a value or `]`
  NextItem,     // after `,` in an array: a value
  AfterItem,    // after an array element: `,` or `]`
  FirstKey,     // after `{`: a key or `}`
  NextKey,      // after `,` in an object: a key
  Colon,        // after a key: `:`
  AfterMember,  // after a member's value: `,` or `}`
  End,          // after the whole value: nothing but white space
};

enum class Fault : uint8_t {
  Unexpected,  // the byte at `at` (or the end) is not what the context takes
  TooDeep,     // the bracket at `at` would open level kMaxDepth + 1
  // In a string.
  StringEnd,          // the input ends inside it
  ControlCharacter,   // a byte below 0x20
  BadEscape,          // a backslash followed by a byte that starts no escape
  BadHexDigit,        // `\u` not followed by four hex digits (they would begin at `hex`)
  TrailingSurrogateFirst,   // \uDC00..\uDFFF with no leading surrogate before it
  LeadingSurrogateAlone,    // \uD800..\uDBFF followed by something other than a backslash
  LeadingSurrogateNoU,      // ... by a backslash and something other than `u`
  LeadingSurrogateUnpaired, // ... by an escape that is not a trailing surrogate
  IllFormedUtf8,            // a byte that neither starts nor continues a UTF-8 sequence
  // In a number.
  DigitAfterMinus,
  DigitAfterDot,
  DigitAfterExponent,  // after `e` or `E`: a sign or a digit
  DigitAfterSign,
  // In `true`, `false` or `null`.
  BadLiteral,
  // The handler refused what it was given.
  Handler,
};

struct Stop {
  Fault fault = Fault::Unexpected;
  Context context = Context::Value;
  size_t start = 0;  // the first byte of the token at fault (for Unexpected and TooDeep: `at`)
  size_t at = 0;
  bool at_end = false;
  size_t hex = 0;  // BadHexDigit: where the four digits would begin
};

// A number token: its text is [begin, end).
struct Number {
  size_t begin = 0;
  size_t end = 0;
  bool negative = false;
  bool integral = true;  // neither fraction nor exponent
};

// A handler that takes no string flaw: the first stops the reader.
struct StrictStrings {
  static constexpr bool kLenientStrings = false;
  void string_flaw(Fault, size_t) {}
};

namespace detail {

// Bytes that stand for themselves inside a string: not the quote, not the backslash, not a
// control character, not the start of a multi-byte sequence.
struct PlainInString {
  bool plain[256];
};
constexpr PlainInString make_plain_in_string() {
  PlainInString t{};
  for (int c = 0; c < 256; ++c) t.plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  return t;
}
inline constexpr PlainInString kPlainInString = make_plain_in_string();

// The offset of the first byte from `i` on that does not stand for itself inside a string, or
// the text's size. Eight bytes at a time (the first of them the lowest), then byte by byte.
static_assert(std::endian::native == std::endian::little);
inline size_t plain_run_end(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  const auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= s.size()) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Per byte: a quote, a backslash, below 0x20 or from 0x80 up. The lowest flag of each test
    // is exact (a borrow only runs upward), so is the lowest of them all.
    const uint64_t stop = zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) |
                          ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
    if (stop) return i + static_cast<size_t>(std::countr_zero(stop) / 8);
    i += 8;
  }
  while (i < s.size() && kPlainInString.plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace detail

// The tokens. Each function reads one token whose first byte is at the given offset; on a
// fault it fills `stop` (all but `context`) and returns false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), n_(text.size()) {}

  const Stop& stop() const { return stop_; }

  // The literal `word` ("true", "false", "null") at `b`; `end` is set past it.
  bool literal(size_t b, std::string_view word, size_t& end) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (b + k == n_) return fail(Fault::BadLiteral, b, n_, true);
      if (s_[b + k] != word[k]) return fail(Fault::BadLiteral, b, b + k + 1, false);
    }
    end = b + word.size();
    return true;
  }

  // The number at `b` (a sign or a digit).
  bool number(size_t b, Number& out) {
    using detail::is_digit;
    size_t i = b;
    out.negative = s_[i] == '-';
    if (out.negative) ++i;
    if (i == n_) return fail(Fault::DigitAfterMinus, b, n_, true);
    if (s_[i] == '0') {
      ++i;
    } else if (is_digit(s_[i])) {
      while (++i < n_ && is_digit(s_[i])) {
      }
    } else {
      return fail(Fault::DigitAfterMinus, b, i + 1, false);
    }
    out.integral = true;
    if (i < n_ && s_[i] == '.') {
      out.integral = false;
      if (++i == n_) return fail(Fault::DigitAfterDot, b, n_, true);
      if (!is_digit(s_[i])) return fail(Fault::DigitAfterDot, b, i + 1, false);
      while (++i < n_ && is_digit(s_[i])) {
      }
    }
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      out.integral = false;
      if (++i == n_) return fail(Fault::DigitAfterExponent, b, n_, true);
      if (s_[i] == '+' || s_[i] == '-') {
        if (++i == n_) return fail(Fault::DigitAfterSign, b, n_, true);
        if (!is_digit(s_[i])) return fail(Fault::DigitAfterSign, b, i + 1, false);
      } else if (!is_digit(s_[i])) {
        return fail(Fault::DigitAfterExponent, b, i + 1, false);
      }
      while (++i < n_ && is_digit(s_[i])) {
      }
    }
    out.begin = b;
    out.end = i;
    return true;
  }

  // The string whose opening quote is at `b`; `end` is set past its closing quote. `value` is
  // its content decoded: a view of the text when it holds neither escape nor flaw, else of a
  // buffer that the next string replaces. Flaws go to `h.string_flaw` when the handler is
  // lenient.
  template <class H>
  bool string(size_t b, H& h, std::string_view& value, size_t& end) {
    size_t i = b + 1;
    size_t run = i;        // the first byte not yet copied into buf_
    bool decoded = false;  // the value is in buf_
    auto decode = [&] {
      if (!decoded) buf_.clear();
      decoded = true;
      buf_.append(s_.data() + run, i - run);
    };
    for (;;) {
      i = detail::plain_run_end(s_, i);
      if (i == n_) return fail(Fault::StringEnd, b, n_, true);
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        if (decoded) {
          buf_.append(s_.data() + run, i - run);
          value = buf_;
        } else {
          value = s_.substr(b + 1, i - b - 1);
        }
        end = i + 1;
        return true;
      }
      if (c == '\\') {
        decode();
        if (!escape(b, i, h)) return false;
        run = i;
        continue;
      }
      if (c < 0x20) return fail(Fault::ControlCharacter, b, i + 1, false);
      // A byte from 0x80 up: one UTF-8 sequence, checked by the ranges of well-formed UTF-8.
      const size_t bad = utf8_sequence(i);
      if (bad == i) {
        i = utf8_end_;
        continue;
      }
      if (!flaw(h, Fault::IllFormedUtf8, b, bad)) return false;
      decode();
      text::append_utf8(buf_, 0xFFFD);
      // A byte that starts nothing is dropped; a byte that breaks a sequence is read again.
      i = bad == kLeadIsBad ? i + 1 : bad;
      run = i;
    }
  }

 private:
  static constexpr size_t kLeadIsBad = static_cast<size_t>(-1);

  bool fail(Fault f, size_t start, size_t at, bool at_end, size_t hex = 0) {
    stop_.fault = f;
    stop_.start = start;
    stop_.at = at;
    stop_.at_end = at_end;
    stop_.hex = hex;
    return false;
  }

  // A flaw noticed on the byte at `bad` (or at the end of the input): a fault of the token
  // for a strict handler, else reported and gone past. At the end of the input the string
  // cannot go on either way.
  template <class H>
  bool flaw(H& h, Fault f, size_t b, size_t bad) {
    if (bad == n_) return fail(H::kLenientStrings ? Fault::StringEnd : f, b, n_, true);
    const size_t at = bad == kLeadIsBad ? utf8_lead_ + 1 : bad + 1;
    if constexpr (!H::kLenientStrings) {
      return fail(f, b, at, false);
    } else {
      h.string_flaw(f, at);
      return true;
    }
  }

  // The UTF-8 sequence at `i`: returns i when it is well-formed (utf8_end_ is set past it),
  // kLeadIsBad when the byte at i starts no sequence, else the offset of the byte that breaks
  // it (the text's size when it ends first).
  size_t utf8_sequence(size_t i) {
    const auto c = static_cast<unsigned char>(s_[i]);
    unsigned lo = 0x80, hi = 0xBF, more = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      utf8_lead_ = i;
      return kLeadIsBad;
    }
    size_t k = i + 1;
    for (unsigned m = 0; m < more; ++m, ++k, lo = 0x80, hi = 0xBF) {
      if (k == n_) return n_;
      const auto d = static_cast<unsigned char>(s_[k]);
      if (d < lo || d > hi) return k;
    }
    utf8_end_ = k;
    return i;
  }

  // Four hex digits at `h`.
  bool hex4(size_t b, size_t& h, uint32_t& v) {
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (h + k == n_) return fail(Fault::BadHexDigit, b, n_, true, h);
      const int d = text::hex_value(s_[h + k]);
      if (d < 0) return fail(Fault::BadHexDigit, b, h + k + 1, false, h);
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    h += 4;
    return true;
  }

  // The escape whose backslash is at `i`; `i` is moved past what was taken.
  template <class H>
  bool escape(size_t b, size_t& i, H& h) {
    if (i + 1 == n_) return fail(Fault::BadEscape, b, n_, true);
    char plain = 0;
    switch (s_[i + 1]) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(Fault::BadEscape, b, i + 2, false);
    }
    if (plain) {
      buf_.push_back(plain);
      i += 2;
      return true;
    }
    size_t p = i + 2;
    uint32_t first = 0;
    if (!hex4(b, p, first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) {
      if (!flaw(h, Fault::TrailingSurrogateFirst, b, p - 1)) return false;
      text::append_utf8(buf_, 0xFFFD);
      i = p;
      return true;
    }
    if (first < 0xD800 || first > 0xDBFF) {
      text::append_utf8(buf_, first);
      i = p;
      return true;
    }
    // A leading surrogate: an escaped trailing one must follow. What is not part of such an
    // escape is read again after the flaw.
    if (p == n_ || s_[p] != '\\') {
      if (!flaw(h, Fault::LeadingSurrogateAlone, b, p)) return false;
      text::append_utf8(buf_, 0xFFFD);
      i = p;
      return true;
    }
    if (p + 1 == n_ || s_[p + 1] != 'u') {
      if (!flaw(h, Fault::LeadingSurrogateNoU, b, p + 1)) return false;
      text::append_utf8(buf_, 0xFFFD);
      i = p;
      return true;
    }
    p += 2;
    uint32_t second = 0;
    if (!hex4(b, p, second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      if (!flaw(h, Fault::LeadingSurrogateUnpaired, b, p - 1)) return false;
      text::append_utf8(buf_, 0xFFFD);
      text::append_utf8(buf_, second >= 0xD800 && second <= 0xDBFF ? 0xFFFD : second);
      i = p;
      return true;
    }
    text::append_utf8(buf_, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    i = p;
    return true;
  }

  std::string_view s_;
  size_t n_;
  Stop stop_;
  std::string buf_;  // the decoded content of the last string with escapes or flaws
  size_t utf8_end_ = 0;
  size_t utf8_lead_ = 0;
};

// The grammar. The handler receives, in text order (offsets: a token's first byte and one past
// its last; a bracket's offset):
//   bool null_value(size_t b, size_t e);  bool boolean(bool v, size_t b, size_t e);
//   bool number(const Number& t);         bool string(std::string_view v, size_t b, size_t e);
//   bool key(std::string_view k, size_t b, size_t e);   void colon(size_t at);
//   bool begin_array(size_t at);  bool end_array(size_t e);
//   bool begin_object(size_t at); bool end_object(size_t e);
//   static constexpr bool kLenientStrings;  void string_flaw(Fault f, size_t at);
// A `false` from the handler stops the reader with Fault::Handler; the handler keeps its reason.
template <class H>
class Reader {
 public:
  Reader(std::string_view text, H& h) : sc_(text), s_(text), n_(text.size()), h_(h) {}

  // One value, and with `whole` nothing but white space after it.
  bool read(bool whole) {
    skip_ws();
    if (!value(Context::Value)) return false;
    if (!whole) return true;
    skip_ws();
    return i_ == n_ || unexpected(Context::End);
  }

  const Stop& stop() const { return stop_; }

 private:
  void skip_ws() {
    while (i_ < n_ && detail::is_ws(s_[i_])) ++i_;
  }

  bool unexpected(Context c) { return structural(Fault::Unexpected, c, i_); }
  bool structural(Fault f, Context c, size_t at) {
    stop_ = Stop{f, c, at, at, at == n_, 0};
    return false;
  }
  bool token_fault(Context c) {
    stop_ = sc_.stop();
    stop_.context = c;
    return false;
  }
  bool refused(Context c, size_t start) {
    stop_ = Stop{Fault::Handler, c, start, start, false, 0};
    return false;
  }

  // At a value's first byte (white space skipped).
  bool value(Context c) {
    const size_t b = i_;
    if (b == n_) return unexpected(c);
    size_t e = 0;
    switch (s_[b]) {
      case '{': return container<true>(c);
      case '[': return container<false>(c);
      case '"': {
        std::string_view v;
        if (!sc_.string(b, h_, v, e)) return token_fault(c);
        if (!h_.string(v, b, e)) return refused(c, b);
        break;
      }
      case 't':
        if (!sc_.literal(b, "true", e)) return token_fault(c);
        if (!h_.boolean(true, b, e)) return refused(c, b);
        break;
      case 'f':
        if (!sc_.literal(b, "false", e)) return token_fault(c);
        if (!h_.boolean(false, b, e)) return refused(c, b);
        break;
      case 'n':
        if (!sc_.literal(b, "null", e)) return token_fault(c);
        if (!h_.null_value(b, e)) return refused(c, b);
        break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number t;
        if (!sc_.number(b, t)) return token_fault(c);
        if (!h_.number(t)) return refused(c, b);
        e = t.end;
        break;
      }
      default: return unexpected(c);
    }
    i_ = e;
    return true;
  }

  // An array or an object, at its opening bracket.
  template <bool kObject>
  bool container(Context c) {
    const size_t open = i_;
    if (depth_ == kMaxDepth) return structural(Fault::TooDeep, c, open);
    ++depth_;
    if (!(kObject ? h_.begin_object(open) : h_.begin_array(open))) return refused(c, open);
    const char close = kObject ? '}' : ']';
    ++i_;
    skip_ws();
    bool more = i_ == n_ || s_[i_] != close;
    for (bool first = true; more; first = false) {
      const bool entry = kObject ? member(first ? Context::FirstKey : Context::NextKey)
                                 : value(first ? Context::FirstItem : Context::NextItem);
      if (!entry || !next_entry(close, kObject ? Context::AfterMember : Context::AfterItem, more)) return false;
    }
    ++i_;
    --depth_;
    return (kObject ? h_.end_object(i_) : h_.end_array(i_)) || refused(c, open);
  }

  // A key, its `:` and its value.
  bool member(Context key) {
    if (i_ == n_ || s_[i_] != '"') return unexpected(key);
    const size_t kb = i_;
    std::string_view k;
    size_t ke = 0;
    if (!sc_.string(kb, h_, k, ke)) return token_fault(key);
    if (!h_.key(k, kb, ke)) return refused(key, kb);
    i_ = ke;
    skip_ws();
    if (i_ == n_ || s_[i_] != ':') return unexpected(Context::Colon);
    h_.colon(i_);
    ++i_;
    skip_ws();
    return value(Context::Value);
  }

  // After an entry of a container: `,` and on to the next entry (`more`), or the closing
  // bracket (not `more`).
  bool next_entry(char close, Context after, bool& more) {
    skip_ws();
    more = i_ == n_ || s_[i_] != close;
    if (!more) return true;
    if (i_ == n_ || s_[i_] != ',') return unexpected(after);
    ++i_;
    skip_ws();
    return true;
  }

  // The position is kept apart from the text's size: read together with it as one wide load,
  // right after it was stored, it would stall every value.
  size_t i_ = 0;
  Scanner sc_;
  std::string_view s_;
  size_t n_;
  size_t depth_ = 0;
  H& h_;
  Stop stop_;
};

}  // namespace fw::json::scan
