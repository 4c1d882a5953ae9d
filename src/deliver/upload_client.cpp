/*
 * Runs HTTP POST uploads through libcurl on one worker thread. start() queues a Transfer under the
 * core's mutex, and Core::run takes transfers one at a time. perform() drives the single easy
 * handle through the multi handle, streaming the body from BodySource and collecting the reply in
 * AnswerSink through curl's callbacks, then maps the outcome to an UploadResult for the transfer's
 * done callback. Stopping is cooperative: abandon() and the destructor set atomic flags and wake
 * both the condition variable and curl_multi_poll, and the transfer loop checks those flags on
 * every round.
 */
#include "deliver/upload_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace fw::deliver {

namespace {

// Upper bound on one read(2) of the payload file; BodySource::read loops over pieces to fill
// curl's buffer.
constexpr size_t kPiece = 4096;

// Saturating conversion for curl's millisecond options. A zero Duration becomes 1 ms, so a zero
// timeout expires at once instead of meaning none. Values beyond LONG_MAX are clamped.
long millis_for_curl(Duration d) {
  const uint64_t ms = d.as_millis_saturating();
  if (ms == 0) return 1;  // curl reads 0 as "no limit"
  return ms > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

// ASCII-only lowering, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive ASCII prefix test, used on header lines.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

// Removes any trailing run of CR and LF, so "a\r\n" becomes "a".
std::string_view strip_eol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The request body: preamble, payload bytes from the file, epilogue. The file is read in
// pieces of at most 4096 bytes; one call of curl's read callback gathers as many pieces as its
// buffer takes, so that each round of the transfer sends a full buffer.
struct BodySource {
  const UploadRequest* req = nullptr;
  int fd = -1;
  int segment = 0;  // 0 preamble, 1 payload, 2 epilogue, 3 done
  uint64_t offset = 0;
  std::string error;  // why the payload could not be read to its recorded length

  // piece() returns 0 when a segment ends, and the loop then moves on to the next one. A short
  // return therefore happens only once segment 3 is reached, and curl reads 0 as the end of the
  // body. On abort, bytes already gathered are dropped.
  size_t read(char* buf, size_t cap) {
    size_t filled = 0;
    while (filled < cap && segment < 3) {
      const size_t n = piece(buf + filled, cap - filled);
      if (n == CURL_READFUNC_ABORT) return CURL_READFUNC_ABORT;
      filled += n;
    }
    return filled;
  }

  // At most one piece of the current segment (0 when the segment has just ended).
  size_t piece(char* buf, size_t cap) {
    if (segment == 0 || segment == 2) {
      const std::string& s = segment == 0 ? req->preamble : req->epilogue;
      // offset restarts at 0 in each segment and never passes s.size(), so the subtraction cannot
      // wrap. An empty preamble gives n = 0 and moves straight to the payload.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(cap, s.size() - offset));
      std::memcpy(buf, s.data() + offset, n);
      offset += n;
      if (offset == s.size()) next_segment();
      return n;
    }
    // With payload_size 0 the payload segment is skipped at once.
    if (offset >= req->payload_size) {
      next_segment();
      return 0;
    }
    // Never asks for more than the recorded size remains, so extra bytes in a longer file are not
    // sent.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({cap, kPiece, req->payload_size - offset}));
    ssize_t n;
    do {
      n = ::read(fd, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = "read payload: " + os_error_text(errno);
      return CURL_READFUNC_ABORT;
    }
    // End of file before payload_size bytes. The error is kept so perform() can report PayloadRead
    // instead of curl's generic abort.
    if (n == 0) {
      error = "read payload: the file ended after " + std::to_string(offset) + " of " +
              std::to_string(req->payload_size) + " bytes";
      return CURL_READFUNC_ABORT;
    }
    offset += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

  void next_segment() {
    ++segment;
    offset = 0;
  }

  // Back to the start, when curl has to send the request again.
  bool rewind() {
    // lseek returns the new offset, so 0 means success. error is cleared so a failure from the
    // previous attempt does not outlive the resend.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    segment = 0;
    offset = 0;
    error.clear();
    return true;
  }
};

// What came back: the final answer's status and headers, and the body up to the limit.
struct AnswerSink {
  // Stays 0 until a status line with three digits is parsed.
  long status = 0;
  // True while the current response has status 200 or more. Headers are taken only then.
  bool in_final = false;
  bool headers_done = false;
  std::optional<std::string> retry_after;
  std::string body;
  // Set when the body hit kMaxAnswerBody; perform() then keeps the body even though curl reports
  // an error.
  bool capped = false;

  void header_line(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
      // A new response begins (an interim 1xx may come before the final one).
      status = 0;
      retry_after.reset();
      const size_t sp = line.find(' ');
      // For "HTTP/1.1 204 No Content", sp is 8 and the digits at 9..11 give 204. A status line
      // without three digits leaves status 0, and that response is not final.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        long code = 0;
        bool ok = true;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') ok = false;
          else code = code * 10 + (line[i] - '0');
        }
        if (ok) status = code;
      }
      in_final = status >= 200;
      return;
    }
    const std::string_view content = strip_eol(line);
    if (content.empty()) {
      // A blank line ends the headers only of a final response; the one after an interim 100 is
      // ignored.
      if (in_final) headers_done = true;
      return;
    }
    // Only the first Retry-After of the final response is kept.
    if (!in_final || retry_after) return;
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return;
    // The name must be exactly 11 characters, so "Retry-After-X:" does not match. The value is
    // kept raw, leading space included.
    if (content.substr(0, colon).size() == 11 && starts_with_nocase(content, "retry-after"))
      retry_after = std::string(content.substr(colon + 1));
  }

  size_t body_bytes(const char* p, size_t n) {
    // body.size() never exceeds kMaxAnswerBody, so room cannot wrap.
    const size_t room = kMaxAnswerBody - body.size();
    if (n > room) {
      body.append(p, room);
      capped = true;
      return 0;  // stops the transfer: no more of the answer is read
    }
    body.append(p, n);
    return n;
  }
};

size_t on_read(char* buf, size_t size, size_t nitems, void* ud) {
  // size * nitems is the capacity of curl's buffer.
  return static_cast<BodySource*>(ud)->read(buf, size * nitems);
}

int on_seek(void* ud, curl_off_t offset, int origin) {
  // Only a rewind to the start is supported; any other seek is reported as impossible.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<BodySource*>(ud)->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

size_t on_header(char* buf, size_t size, size_t nitems, void* ud) {
  static_cast<AnswerSink*>(ud)->header_line(std::string_view(buf, size * nitems));
  // Returning the full length tells curl every header byte was taken.
  return size * nitems;
}

size_t on_body(char* buf, size_t size, size_t nitems, void* ud) {
  return static_cast<AnswerSink*>(ud)->body_bytes(buf, size * nitems);
}

// curl's own account of a transfer, forwarded at trace level. Credentials in request headers
// are hidden; no body byte is forwarded.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  // Data and SSL info types carry body or binary bytes and are skipped.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string_view rest(data, size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = strip_eol(rest.substr(0, nl));
    // A final line without a line feed is still logged.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (type == CURLINFO_HEADER_OUT &&
        (starts_with_nocase(line, "authorization:") || starts_with_nocase(line, "proxy-authorization:"))) {
      // The header name is kept, so the line reads e.g. "Authorization: ***".
      const std::string hidden = std::string(line.substr(0, line.find(':'))) + ": ***";
      log::emit_plain(log::Level::Trace, "curl", hidden, nullptr, 0);
      continue;
    }
    // "… auth using Basic with user 'name'": a user name may be a token.
    if (type == CURLINFO_TEXT) {
      if (const size_t at = line.find("with user '"); at != std::string_view::npos) {
        const std::string hidden = std::string(line.substr(0, at)) + "with user '***'";
        log::emit_plain(log::Level::Trace, "curl", hidden, nullptr, 0);
        continue;
      }
    }
    log::emit_plain(log::Level::Trace, "curl", line, nullptr, 0);
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* ud) {
  // ud is the TrustExtras set in create(); the extras are applied to each SSL context curl
  // prepares.
  if (ud != nullptr) apply_trust(*static_cast<const TrustExtras*>(ud), static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// Resolution, connection, TLS-setup and proxy failures count as Connect. Failures on an
// established exchange count as Request. Time-outs are kept apart, and every other code is Other.
FailureKind failure_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_PROXY:
    case CURLE_SSL_CLIENTCERT: return FailureKind::Connect;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_HTTP2_STREAM: return FailureKind::Request;
    default: return FailureKind::Other;
  }
}

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init must run once before any handle is made, whatever the number of clients.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Shared by the caller and the worker thread. core keeps Core alive, so abandon() works even after
// the client is gone.
struct UploadClient::Transfer {
  UploadRequest request;
  std::function<void(UploadResult)> done;
  // Read by perform() between transfer rounds; set by abandon().
  std::atomic<bool> abandoned{false};
  std::shared_ptr<Core> core;
};

