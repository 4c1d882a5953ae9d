/*
 * Builds the text of reading errors from small pieces. The found_* functions describe the value
 * that was met, and the expect_* functions and header constants name what was wanted.
 * invalid_type, invalid_value, unknown_field and the others join the two into one sentence. Lists
 * of accepted names go through backtick_list, and floats go through the shared display formatter,
 * so every reader words them alike.
 */
#include "common/msgform.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace fw::msgform {

// The wording depends on the count: {a} gives "`a`", {a, b} gives "`a` or `b`", and {a, b, c}
// gives "one of `a`, `b`, `c`".
std::string backtick_list(std::span<const std::string_view> items) {
  switch (items.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", items[0]);
    case 2: return fmt::format("`{}` or `{}`", items[0], items[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += items[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_int(int64_t v) { return fmt::format("integer `{}`", v); }
std::string found_uint(uint64_t v) { return fmt::format("integer `{}`", v); }

std::string found_float(double v) {
  std::string num = text::format_f64_display(v);
  // An integral finite value gets ".0" so that it still reads as a float: 1.0 formats as "1" and
  // becomes "1.0", while 0.5 stays "0.5" and NaN or inf get nothing added.
  if (std::isfinite(v) && std::trunc(v) == v) num += ".0";
  return fmt::format("floating point `{}`", num);
}

std::string found_str(std::string_view v) { return "string " + text::debug_quote(v); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  // An empty list would make backtick_list return "" and leave a bare "expected", so it gets its
  // own wording.
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, backtick_list(keys));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> values) {
  if (values.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  return fmt::format("unknown variant `{}`, expected {}", value, backtick_list(values));
}

std::string expect_struct(std::string_view name) { return fmt::format("struct {}", name); }
std::string expect_struct_variant(std::string_view enum_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", enum_name, variant);
}
std::string expect_unit_variant(std::string_view enum_name, std::string_view variant) {
  return fmt::format("unit variant {}::{}", enum_name, variant);
}

}  // namespace fw::msgform
