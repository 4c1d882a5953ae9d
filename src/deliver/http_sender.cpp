/*
 * Sends each outbox row as one multipart POST through UploadClient. upload adapts the client's
 * completion callback into an Asio awaitable and ties cancellation to abandoning the transfer.
 * send_report builds the request, awaits it and turns the result into an outcome via answer.cpp,
 * feeding each answered status to the 4xx tracker. send calls it for the primary endpoint and,
 * when the outcome allows, again for the fallback with the same idempotency key.
 */
#include "deliver/http_sender.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "deliver/random.hpp"
#include "deliver/tls_trust.hpp"
#include "deliver/upload_client.hpp"

namespace fw::deliver {

namespace asio = boost::asio;

namespace {

// The upload as an awaitable operation. Cancelling it (the sender loop's lease timer or
// shutdown winning the race) abandons the transfer; the operation then completes with an
// Abandoned result as soon as the client's thread has let go of the file and the connection.
auto upload(UploadClient* client, UploadRequest request) {
  // The handler is moved into a shared optional so the completion callback, which runs on the
  // client's thread, can post it back to the handler's executor; the work guard keeps that
  // executor from running out of work until the completion is posted.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(UploadResult)>(
      [client](auto handler, UploadRequest req) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto transfer = client->start(std::move(req), [held, work, slot](UploadResult r) mutable {
          auto ex = work.get_executor();
          asio::post(ex, [held, slot, r = std::move(r)]() mutable {
            // On the awaiting side's executor, where the slot is also emitted.
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(**held);
            held->reset();
            std::move(h)(std::move(r));
          });
          // The guard is released only after the completion is queued.
          work.reset();
        });
        // Without a connected slot the upload cannot be cancelled and runs to an outcome.
        if (slot.is_connected())
          slot.assign([transfer](asio::cancellation_type) { UploadClient::abandon(transfer); });
      },
      asio::use_awaitable, std::move(request));
}

// What send returns when the client ended the upload before it had an outcome.
SendOutcome abandoned() { return Retry{"abandoned", std::nullopt, RetryClass::HttpRetry, false}; }

