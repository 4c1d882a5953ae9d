/*
 * Implements the control-server test helpers. ScriptedService records each verb's request under a
 * mutex and returns one shared answer. Server spawns operator_serve on a strand and bridges its
 * completion into a shared_future; it counts binds through a wrapped on_listening hook. round_trip
 * is a raw client. Events sends JSON debug logging to one process-wide file and reads it back from
 * a byte offset taken by mark().
 */
#include "control/support/harness.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/log.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"

namespace fw::control::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every verb funnels through here. The request is appended under mu_ and a copy of the current
// answer is returned, so all verbs answer alike.
OpResult ScriptedService::record(Request r) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(r));
  return answer;
}

// status takes no arguments, so an empty StatusArgs records that the call happened.
asio::awaitable<OpResult> ScriptedService::status() { co_return record(StatusArgs{}); }
asio::awaitable<OpResult> ScriptedService::dl_list(DlListArgs a) { co_return record(a); }
asio::awaitable<OpResult> ScriptedService::dl_inspect(Uuid id) { co_return record(DlInspectArgs{id}); }
asio::awaitable<OpResult> ScriptedService::dl_replay(Uuid id) { co_return record(DlReplayArgs{id}); }
asio::awaitable<OpResult> ScriptedService::dl_discard(Uuid id) { co_return record(DlDiscardArgs{id}); }
asio::awaitable<OpResult> ScriptedService::dl_export(Uuid id, std::string dst) {
  co_return record(DlExportArgs{id, std::move(dst)});
}

// Returns a copy, so a test can inspect it while the server keeps recording.
std::vector<Request> ScriptedService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Server::Server(Runtime& rt, std::string path, std::shared_ptr<OperatorService> service, ServeOptions options) {
  auto user_hook = options.on_listening;
  // The hook captures binds_ by shared pointer, not `this`. The user's hook runs first, so binds()
  // becomes positive only after it has returned.
  options.on_listening = [binds = binds_, user_hook] {
    if (user_hook) user_hook();
    binds->fetch_add(1);
  };
  // The completion handler owns the promise and fulfils it once. done_ is a shared_future, so
  // ended() and result() may both wait on it and get() may be repeated.
  auto finished = std::make_shared<std::promise<Status>>();
  done_ = finished->get_future().share();
  asio::co_spawn(asio::make_strand(rt.io()),
                 operator_serve(std::move(path), std::move(service), token_, std::move(options)),
                 [finished](std::exception_ptr e, Status st) {
                   // An exception escaping the coroutine is turned into an Error status instead of
                   // being rethrown.
                   if (e) st = Error("operator_serve threw");
                   finished->set_value(std::move(st));
                 });
  // The constructor returns only after a first bind or an early end, so tests may connect at once
  // or inspect result().
  if (!test::eventually([this] { return binds() > 0 || ended(); }))
    throw std::runtime_error("listener neither listened nor ended");
}

// Cancelling first lets operator_serve finish. The wait is capped at 60 s so a hung listener
// cannot stall the test run indefinitely.
Server::~Server() {
  token_.cancel();
  done_.wait_for(60s);
}

// A zero-timeout wait polls without blocking.
bool Server::ended() const { return done_.wait_for(0s) == std::future_status::ready; }

Status Server::result() {
  if (done_.wait_for(60s) != std::future_status::ready) return Error("listener did not end");
  return done_.get();
}

// With half_close the write side is shut after sending, so the server reads end-of-input right
// after `data`.
std::string round_trip(const std::string& path, std::string_view data, bool half_close) {
  int fd = connect_unix(path);
  if (fd < 0) throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
  send_all(fd, data);
  if (half_close) ::shutdown(fd, SHUT_WR);
  return read_all_and_close(fd);
}

namespace {
// A function-local static; an empty path means install() has not run yet.
std::string& log_path() {
  static std::string p;
  return p;
}
}  // namespace

void Events::install() {
  // A second install keeps the first file and logging setup.
  if (!log_path().empty()) return;
  static test::TempDir dir;  // lives to the end of the process, like the installed facility
  log_path() = dir.file("log.jsonl");
  // O_APPEND keeps every event at the end of the file, which the byte offset stored by mark()
  // relies on.
  int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the log file");
  log::Options opts;
  opts.fd = fd;
  if (!log::init_logging(log::Format::Json, log::Level::Debug, opts)) throw std::runtime_error("init_logging");
}

// Stores the file size in bytes, and all() seeks there. Needs install() first: on an empty path
// file_size throws.
void Events::mark() { mark_ = std::filesystem::file_size(log_path()); }

std::vector<nlohmann::json> Events::all() const {
  std::ifstream f(log_path());
  f.seekg(static_cast<std::streamoff>(mark_));
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> Events::with_message(const std::string& message) const {
  std::vector<nlohmann::json> out;
  // An event whose fields lack "message" compares as the empty string.
  for (auto& e : all())
    if (e["fields"].value("message", "") == message) out.push_back(e);
  return out;
}

std::optional<nlohmann::json> Events::await(const std::string& message) const {
  std::optional<nlohmann::json> found;
  // The result of eventually is ignored: on timeout found stays empty and nullopt is returned.
  // Otherwise it holds the earliest matching event after the mark.
  test::eventually([&] {
    auto v = with_message(message);
    if (!v.empty()) found = v.front();
    return found.has_value();
  });
  return found;
}

}  // namespace fw::control::testing
