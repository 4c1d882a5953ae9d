// The request and response texts of the metrics listener, free of any I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/health.hpp"

namespace fw::metrics {

class Metrics;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kOpenMetrics = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The request line with every trailing carriage return and line feed removed.
std::string_view trim_line_end(std::string_view line);

struct RequestLine {
  std::string_view method;
  std::string_view path;
  std::string_view version;
};

// Splits a trimmed request line at each single space. nullopt when it has fewer than three
// parts, or the version is shorter than five bytes or does not start with "HTTP/" (so "HTTP/"
// alone is accepted). Parts after the third are ignored.
std::optional<RequestLine> parse_request_line(std::string_view trimmed);

// "OK", "Bad Request", "Not Found", "Service Unavailable"; "OK" for any other code.
std::string_view reason_phrase(int code);

// The status line and headers of a response, ending with the blank line.
std::string response_head(int code, std::string_view content_type, size_t body_len);

struct Response {
  int code = 0;
  std::string_view content_type;
  std::string body;
};

Response bad_request();
// Answers one well-formed request by exact, case-sensitive method and path. GET /metrics
// refreshes the process gauges and renders the registry.
Response route(std::string_view method, std::string_view path, Metrics& metrics, const HealthState& health);

}  // namespace fw::metrics