struct UploadClient::Core {
  ClientOptions options;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Transfer>> queue;
  bool stopping = false;                // guarded by mu
  // Read without the lock inside perform(); stopping alone would not interrupt a running transfer.
  std::atomic<bool> ending{false};      // the client is going away: stop the transfer in progress
  std::thread thread;

  // Runs when the last owner lets go, the client or any Transfer still held by a caller.
  ~Core() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void wake() {
    // The multi wakeup ends a curl_multi_poll in perform(); the notify ends the wait in run() on
    // an empty queue.
    curl_multi_wakeup(multi);
    cv.notify_all();
  }

  void run() {
    while (true) {
      std::shared_ptr<Transfer> t;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // Transfers still queued when stopping is set are left for the destructor, which completes
        // them.
        if (stopping) return;
        t = std::move(queue.front());
        queue.pop_front();
      }
      UploadResult r = perform(*t);
      // done is moved out before the call, so it runs once and is not held by the Transfer
      // afterwards. It is called outside the lock, so it may call start() again.
      auto done = std::move(t->done);
      done(std::move(r));
    }
  }

  UploadResult perform(Transfer& t) {
    UploadResult r;
    // r defaults to Kind::Abandoned, which is what a transfer stopped before it began returns.
    if (t.abandoned.load() || ending.load()) return r;
    const UploadRequest& req = t.request;

    auto opened = fs::open_stored_file(req.payload_path, req.payload_size);
    if (!opened) {
      r.kind = UploadResult::Kind::OpenFailed;
      r.text = std::move(opened).error();
      return r;
    }
    fs::UniqueFd fd = std::move(opened).value();

    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    BodySource body;
    body.req = &req;
    body.fd = fd.get();
    AnswerSink answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    // An empty "Expect:" removes curl's Expect: 100-continue, so the body is sent without waiting
    // for an interim answer.
    headers = curl_slist_append(headers, "Expect:");

    // The Content-Length is what BodySource will yield; for example, a 200-byte preamble,
    // 1000-byte payload and 40-byte epilogue give 1240.
    const auto total = static_cast<curl_off_t>(req.preamble.size() + req.payload_size + req.epilogue.size());
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, total);
    // These point at objects on this stack frame; they are reset after the transfer so the reused
    // easy handle keeps no dangling pointer.
    curl_easy_setopt(easy, CURLOPT_READDATA, &body);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    const bool trace = log::enabled(log::Level::Trace);
    // With trace logging on, curl's account goes to on_debug.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, trace ? 1L : 0L);

    bool finished = false;
    CURLcode rc = CURLE_OK;
    std::string multi_error;
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
    } else {
      auto stop = [&] { return t.abandoned.load() || ending.load(); };
      // Each round runs curl, drains completion messages and polls. A wakeup ends the poll early,
      // so an abandonment takes effect within one round.
      while (!stop()) {
        int running = 0;
        if (CURLMcode mc2 = curl_multi_perform(multi, &running); mc2 != CURLM_OK) {
          multi_error = curl_multi_strerror(mc2);
          break;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
            rc = m->data.result;
            finished = true;
          }
        }
        if (finished || stop()) break;
        // The 1000 ms timeout bounds the wait even if no socket activity or wakeup arrives.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      // Removing an unfinished transfer closes its connection.
      curl_multi_remove_handle(multi, easy);
    }
    // The file is closed before done runs.
    fd.reset();
    curl_slist_free_all(headers);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (!multi_error.empty()) {
      r.kind = UploadResult::Kind::Failed;
      r.failure = FailureKind::Other;
      r.text = multi_error;
      return r;
    }
    // Neither finished nor failed means a stop flag ended the loop, so r stays Abandoned.
    if (!finished) return r;  // abandoned

    // A final status with complete headers counts as an answer even if the body failed afterwards.
    if (answer.headers_done && answer.status > 0) {
      r.kind = UploadResult::Kind::Answered;
      r.status = answer.status;
      r.retry_after = std::move(answer.retry_after);
      // A body cut short by a failure reads as empty; one stopped at the limit keeps its start.
      if (rc == CURLE_OK || answer.capped) r.body = std::move(answer.body);
      return r;
    }
    r.kind = UploadResult::Kind::Failed;
    // A read-callback abort with a recorded reason means the payload file, not the network,
    // failed.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !body.error.empty()) {
      r.failure = FailureKind::PayloadRead;
      r.text = body.error;
    } else if (rc == CURLE_OK) {
      r.failure = FailureKind::Request;
      r.text = "the connection ended without an answer";
    } else {
      r.failure = failure_kind(rc);
      // curl's error buffer usually names the cause in more detail than the generic text for the
      // code.
      r.text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    return r;
  }
};

