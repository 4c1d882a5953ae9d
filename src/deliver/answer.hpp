// Reading the collection endpoint's answer, as pure functions over bytes: the Retry-After
// header, the classification of status and body into an outcome, the outcome of a failure
// without an answer, and the watch for runs of the same 4xx answer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "common/time.hpp"
#include "deliver/outcome.hpp"
#include "metrics/sink.hpp"

namespace fw::deliver {

// The answer body is read up to this many bytes; what is logged or stored from it is bounded
// the same way.
inline constexpr size_t kMaxAnswerBody = 64 * 1024;

// A date-time in the RFC 2822 form ("Wed, 21 Oct 2015 07:28:00 GMT", "21 Oct 2015 07:28 +0200",
// obsolete zone names and two-digit years included) as Unix seconds; nullopt for anything
// else, a weekday that does not match the date included.
std::optional<int64_t> parse_rfc2822_date(std::string_view text);

// The delay a raw Retry-After value asks for, seen at `now`: none for a value holding a byte
// other than visible ASCII, blank or tab; otherwise, trimmed, a decimal number of seconds
// (optionally with "+", fitting in 64 bits), or an RFC 2822 date (the whole seconds until it,
// 0 when it is not in the future); none for anything else.
std::optional<Duration> parse_retry_after(std::string_view raw, Timestamp now);

// The outcome of an answer with `status`. `body` is the answer body as read (at most
// kMaxAnswerBody bytes; empty when reading it failed); only a 2xx answer's body is looked at.
// `retry_after` goes with the retryable statuses. Every retry is of class HttpRetry; only a
// 5xx answer may go on to the fallback endpoint.
struct Classified {
  SendOutcome outcome;
  // A 2xx answer whose body rejects the report ("status=ERROR…", "status=FAIL…"): the text,
  // which the caller logs.
  std::optional<std::string> rejection_body;
};
Classified classify_answer(long status, std::string_view body, std::optional<Duration> retry_after);

// A failure that left no answer, by kind; `text` is the client's own description.
enum class FailureKind : uint8_t {
  Timeout,      // the connection or request time-out expired
  Connect,      // no connection: name resolution, connect, TLS handshake
  Request,      // the connection failed before the request was sent or its answer received
  PayloadRead,  // the payload could not be read to its recorded length while it was sent
  Other,        // anything else (invalid request, …)
};
// A Retry without a delay that may go on to the fallback endpoint:
//   Timeout      "timeout"             class Timeout
//   Connect      "connect: " + text    class NetworkError
//   Request      "request: " + text    class NetworkError
//   PayloadRead  "request: " + text    class HttpRetry
//   Other        "transport: " + text  class HttpRetry
SendOutcome failure_outcome(FailureKind kind, std::string_view text);

// The class of a counted 4xx answer: 401, 403, 404, 409, and every other 4xx except 400, 408,
// 410, 422 and 429, which are never counted.
enum class Persistent4xxClass : uint8_t { S401, S403, S404, S409, Other };
std::optional<Persistent4xxClass> persistent_4xx_class(long status);
// "401", "403", "404", "409", "other".
std::string_view name(Persistent4xxClass c);
metrics::Persistent4xxStatus to_metric(Persistent4xxClass c);

// Counts consecutive answers of one counted 4xx class. A counted answer clears the other
// classes; a 2xx clears all; every other answer (5xx, uncounted 4xx, 1xx, 3xx) changes nothing.
// Safe to call from several threads.
class Persistent4xxTracker {
 public:
  // Records one answer; returns its class when this answer brought the count to exactly 5.
  std::optional<Persistent4xxClass> observe(long status);
  uint32_t count(Persistent4xxClass c) const;

 private:
  mutable std::mutex mu_;
  std::map<Persistent4xxClass, uint32_t> counts_;
};

}  // namespace fw::deliver
