/*
 * Byte-level UTF-8 and text helpers shared by the readers and the messages. decode_utf8_at is the
 * core step: validation, lossy repair, debug escaping and white-space trimming all walk a string
 * by calling it at each position. Each then advances by the length it returns, which is at least
 * one even on bad input, so every loop ends. The rest parses and formats numbers and reads
 * environment variables.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace fw::text {

// The caller must pass i < s.size(). The lead byte fixes how many continuation bytes follow and,
// for a few leads, a narrower range for the first one. For example, "é" as C3 A9 gives cp (0x03 <<
// 6) | 0x29 = 0xE9 with len 2.
Utf8Step decode_utf8_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {true, b0, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 0, 1};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    // On failure, len counts the lead plus the continuation bytes already accepted. So a truncated
    // E2 82 at the end returns length 2, and the next step starts after both bytes.
    if (i + len >= s.size()) return {false, 0, len};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < lo || b > hi) return {false, 0, len};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {true, cp, len};
}

// Picks the length by range: U+20AC lies between 0x800 and 0xFFFF, so it becomes the three bytes
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step st = decode_utf8_at(s, i);
    if (!st.ok) return false;
    i += st.len;
  }
  return true;
}

// Works on raw bytes without decoding. Besides C0 controls and DEL, a C2 followed by 80..9F is the
// UTF-8 form of a C1 control.
bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = decode_utf8_at(s, i);
    // Each ill-formed run returned by one step becomes a single three-byte replacement sequence,
    // so well-formed text passes through unchanged.
    if (st.ok) out.append(s.substr(i, st.len));
    else out.append("\xEF\xBF\xBD");
    i += st.len;
  }
  return out;
}

std::string escape_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Step st = decode_utf8_at(s, i);
    // Ill-formed bytes are copied as they are rather than escaped.
    if (!st.ok) {
      out.append(s.substr(i, st.len));
      i += st.len;
      continue;
    }
    switch (st.cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\n': out.append("\\n"); break;
      case U'\r': out.append("\\r"); break;
      case U'\t': out.append("\\t"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (st.cp < 0x20 || st.cp == 0x7F || (st.cp >= 0x80 && st.cp <= 0x9F)) {
          out.append(fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(st.cp)));
        } else {
          out.append(s.substr(i, st.len));
        }
    }
    i += st.len;
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out += escape_debug(s);
  out += '"';
  return out;
}

std::string debug_option_str(const std::optional<std::string>& v) {
  // Renders an optional in the form the debug messages use: Some("x") or None.
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}
std::string debug_option_i64(std::optional<int64_t> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string debug_option_u64(std::optional<uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string debug_option_i32(std::optional<int32_t> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string debug_option_u32(std::optional<uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

bool is_unicode_ws(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_ws(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const Utf8Step st = decode_utf8_at(s, start);
    // The leading scan stops at the first ill-formed byte or non-white character, so bad bytes are
    // kept in the result.
    if (!st.ok || !is_unicode_ws(st.cp)) break;
    start += st.len;
  }
  // Walk forwards so that ill-formed bytes are never mistaken for part of a character;
  // `end` follows the last byte that is not trimmable white space.
  size_t end = start;
  size_t i = start;
  while (i < s.size()) {
    const Utf8Step st = decode_utf8_at(s, i);
    i += st.len;
    // If everything after start is white space, end stays at start and the result is empty.
    if (!st.ok || !is_unicode_ws(st.cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::optional<uint64_t> parse_u64(std::string_view s, LeadingPlus plus) {
  if (plus == LeadingPlus::Allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying whenever v * 10 + d would exceed the maximum. A lone "+", a minus
    // sign or any other character also yields nullopt.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> getenv_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view sv(v);
  // An unset variable and one whose value is not valid UTF-8 both come back as nullopt.
  if (!is_valid_utf8(sv)) return std::nullopt;
  return std::string(sv);
}

std::string format_f64_display(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  // The shortest round-trip digits in scientific form ("-1.2345e-07"), then laid out
  // positionally.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // value = 0.digits * 10^(exp + 1)
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // 1.5e-07 gives digits "15" and exp -7, so point is -6 and the text is "0.", then six zeros,
  // then "15". 12345.6 gives "123456" with point 5 and becomes "12345.6". 1.0 gives "1" with point
  // 1 and no decimal point.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace fw::text
