/*
 * Implements the delivery test helpers declared in the header. A process-wide JSON log file is
 * opened and registered with logging on first use, and each LogCapture remembers the file's size
 * at that moment so it later parses only lines past that mark. RecordingMetrics keeps per-label
 * counts in maps behind one mutex and hands out copies. Store opens a SQLite outbox driven by the
 * test clock and writes real archive files before enqueuing them. LoopRun spawns sender_loop on a
 * strand and reports its end through a shared future, and ScriptedSender answers sends from a
 * fixed list or hangs.
 */
#include "deliver/support/harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/sha.hpp"
#include "support/sql.hpp"

namespace fw::deliver::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Opens the shared log file and makes it the sink for JSON logging at Trace level; throws if the
// file cannot be opened or if logging was already initialised in this process.
struct LogFile {
  std::string path;
  LogFile() {
    static test::TempDir dir;  // removed when the process ends; the open log file stays usable
    path = dir.file("log.jsonl");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the log file");
    log::Options opts;
    opts.fd = fd;  // kept open for the life of the process
    if (!log::init_logging(log::Format::Json, log::Level::Trace, opts))
      throw std::runtime_error("logging was already set up");
  }
};

// As a function-local static, the first LogCapture sets logging up lazily and only once; if
// LogFile throws, the static stays uninitialised and the next call tries again.
const std::string& log_path() {
  static LogFile f;
  return f.path;
}

// Opening at the end (ate) makes tellg the file's length in bytes, which a capture uses as the
// offset where it starts reading.
size_t file_size(const std::string& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  return static_cast<size_t>(f.tellg());
}

}  // namespace

LogCapture::LogCapture() { mark_ = file_size(log_path()); }

std::vector<json> LogCapture::events() const {
  std::ifstream f(log_path());
  f.seekg(static_cast<std::streamoff>(mark_));
  std::vector<json> out;
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    // Parsing without exceptions means blank lines and lines that are not valid JSON, such as one
    // still being written, are skipped instead of failing the test.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<json> LogCapture::with_message(const std::string& message) const {
  std::vector<json> out;
  for (auto& e : events())
    if (e["fields"].value("message", "") == message) out.push_back(e);
  return out;
}

std::vector<json> LogCapture::with_target(const std::string& target) const {
  std::vector<json> out;
  for (auto& e : events())
    if (e.value("target", "") == target) out.push_back(e);
  return out;
}

std::vector<std::string> LogCapture::phases() const {
  std::vector<std::string> out;
  for (auto& e : with_target("ferrowick.phase")) out.push_back(e["fields"].value("phase", ""));
  return out;
}

// The three counters share mu_ because the loop reports from runtime threads while the test reads;
// each call adds one under the label text from to_text.
void RecordingMetrics::inc_retry(metrics::RetryClass c) {
  std::lock_guard lock(mu_);
  ++retries_[std::string(metrics::to_text(c))];
}

void RecordingMetrics::inc_dead_lettered(std::string_view reason) {
  std::lock_guard lock(mu_);
  ++dead_[std::string(reason)];
}

void RecordingMetrics::inc_persistent_4xx(metrics::Persistent4xxStatus s) {
  std::lock_guard lock(mu_);
  ++p4xx_[std::string(metrics::to_text(s))];
}

// Returns a copy taken under the lock, so the caller can inspect it while counts keep changing.
std::map<std::string, int> RecordingMetrics::retries() const {
  std::lock_guard lock(mu_);
  return retries_;
}
std::map<std::string, int> RecordingMetrics::dead_lettered() const {
  std::lock_guard lock(mu_);
  return dead_;
}
std::map<std::string, int> RecordingMetrics::persistent_4xx() const {
  std::lock_guard lock(mu_);
  return p4xx_;
}

// Opens state.db in the temporary directory with the store's TestClock as the repo clock, so tests
// move time by setting clock; an open failure throws with the error's text.
Store::Store() {
  outbox::SqliteRepoOptions opts;
  opts.clock = &clock;
  auto r = outbox::SqliteOutboxRepo::open(dir.file("state.db"), opts);
  if (!r) throw std::runtime_error(r.error().to_string());
  repo = *r;
}

Stored Store::enqueue(const std::string& content, int64_t created_at) {
  Stored s;
  s.content = content;
  // seq_ keeps archive names distinct: the first call writes report-1.tar.gz, the second
  // report-2.tar.gz.
  s.path = dir.write("report-" + std::to_string(++seq_) + ".tar.gz", content);
  outbox::NewRun run;
  run.id = Uuid::new_v7();
  run.host_uuid = Uuid::parse(kHostUuid).value();
  // The run covers the 900 seconds up to created_at; with kNow that is 1'699'999'100 to
  // 1'700'000'000.
  run.period_start = created_at - 900;
  run.period_end = created_at;
  run.status = outbox::RunStatus::Enqueued;
  run.script_count = 1;
  run.tarball_path = s.path;
  Sha256 h;
  h.update(content);
  const auto digest = h.finish();
  run.tarball_sha256 = digest;
  run.tarball_size_bytes = static_cast<int64_t>(content.size());
  run.created_at = created_at;
  run.completed_at = created_at;
  outbox::NewMessage msg;
  msg.run_id = run.id;
  msg.payload_path = s.path;
  msg.payload_sha256 = digest;
  msg.payload_size = content.size();
  msg.idempotency_key = run.id.to_string();
  // Inserts run and message in one call; the returned message id becomes Stored::id, and a failure
  // throws.
  auto id = repo->insert_run_and_message(run, msg);
  if (!id) throw std::runtime_error(id.error().to_string());
  s.id = *id;
  s.run_id = run.id;
  return s;
}

