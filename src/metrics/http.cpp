/*
 * Text side of the metrics listener: request-line trimming and parsing, routing to a Response, and
 * the status line and headers. route builds a Response's code, content type and body, and
 * response_head takes that code and the body's byte length. No function here reads or writes a
 * socket.
 */
#include "metrics/http.hpp"

#include "metrics/exposition.hpp"
#include "metrics/metrics.hpp"
#include "metrics/process.hpp"

namespace fw::metrics {

// Any mix of trailing CR and LF is removed; leading and inner whitespace stay.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::optional<RequestLine> parse_request_line(std::string_view trimmed) {
  std::string_view parts[3];
  size_t count = 0;
  size_t start = 0;
  // "GET /metrics HTTP/1.1" gives three parts. "GET  /x HTTP/1.1" gives "GET", "" and "/x", so the
  // version check rejects it. Text after the third space is never read.
  while (count < 3) {
    size_t sp = trimmed.find(' ', start);
    if (sp == std::string_view::npos) {
      parts[count++] = trimmed.substr(start);
      break;
    }
    parts[count++] = trimmed.substr(start, sp - start);
    start = sp + 1;
  }
  if (count < 3) return std::nullopt;
  std::string_view version = parts[2];
  if (version.size() < 5 || version.substr(0, 5) != "HTTP/") return std::nullopt;
  return RequestLine{parts[0], parts[1], version};
}

// A 200 answer falls to the default and gets "OK".
std::string_view reason_phrase(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 503:
      return "Service Unavailable";
    default:
      return "OK";
  }
}

std::string response_head(int code, std::string_view content_type, size_t body_len) {
  std::string h = "HTTP/1.1 ";
  append_i64(h, code);
  h += ' ';
  h += reason_phrase(code);
  h += "\r\nContent-Type: ";
  h += content_type;
  h += "\r\nContent-Length: ";
  append_u64(h, body_len);
  // Connection: close means each connection carries one response. Content-Length is the body size
  // in bytes.
  h += "\r\nConnection: close\r\n\r\n";
  return h;
}

Response bad_request() { return {400, kTextPlain, "bad request\n"}; }

Response route(std::string_view method, std::string_view path, Metrics& metrics, const HealthState& health) {
  // The process gauges are refreshed first, so the scrape shows current CPU, memory and descriptor
  // figures.
  if (method == "GET" && path == "/metrics") {
    refresh_process_metrics(metrics);
    std::string body;
    body.reserve(8192);
    metrics.encode(body);
    // encode stops before the terminating "# EOF" line, so it is added here.
    body += "# EOF\n";
    return {200, kOpenMetrics, std::move(body)};
  }
  if (method == "GET" && path == "/healthz") {
    // The health byte is read once, so the status code and the body text come from the same value.
    uint8_t raw = health.load();
    std::string body(HealthState::text_of(raw));
    body += '\n';
    // Every state other than Ok answers 503.
    return {raw == static_cast<uint8_t>(Health::Ok) ? 200 : 503, kTextPlain, std::move(body)};
  }
  return {404, kTextPlain, "not found\n"};
}

}  // namespace fw::metrics
