/*
 * Turns doubles, strings and nlohmann values into JSON text. append_f64 reshapes the shortest
 * scientific digits from std::to_chars into positional or exponent form. append_quoted copies runs
 * of plain bytes in single appends and escapes or replaces the rest. write_value walks a value
 * recursively, with ContainerLayout placing brackets, commas and indentation, and both writers
 * handle the leaves. to_nlohmann checks a Document subtree for faults before converting it node by
 * node.
 */
#include "common/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"

namespace fw::json {

void append_f64(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back as v, for example
  // "2.5e-07"; 64 bytes hold any double in this form.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int len = 0;
  // Gathers the significand digits without the point: "2.5e-07" gives digits "25" and len 2.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  int exp10 = 0;
  // Skips the 'e' and a leading '+', which from_chars rejects; a '-' is parsed as part of the
  // exponent.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  // 10^(kk-1) <= |v| < 10^kk
  const int kk = exp10 + 1;
  // k is the number of zeros between the last digit and the point. For 1.5e10, digits are "15", kk
  // is 11 and k is 9, giving 15000000000.0.
  const int k = kk - len;
  // Also covers zero: "0e+00" gives digits "0", kk 1 and k 0, so the output is "0.0".
  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<size_t>(len));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<size_t>(len - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(len));
  } else {
    // Exponent form without '+' or leading zeros: 2.5e-7 has kk -6 and prints exponent kk-1,
    // giving "2.5e-7".
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(len - 1));
    }
    out.push_back('e');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

namespace {

// For each byte: whether append_quoted copies it as it is. One table per combination of the
// style's escape_del and replace_ill_formed (which sends every byte from 0x80 up to the check).
struct PlainBytes {
  bool plain[256];
};

// Evaluated at compile time: controls, the quotation mark and the backslash are never plain, and
// DEL and high bytes are plain only when their flag is off.
constexpr PlainBytes plain_bytes(bool escape_del, bool check_utf8) {
  PlainBytes t{};
  for (int c = 0; c < 256; ++c)
    t.plain[c] = c >= 0x20 && c != '"' && c != '\\' && !(escape_del && c == 0x7F) && !(check_utf8 && c >= 0x80);
  return t;
}

constexpr PlainBytes kPlain[2][2] = {{plain_bytes(false, false), plain_bytes(false, true)},
                                     {plain_bytes(true, false), plain_bytes(true, true)}};

}  // namespace

void append_quoted(std::string& out, std::string_view s, QuoteStyle style) {
  const bool* plain = kPlain[style.escape_del][style.replace_ill_formed].plain;
  const char* hex = style.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  // Bytes from run up to i are copied only when an escape, a replacement or the end forces a
  // flush.
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence stays in the pending run.
    if (c >= 0x80) {  // only with replace_ill_formed
      const text::Utf8Step st = text::decode_utf8_at(s, i);
      if (st.ok) {
        i += st.len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += st.len;  // the maximal ill-formed subpart
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

namespace {

template <class J>
void write_value(std::string& out, const J& v, int indent, int level) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      ContainerLayout layout(out, indent, level, '{', '}');
      for (auto it = v.begin(); it != v.end(); ++it) {
        layout.entry();
        append_quoted(out, it.key());
        layout.colon();
        write_value(out, it.value(), indent, level + 1);
      }
      layout.end();
      return;
    }
    case nlohmann::json::value_t::array: {
      ContainerLayout layout(out, indent, level, '[', ']');
      for (const auto& e : v) {
        layout.entry();
        write_value(out, e, indent, level + 1);
      }
      layout.end();
      return;
    }
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no literal for NaN or infinity.
      if (std::isfinite(d)) append_f64(out, d);
      else out += "null";
      return;
    }
    case nlohmann::json::value_t::null:
    // Binary and discarded values have no JSON text and are written as null.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string dump(const nlohmann::json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0);
  return out;
}

namespace {

nlohmann::json convert(const Node& n) {
  switch (n.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean();
    case Kind::Int: return n.int_value();
    case Kind::UInt: return n.uint_value();
    case Kind::Float: return n.float_value();
    case Kind::String: return n.str();
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& e : n.items()) a.push_back(convert(e));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning by key lets the later of two equal keys overwrite the earlier one.
      for (const Member& m : n.members()) o[m.key] = convert(m.value);
      return o;
    }
  }
  // Reached only for a kind outside the enumerators.
  return nullptr;
}

}  // namespace

Result<nlohmann::json> to_nlohmann(const Document& doc, const Node& n) {
  // The check runs first, so convert never sees a subtree that holds a recorded fault.
  if (auto r = doc.check(n); !r) return std::move(r).error();
  return convert(n);
}

}  // namespace fw::json
