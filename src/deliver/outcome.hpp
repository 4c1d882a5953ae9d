// What one delivery attempt ends in, and the transport interface the sender loop drives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/duration.hpp"
#include "outbox/records.hpp"

namespace fw::deliver {

// The endpoint took the report. `qoz_rid` is its report identifier when it named one;
// `server_response` is its answer text, for the log only.
struct Sent {
  std::optional<std::string> server_response;
  std::optional<uint64_t> qoz_rid;
  bool operator==(const Sent&) const = default;
};

// Why an attempt is to be retried, as the place that saw the failure knows it. The retry
// metric is labelled with it.
enum class RetryClass : uint8_t {
  HttpRetry,      // an answer that asks for a later attempt, and every cause not named below
  NetworkError,   // no connection (name resolution, connect, TLS), or it failed during the exchange
  Timeout,        // the connection or request time-out expired
  LeaseExpiring,  // the lease ran short before the send ended
};

// The attempt failed in a way a later attempt may mend. `error` becomes the message's
// last_error; `retry_after` is a delay the server asked for; `cls` labels the retry metric;
// `fallback` is true when the same upload may be tried at the fallback endpoint (a server
// error or a failure of the transport).
struct Retry {
  std::string error;
  std::optional<Duration> retry_after;
  RetryClass cls;
  bool fallback;
  bool operator==(const Retry&) const = default;
};

// The report must never be sent again; `reason` is the dead-letter reason and metric label.
struct DeadLetter {
  std::string reason;
  bool operator==(const DeadLetter&) const = default;
};

using SendOutcome = std::variant<Sent, Retry, DeadLetter>;

// Dead-letter reasons and the one retry text the loop writes itself.
inline constexpr const char* kReasonMaxAttempts = "max_attempts";
inline constexpr const char* kReasonMaxAge = "max_age";
inline constexpr const char* kReasonMissingPayload = "missing_payload";
inline constexpr const char* kReasonRejectedByServer = "rejected_by_server";
inline constexpr const char* kErrorLeaseAboutToExpire = "lease_about_to_expire";

// A transport: one delivery attempt per call. Every failure is an outcome; nothing is thrown
// on purpose. The caller may abandon a send at any suspension point (Asio cancellation);
// an abandoned send releases its file, its connection and its request promptly and ends
// without an outcome worth recording. A transport records nothing in the outbox.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual boost::asio::awaitable<SendOutcome> send(outbox::OutboxRow row) = 0;
};

}  // namespace fw::deliver