bool header_safe(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab, and DEL, are refused; bytes at or above 0x80 pass.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<HttpSender>> HttpSender::create(const config::SenderConfig& cfg, const Uuid& host_uuid,
                                                       bool primary_brand,
                                                       std::shared_ptr<metrics::MetricsSink> metrics) {
  ClientOptions opts;
  opts.user_agent = user_agent(host_uuid);
  // TLS 1.3 is required only when the setting is exactly "1.3".
  opts.tls13 = cfg.min_tls_version == "1.3";
  opts.connect_timeout = cfg.connect_timeout;
  opts.request_timeout = cfg.request_timeout;

  auto trust = load_trust(cfg);
  if (!trust) return trust.error();
  // Trust extras are attached only when the files gave roots or revocation lists.
  if (!trust->roots.empty() || !trust->crls.empty())
    opts.trust = std::make_shared<const TrustExtras>(std::move(trust).value());

  auto client = UploadClient::create(std::move(opts));
  if (!client) return Error::context("building HTTP client", client.error());

  // The constructor is private, so the object is built with new rather than make_shared.
  std::shared_ptr<HttpSender> s(new HttpSender());
  s->client_ = std::move(client).value();
  s->endpoints_ = select_endpoints(cfg, primary_brand);
  s->key_format_ = cfg.idempotency_key_format;
  s->metrics_ = std::move(metrics);
  return s;
}

HttpSender::~HttpSender() = default;

asio::awaitable<std::optional<SendOutcome>> HttpSender::send_report(Url endpoint, outbox::OutboxRow row,
                                                                    std::string key) {
  // Four random words feed the multipart boundary, chosen afresh for each upload.
  const std::array<uint64_t, 4> r{random_u64(), random_u64(), random_u64(), random_u64()};
  const MultipartFrame frame = multipart_frame(multipart_boundary(r));

  UploadRequest req;
  const uint64_t overhead = frame.preamble.size() + frame.epilogue.size();
  // Payload plus frame overhead must fit in int64; comparing against max minus overhead avoids the
  // addition overflowing. This retry has no fallback.
  if (row.payload_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - overhead)
    co_return SendOutcome(Retry{"multipart part: payload size " + std::to_string(row.payload_size) + " is too large",
                                std::nullopt, RetryClass::HttpRetry, false});
  // The key goes into a header line, so a control byte in it fails the attempt before anything is
  // sent.
  if (!header_safe(key))
    co_return failure_outcome(FailureKind::Other, "the idempotency key is not a valid header value");
  req.url = endpoint.href();
  req.headers.push_back("Content-Type: " + frame.content_type);
  req.headers.push_back("Idempotency-Key: " + key);
  req.preamble = frame.preamble;
  req.epilogue = frame.epilogue;
  req.payload_path = row.payload_path;
  req.payload_size = row.payload_size;

  auto op = upload(client_.get(), std::move(req));
  UploadResult res = co_await std::move(op);

  switch (res.kind) {
    // An abandoned upload has no outcome; OpenFailed retries without fallback; Failed is mapped by
    // its kind.
    case UploadResult::Kind::Abandoned: co_return std::nullopt;
    case UploadResult::Kind::OpenFailed:
      co_return SendOutcome(Retry{"open payload: " + res.text, std::nullopt, RetryClass::HttpRetry, false});
    case UploadResult::Kind::Failed: co_return failure_outcome(res.failure, res.text);
    case UploadResult::Kind::Answered: break;
  }

  // Every answered status, whatever it is, is counted before classification; the fifth consecutive
  // counted 4xx logs a warning and bumps the metric once.
  if (auto reached = tracker_.observe(res.status)) {
    FW_WARN("ferrowick.sender.persistent_4xx", "persistent 4xx threshold reached — likely permanent misconfig",
            {"status", name(*reached)}, {"count", uint64_t{5}});
    metrics_->inc_persistent_4xx(to_metric(*reached));
  }
  std::optional<Duration> retry_after;
  // A Retry-After value that does not parse gives no delay.
  if (res.retry_after) retry_after = parse_retry_after(*res.retry_after, fw::now());
  Classified c = classify_answer(res.status, res.body, retry_after);
  if (c.rejection_body)
    FW_WARN("ferrowick.sender.http", "QOZ post.php returned logical rejection in response body",
            {"body", *c.rejection_body});
  co_return std::move(c.outcome);
}

asio::awaitable<SendOutcome> HttpSender::send(outbox::OutboxRow row) {
  const std::string run_id = row.run_id.to_string();
  FW_INFO("ferrowick.phase", nullptr, {"phase", "send_start"}, {"run_id", run_id});
  // The key is made once so a fallback attempt carries the same idempotency key as the primary.
  const std::string key = idempotency_key(key_format_, row.run_id);

  auto first = send_report(endpoints_.primary, row, key);
  std::optional<SendOutcome> outcome = co_await std::move(first);
  // An abandoned upload at either endpoint ends the send as a retry without fallback.
  if (!outcome) co_return abandoned();

  const auto* failed = std::get_if<Retry>(&*outcome);
  // The fallback runs only when configured and the primary's Retry allows it; its outcome replaces
  // the primary's.
  if (endpoints_.fallback && failed != nullptr && failed->fallback) {
    FW_WARN("ferrowick.sender.http", "primary endpoint failed; trying fallback",
            {"primary", url_for_log(endpoints_.primary)}, {"fallback", url_for_log(*endpoints_.fallback)});
    auto second = send_report(*endpoints_.fallback, row, key);
    outcome = co_await std::move(second);
    if (!outcome) co_return abandoned();
  }

  // Only a Sent outcome is logged here; retries and dead letters are returned unlogged.
  if (const auto* sent = std::get_if<Sent>(&*outcome)) {
    const std::string rid = text::debug_option_u64(sent->qoz_rid);
    const std::string message = "Successfully sent report; Server response: " + sent->server_response.value_or("");
    FW_INFO("ferrowick.sender.http", std::string_view(message), {"run_id", run_id}, {"qoz_rid", rid});
    FW_INFO("ferrowick.phase", nullptr, {"phase", "send_end"}, {"run_id", run_id}, {"qoz_rid", rid});
  }
  co_return std::move(*outcome);
}

}  // namespace fw::deliver
