// The HTTPS transport: each message's archive uploaded as one multipart POST with its
// idempotency key, the answer turned into an outcome, a second try at the fallback endpoint
// after a server error or a transport failure, and a watch for runs of the same 4xx answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "config/config.hpp"
#include "deliver/answer.hpp"
#include "deliver/outcome.hpp"
#include "deliver/request.hpp"
#include "metrics/sink.hpp"

namespace fw::deliver {

class UploadClient;

class HttpSender final : public Sender {
 public:
  // Builds the client from the sender section: minimum TLS version, time-outs, the extra trust
  // roots of cacert and ca_path, the revocation lists of crl, and the endpoints. Errors:
  //   "read cacert {path}: {os error}"      the cacert file cannot be read
  //   "read crl {path}: {os error}"         the crl file cannot be read
  //   "building HTTP client: {cause}"       a certificate or list that cannot be parsed, or curl
  //                                         that cannot be set up
  static Result<std::shared_ptr<HttpSender>> create(const config::SenderConfig& cfg, const Uuid& host_uuid,
                                                    bool primary_brand, std::shared_ptr<metrics::MetricsSink> metrics);
  ~HttpSender() override;

  // One delivery attempt: the primary endpoint, then the fallback when the primary's outcome
  // calls for it. Logs the phase events and the success.
  boost::asio::awaitable<SendOutcome> send(outbox::OutboxRow row) override;

  // One upload to one endpoint. nullopt when the upload was abandoned.
  boost::asio::awaitable<std::optional<SendOutcome>> send_report(Url endpoint, outbox::OutboxRow row,
                                                                 std::string key);

  const Endpoints& endpoints() const { return endpoints_; }
  const Persistent4xxTracker& tracker() const { return tracker_; }

 private:
  HttpSender() = default;

  std::unique_ptr<UploadClient> client_;
  Endpoints endpoints_;
  std::string key_format_;
  std::shared_ptr<metrics::MetricsSink> metrics_;
  Persistent4xxTracker tracker_;
};

}  // namespace fw::deliver
