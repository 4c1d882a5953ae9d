// The pieces of the upload request that do not touch the network: the multipart framing
// around the archive, the idempotency key, the user agent, the built-in endpoints and the
// form of an endpoint URL in log events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"

namespace fw::deliver {

// Four 16-digit lower-case hexadecimal numbers joined by "-".
std::string multipart_boundary(const std::array<uint64_t, 4>& random);

// The body is preamble + the archive's bytes + epilogue: one form part named "report", file
// name "report.tar.gz", type "application/gzip".
struct MultipartFrame {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string preamble;
  std::string epilogue;
};
MultipartFrame multipart_frame(std::string_view boundary);

// The format with every "{run_id}" replaced by the run id's 36-character form.
std::string idempotency_key(std::string_view format, const Uuid& run_id);

// "ferrowick/0.1.10 (" + host UUID + ")".
std::string user_agent(const Uuid& host_uuid);

struct Endpoints {
  Url primary;
  std::optional<Url> fallback;
};
// The configured primary with its configured fallback; without a configured primary, the
// built-in endpoint of the product brand (no fallback) or of the product family (with the
// legacy endpoint as fallback). A configured fallback without a primary is ignored.
Endpoints select_endpoints(const config::SenderConfig& cfg, bool primary_brand);

// The URL as log events show it: user name and password, when present, each become "***".
std::string url_for_log(const Url& url);

}  // namespace fw::deliver
