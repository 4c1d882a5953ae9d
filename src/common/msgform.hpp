// The message forms of reading errors, shared by the TOML configuration reader, the legacy
// JSON configuration reader and the control protocol, and the names of the values they expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace fw::msgform {

// Every entry in backticks: "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "" for no entries.
std::string backtick_list(std::span<const std::string_view> items);
inline std::string backtick_list(std::initializer_list<std::string_view> items) {
  return backtick_list(std::span<const std::string_view>(items.begin(), items.size()));
}

// {found}: what was met, by kind and, for a scalar, its value.
std::string found_bool(bool v);       // boolean `true`
std::string found_int(int64_t v);     // integer `-5`
std::string found_uint(uint64_t v);   // integer `5`
std::string found_float(double v);    // floating point `0.5`, floating point `1.0`
std::string found_str(std::string_view v);  // string "abc" (debug-quoted)
inline constexpr std::string_view kFoundSeq = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundUnit = "unit";

// "unknown field `k`, expected ..." (", there are no fields" for an empty list).
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
inline std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> keys) {
  return unknown_field(key, std::span<const std::string_view>(keys.begin(), keys.size()));
}
std::string duplicate_field(std::string_view key);  // duplicate field `k`
std::string missing_field(std::string_view key);    // missing field `k`
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t n, std::string_view expected);  // invalid length 3, expected ...
// "unknown variant `v`, expected ..." (", there are no variants" for an empty list).
std::string unknown_variant(std::string_view value, std::span<const std::string_view> values);
inline std::string unknown_variant(std::string_view value,
                                   std::initializer_list<std::string_view> values) {
  return unknown_variant(value, std::span<const std::string_view>(values.begin(), values.size()));
}

// "struct {name}"
std::string expect_struct(std::string_view name);
// "struct variant {Enum}::{Variant}"
std::string expect_struct_variant(std::string_view enum_name, std::string_view variant);
// "unit variant {Enum}::{Variant}"
std::string expect_unit_variant(std::string_view enum_name, std::string_view variant);

// Expected-value names.
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectPath = "path string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectDuration = "a duration";
inline constexpr std::string_view kExpectUrl = "a string representing an URL";
inline constexpr std::string_view kExpectSocketAddr = "socket address";
inline constexpr std::string_view kExpectUuid = "a formatted UUID string";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectOption = "option";
inline constexpr std::string_view kExpectAnyJson = "any valid JSON value";
inline constexpr std::string_view kExpectStringKey = "a string key";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";

}  // namespace fw::msgform
