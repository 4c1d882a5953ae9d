/*
 * Turns 64-bit integers, doubles and label values into OpenMetrics text, always appending to the
 * caller's string so one buffer can hold a whole scrape. Doubles pass through one conversion: the
 * shortest scientific digits from to_chars are split into a digit string and an exponent, then
 * written back in positional or exponent form.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace fw::metrics {

void append_u64(std::string& out, uint64_t v) {
  // 24 bytes holds any 64-bit integer (at most 20 digits, or a sign and 19), so to_chars cannot
  // run out of room and r.ptr always ends the digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Zero before the sign: negative zero is written "0.0" as well.
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }

  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char buf[64];
  // Example: 0.000125 comes out as "1.25e-04", giving digits "125" and exponent -4, and then "0."
  // plus three zeros plus "125".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // The exponent text carries a sign and at least two digits ("-04", "+21"); atoi accepts both
  // signs.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // value = 0.d1d2...dn * 10^(exp + 1), i.e. d1.d2...dn * 10^exp

  if (v >= 1e-6 && v < 1e21) {
    int n = static_cast<int>(digits.size());
    if (exp >= 0) {
      // Every digit sits left of the point. Example: 1200 is "1.2e+03", digits "12", exp 3, so 2
      // <= 4 gives "12" + "00" + ".0" = "1200.0"; 3 gives "3.0".
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 12.5 is digits "125", exp 1, so "12" "." "5".
        out.append(digits, 0, static_cast<size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }

  // Exponent form: 2.5e-7 gives "2.5e-7" and 1e21 gives "1e21", because append_i64 writes neither
  // a plus sign nor leading zeros.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  append_i64(out, exp);
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_label_value(std::string& out, std::string_view v) {
  // Only backslash, double quote and line feed are escaped; every other byte, UTF-8 included, is
  // copied unchanged.
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace fw::metrics
