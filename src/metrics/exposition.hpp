// Number and label-value texts of the OpenMetrics exposition that the registry writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fw::metrics {

// A double as the exposition writes it: the shortest digits that read back as the same value;
// positional when 1e-6 <= |v| < 1e21, with ".0" when there is no fractional part ("3.0",
// "0.000125"); otherwise with an exponent ("1e-7", "2.5e-7", "1e21"). Zero, negative zero
// included, is "0.0"; NaN and the infinities are "NaN", "+Inf" and "-Inf".
void append_double(std::string& out, double v);
std::string format_double(double v);

void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);

// A label value with backslash, double quote and line feed escaped.
void append_label_value(std::string& out, std::string_view v);

}  // namespace fw::metrics
