// Reading one JSON value from text, as the plugin outputs are read: white space around the
// value allowed, nothing else before or after it (not even a byte-order mark), arrays and
// objects nested at most 127 levels deep, later duplicate keys win, integers exact where they
// fit 64 bits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace fw::collect {

inline constexpr int kMaxJsonDepth = 127;

// The error is the parser's description of the fault.
Result<nlohmann::json, std::string> parse_json_value(std::string_view text);

}  // namespace fw::collect
