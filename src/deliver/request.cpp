/*
 * Builds the parts of the upload request that need no network: a random multipart boundary and the
 * framing around the archive, the idempotency key from a format, the user agent, the endpoint pair
 * and a log form of a URL with its credentials masked. The boundary from multipart_boundary is
 * meant to be passed to multipart_frame, whose preamble and epilogue must both use it.
 */
#include "deliver/request.hpp"

#include <cstdio>
#include <cstdlib>

namespace fw::deliver {

namespace {

// Host names of the built-in endpoints: deployment settings of the product, kept in one place.
constexpr const char* kBrandEndpoint = "https://qoz.vellumor.com/post";
constexpr const char* kFamilyEndpoint = "https://qoz.quorvane.com/post";
constexpr const char* kLegacyEndpoint = "https://qoz-legacy.quorvane.net:5224/post";

// Parses one of the fixed endpoint texts; a failure aborts the process, since no setting can
// correct it.
Url builtin(const char* text) {
  auto u = Url::parse(text);
  if (!u) std::abort();  // a constant that must parse
  return std::move(u).value();
}

}  // namespace

std::string multipart_boundary(const std::array<uint64_t, 4>& r) {
  // Four groups of 16 digits plus three dashes make 67 characters, and one more holds the
  // terminating NUL.
  char buf[4 * 17];
  std::snprintf(buf, sizeof buf, "%016llx-%016llx-%016llx-%016llx", static_cast<unsigned long long>(r[0]),
                static_cast<unsigned long long>(r[1]), static_cast<unsigned long long>(r[2]),
                static_cast<unsigned long long>(r[3]));
  return buf;
}

MultipartFrame multipart_frame(std::string_view boundary) {
  MultipartFrame f;
  f.content_type = "multipart/form-data; boundary=" + std::string(boundary);
  f.preamble = "--" + std::string(boundary) +
               "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"report.tar.gz\"\r\n"
               "Content-Type: application/gzip\r\n\r\n";
  // The leading CRLF ends the archive's part, so the archive's last byte is never read as part of
  // the closing delimiter, and the trailing "--" marks the end of the body.
  f.epilogue = "\r\n--" + std::string(boundary) + "--\r\n";
  return f;
}

std::string idempotency_key(std::string_view format, const Uuid& run_id) {
  static constexpr std::string_view kPlaceholder = "{run_id}";
  const std::string id = run_id.to_string();
  std::string out;
  size_t i = 0;
  while (true) {
    // The search resumes after the replaced placeholder, so text taken from the run id is never
    // searched again; a format without a placeholder comes back unchanged, and "r-{run_id}" gives
    // "r-" followed by the id.
    const size_t at = format.find(kPlaceholder, i);
    if (at == std::string_view::npos) break;
    out.append(format.substr(i, at - i));
    out += id;
    i = at + kPlaceholder.size();
  }
  out.append(format.substr(i));
  return out;
}

std::string user_agent(const Uuid& host_uuid) { return "ferrowick/0.1.10 (" + host_uuid.to_string() + ")"; }

Endpoints select_endpoints(const config::SenderConfig& cfg, bool primary_brand) {
  // A configured primary is used as is, with whatever fallback is configured, possibly none.
  if (cfg.endpoint_primary) return {*cfg.endpoint_primary, cfg.endpoint_fallback};
  if (primary_brand) return {builtin(kBrandEndpoint), std::nullopt};
  return {builtin(kFamilyEndpoint), builtin(kLegacyEndpoint)};
}

std::string url_for_log(const Url& url) {
  // Without credentials the URL is shown exactly as it is.
  if (url.username().empty() && url.password().empty()) return url.href();
  const std::string& href = url.href();
  // The user information lies between "//" after the scheme and the last "@" before the host.
  const size_t start = href.find("//");
  const size_t at = href.find('@', start == std::string::npos ? 0 : start + 2);
  // Without "//" or a following "@" the masking cannot be placed, so the Url's own redacted form
  // is used.
  if (start == std::string::npos || at == std::string::npos) return url.redacted();
  std::string out = href.substr(0, start + 2);
  // A password with no user name gives "//:***@" before the host.
  out += url.username().empty() ? "" : "***";
  if (!url.password().empty()) out += ":***";
  out += href.substr(at);
  return out;
}

}  // namespace fw::deliver
