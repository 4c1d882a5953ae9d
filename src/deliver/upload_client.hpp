// The HTTP client of the HTTPS transport: libcurl driven on a thread of its own, so that no
// runtime thread ever waits for a transfer, and so that an abandoned transfer stops at once
// (the thread sleeps in curl_multi_poll, which an abandonment wakes) and closes its file and
// its connection. One easy handle in one multi handle serves every upload, one at a time.
//
// Each upload opens a connection of its own and closes it after the answer; none is kept for
// the next. Bytes a peer or a proxy writes after the answer (a second answer nobody asked for)
// would otherwise be read as the answer to the next upload on that connection, which would
// acknowledge a report the endpoint never accepted. Uploads come a few an hour, so a kept
// connection would save a handshake only while a backlog drains.
//
// Nothing here knows Asio; the transport turns start()/abandon() into an awaitable operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"
#include "deliver/answer.hpp"
#include "deliver/tls_trust.hpp"

namespace fw::deliver {

// One POST whose body is preamble + the payload_size bytes of the file + epilogue, streamed: the
// file is read in pieces of at most 4096 bytes, never held whole. The file must be the stored
// archive: a regular file of payload_size bytes, opened without waiting and without following a
// link at its name.
struct UploadRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines added to the request
  std::string preamble;
  std::string epilogue;
  std::string payload_path;
  uint64_t payload_size = 0;
};

struct UploadResult {
  enum class Kind {
    Answered,    // status and headers arrived
    Failed,      // no answer: `failure` and `text`
    OpenFailed,  // the payload is not the stored archive: `text` says why (fs::open_stored_file)
    Abandoned,   // stopped by abandon() or by the client's end
  };
  Kind kind = Kind::Abandoned;
  long status = 0;
  std::optional<std::string> retry_after;  // the first Retry-After value, raw
  std::string body;                        // at most kMaxAnswerBody bytes; empty when reading it failed
  FailureKind failure = FailureKind::Other;
  std::string text;
};

struct ClientOptions {
  bool tls13 = false;  // minimum TLS version 1.3 instead of 1.2
  Duration connect_timeout = Duration::from_secs(10);
  Duration request_timeout = Duration::from_secs(900);
  std::string user_agent;
  std::shared_ptr<const TrustExtras> trust;
};

class UploadClient {
 public:
  struct Transfer;

  // Initialises curl and starts the client's thread. The error names what failed.
  static Result<std::unique_ptr<UploadClient>> create(ClientOptions options);
  // Abandons the transfer in progress and those queued, then joins the thread.
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Queues an upload. `done` runs exactly once, on the client's thread (or on the caller's when
  // the client is ending), with the result.
  std::shared_ptr<Transfer> start(UploadRequest request, std::function<void(UploadResult)> done);
  // Stops a transfer that has not ended: its `done` then gets Abandoned. Safe from any thread,
  // at any time, any number of times.
  static void abandon(const std::shared_ptr<Transfer>& t);

  struct Core;

 private:
  explicit UploadClient(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace fw::deliver
