// Test helpers for the control socket server: a runtime, a scripted service, the listener task
// started on a socket in a temporary directory, a raw socket client and the log events.
#pragma once

#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/runtime.hpp"
#include "support/sockets.hpp"
#include "common/shutdown.hpp"
#include "control/server.hpp"
#include "control/service.hpp"

namespace fw::control::testing {

using Runtime = fw::test::Runtime;

// A service whose every verb answers `answer` and records the request it was called with.
class ScriptedService : public OperatorService {
 public:
  OpResult answer = ResultValue(DlMutationResult{true});

  boost::asio::awaitable<OpResult> status() override;
  boost::asio::awaitable<OpResult> dl_list(DlListArgs args) override;
  boost::asio::awaitable<OpResult> dl_inspect(Uuid id) override;
  boost::asio::awaitable<OpResult> dl_replay(Uuid id) override;
  boost::asio::awaitable<OpResult> dl_discard(Uuid id) override;
  boost::asio::awaitable<OpResult> dl_export(Uuid id, std::string dst) override;

  std::vector<Request> calls() const;

 private:
  OpResult record(Request r);
  mutable std::mutex mu_;
  std::vector<Request> calls_;
};

// operator_serve started on its own strand of a Runtime.
class Server {
 public:
  // Starts serving at `path` and waits until it listens or ends.
  Server(Runtime& rt, std::string path, std::shared_ptr<OperatorService> service, ServeOptions options = {});
  // Cancels the token and waits for the task when it is still running.
  ~Server();

  ShutdownToken& token() { return token_; }
  // True once the task has ended.
  bool ended() const;
  // Waits (with a generous deadline) for the task's result.
  Status result();
  // How many times it has bound so far (the first bind and each re-bind).
  int binds() const { return binds_->load(); }

 private:
  ShutdownToken token_;
  std::shared_ptr<std::atomic<int>> binds_ = std::make_shared<std::atomic<int>>(0);
  std::shared_future<Status> done_;
};

using fw::test::connect_unix;
using fw::test::read_all_and_close;
using fw::test::send_all;
// Connects, sends `data`, optionally shuts down the sending side, and reads the whole answer.
std::string round_trip(const std::string& path, std::string_view data, bool half_close = true);

// The log events of the process: JSON at debug level into a file; installed once per process.
class Events {
 public:
  static void install();
  // Marks the present end of the log: later calls see only events written after it.
  void mark();
  std::vector<nlohmann::json> all() const;
  std::vector<nlohmann::json> with_message(const std::string& message) const;
  // Polls for the first event with `message` after the mark.
  std::optional<nlohmann::json> await(const std::string& message) const;

 private:
  size_t mark_ = 0;
};

}  // namespace fw::control::testing