std::string Store::column(const Uuid& id, const std::string& name) const {
  auto rows = test::query(dir.file("state.db"),
                          "SELECT " + name + " FROM outbox_messages WHERE id = '" + id.to_string() + "'");
  return rows.empty() ? "(no row)" : rows[0][0];
}

void Store::exec(const std::string& sql) {
  auto lease = repo->pool().acquire();
  if (!lease) throw std::runtime_error(lease.error().message);
  auto r = lease->conn().exec(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

// Starts from the defaults of an empty Config, given a new random UUID text on each call; then 20
// ms idle poll, zero jitter so retry times are exact, and a 600 s lease with 30 s headroom.
SenderLoopSettings test_settings() {
  SenderLoopSettings s = make_loop_settings(config::Config{}, Uuid::new_v4().to_string());
  s.idle_poll = Duration::from_millis(20);
  s.retry.retry_jitter_fraction = 0.0;
  s.lease_duration = Duration::from_secs(600);
  s.lease_headroom = Duration::from_secs(30);
  return s;
}

LoopRun::LoopRun(Runtime& rt, SenderLoopSettings settings, std::shared_ptr<outbox::OutboxRepo> repo,
                 std::shared_ptr<Sender> sender, std::shared_ptr<metrics::MetricsSink> metrics,
                 SenderLoopHooks hooks) {
  // The promise sits behind a shared_ptr because asio copies the completion handler; the shared
  // future lets stop() and finished() both wait on it.
  auto p = std::make_shared<std::promise<void>>();
  done_ = p->get_future().share();
  asio::co_spawn(asio::make_strand(rt.io()),
                 sender_loop(std::move(settings), outbox::AsyncOutbox(std::move(repo)), std::move(sender),
                             std::move(metrics), token_, std::move(hooks)),
                 [p](std::exception_ptr e) {
                   if (e) p->set_exception(e);
                   else p->set_value();
                 });
}

LoopRun::~LoopRun() { stop(); }

// Cancelling the token asks the loop to return; if it has not after 60 seconds, stop returns false
// without calling get, so no stored exception surfaces.
bool LoopRun::stop() {
  token_.cancel();
  if (done_.wait_for(60s) != std::future_status::ready) return false;
  done_.get();
  return true;
}

bool LoopRun::finished() const { return done_.wait_for(0s) == std::future_status::ready; }

asio::awaitable<SendOutcome> ScriptedSender::send(outbox::OutboxRow row) {
  std::optional<SendOutcome> next;
  {
    std::lock_guard lock(mu_);
    // i is this call's zero-based order, clamped to the script's last entry: with two entries, the
    // third and every later send get entry 1.
    const size_t i = rows_.size();
    rows_.push_back(row);
    if (!script_.empty()) next = script_[std::min(i, script_.size() - 1)];
  }
  ++calls;
  if (next) co_return *next;
  // Hangs until the loop abandons the send.
  struct Count {
    std::atomic<int>* n;
    // Runs when the coroutine unwinds, whether the timer wait is cancelled with an error or the
    // frame is destroyed, so abandoned counts sends the loop gave up on.
    ~Count() { ++*n; }
  } count{&abandoned};
  // A deadline of time_point::max never expires, so only cancellation or destruction ends this
  // wait.
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return SendOutcome(Retry{"not reached", std::nullopt, RetryClass::HttpRetry, false});
}

std::vector<outbox::OutboxRow> ScriptedSender::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

bool fd_open_on(const std::string& path) {
  char want[PATH_MAX];
  if (::realpath(path.c_str(), want) == nullptr) return false;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, so one byte is kept free for it; entries that are not links,
    // such as . and .., fail and are skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) == want) found = true;
  }
  ::closedir(d);
  return found;
}

}  // namespace fw::deliver::testing

namespace fw::deliver {

void PrintTo(const SendOutcome& o, std::ostream* os) {
  if (const auto* s = std::get_if<Sent>(&o)) {
    *os << "Sent{" << (s->server_response ? "\"" + *s->server_response + "\"" : std::string("None")) << ", "
        << (s->qoz_rid ? std::to_string(*s->qoz_rid) : std::string("None")) << "}";
  } else if (const auto* r = std::get_if<Retry>(&o)) {
    // Indexed by the numeric value of r->cls, so this order has to follow the enumerators of
    // RetryClass.
    static constexpr const char* kClasses[] = {"HttpRetry", "NetworkError", "Timeout", "LeaseExpiring"};
    *os << "Retry{\"" << r->error << "\", "
        << (r->retry_after ? std::to_string(r->retry_after->secs) + "s" : std::string("None")) << ", "
        << kClasses[static_cast<size_t>(r->cls)] << ", " << (r->fallback ? "fallback" : "no fallback") << "}";
  } else {
    *os << "DeadLetter{\"" << std::get<DeadLetter>(o).reason << "\"}";
  }
}

}  // namespace fw::deliver