Result<std::unique_ptr<UploadClient>> UploadClient::create(ClientOptions options) {
  init_curl_once();
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->multi = curl_multi_init();
  core->easy = curl_easy_init();
  // Returning drops core, and ~Core cleans up whichever handle was created.
  if (core->multi == nullptr || core->easy == nullptr) return Error("curl could not be initialised");

  CURL* e = core->easy;
  const ClientOptions& o = core->options;
  bool ok = true;
  // Keeps the first failure: once ok is false it stays false, while later options are still
  // applied.
  auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       (o.tls13 ? static_cast<long>(CURL_SSLVERSION_TLSv1_3) : static_cast<long>(CURL_SSLVERSION_TLSv1_2)) |
                           static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (o.trust) {
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustExtras*>(o.trust.get())));
  }
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis_for_curl(o.connect_timeout)));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis_for_curl(o.request_timeout)));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str()));
  set(curl_easy_setopt(e, CURLOPT_POST, 1L));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // A connection of its own for every upload, closed after its answer (see the header).
  set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read));
  set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug));
  if (!ok) return Error("curl refused an option of the client");

  // std::thread throws std::system_error when no thread can be started.
  try {
    Core* c = core.get();
    // A raw pointer is enough: the client owns core_ and joins the thread before releasing it.
    core->thread = std::thread([c] { c->run(); });
  } catch (const std::exception& ex) {
    return Error(std::string("starting the upload thread: ") + ex.what());
  }
  return std::unique_ptr<UploadClient>(new UploadClient(std::move(core)));
}

UploadClient::UploadClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Order matters. Setting stopping and taking the queue under the lock keeps start() from queueing
// more. ending stops the running transfer, and the join waits for its done. The taken transfers
// then get Abandoned here on the caller's thread.
UploadClient::~UploadClient() {
  std::deque<std::shared_ptr<Transfer>> left;
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    left.swap(core_->queue);
  }
  core_->ending.store(true);
  core_->wake();
  if (core_->thread.joinable()) core_->thread.join();
  for (auto& t : left) {
    auto done = std::move(t->done);
    if (done) done(UploadResult{});
  }
}

std::shared_ptr<UploadClient::Transfer> UploadClient::start(UploadRequest request,
                                                            std::function<void(UploadResult)> done) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->core = core_;
  {
    std::lock_guard lock(core_->mu);
    // Once stopping is set, done runs here at once with an Abandoned result, and the Transfer is
    // still returned, so abandon() on it is harmless.
    if (!core_->stopping) {
      core_->queue.push_back(t);
      core_->cv.notify_all();
      return t;
    }
  }
  auto d = std::move(t->done);
  d(UploadResult{});
  return t;
}

void UploadClient::abandon(const std::shared_ptr<Transfer>& t) {
  if (!t) return;
  // A queued transfer is caught by the check at the start of perform(); a running one is caught by
  // the loop after the wakeup.
  t->abandoned.store(true);
  t->core->wake();
}

}  // namespace fw::deliver
