// Helpers for the daemon's tests: running a coroutine to its end, a metrics sink that records
// what it is given, and a datagram socket standing in for the service manager.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "metrics/sink.hpp"
#include "support/files.hpp"
#include "support/sockets.hpp"

namespace fw::test {

// Runs `a` on a fresh I/O context with two threads until it and everything it started have
// ended; rethrows what escaped it.
template <class T>
T run_coro(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) failure = e;
    else result.emplace(std::move(v));
  });
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Records every call with its values, e.g. "queue_depth Pending 2" or "vacuum acked 0".
class RecordingSink final : public metrics::MetricsSink {
 public:
  void inc_enqueue(metrics::EnqueueOutcome o) override { add("enqueue " + std::string(metrics::to_text(o))); }
  void set_queue_depth(metrics::MessageStatus s, int64_t v) override {
    add("queue_depth " + std::string(metrics::to_text(s)) + " " + std::to_string(v));
  }
  void set_queue_bytes(metrics::MessageStatus s, int64_t v) override {
    add("queue_bytes " + std::string(metrics::to_text(s)) + " " + std::to_string(v));
  }
  void inc_claim() override { add("claim"); }
  void inc_ack() override { add("ack"); }
  void inc_retry(metrics::RetryClass) override { add("retry"); }
  void inc_dead_lettered(std::string_view) override { add("dead_lettered"); }
  void inc_vacuum(metrics::VacuumKind k, uint64_t rows) override {
    add("vacuum " + std::string(metrics::to_text(k)) + " " + std::to_string(rows));
  }
  void inc_persistent_4xx(metrics::Persistent4xxStatus) override { add("persistent_4xx"); }
  void inc_runs(metrics::RunStatus s) override { add("runs " + std::string(metrics::to_text(s))); }
  void set_last_successful_send_seconds(int64_t v) override { add("last_send " + std::to_string(v)); }
  void inc_scheduler_tick(metrics::TickResult r) override { add("tick " + std::string(metrics::to_text(r))); }
  void set_last_build_bytes(int64_t b) override { add("last_build_bytes " + std::to_string(b)); }
  void set_oldest_pending_age_seconds(int64_t v) override { add("oldest_pending " + std::to_string(v)); }
  void record_plugin_run(std::string_view plugin, metrics::PluginStatus s, double) override {
    add("plugin " + std::string(plugin) + " " + std::string(metrics::to_text(s)));
  }

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(mu_);
    auto out = std::move(calls_);
    calls_.clear();
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A Unix datagram socket bound at a path, as a service manager listens.
class DatagramSink {
 public:
  explicit DatagramSink(std::string path);
  ~DatagramSink();
  DatagramSink(const DatagramSink&) = delete;
  DatagramSink& operator=(const DatagramSink&) = delete;

  const std::string& path() const { return path_; }
  // The datagrams that arrived so far, without waiting.
  std::vector<std::string> drain();
  // Receives until `pred` holds for everything received so far (generous deadline); returns
  // all received, in order.
  std::vector<std::string> receive_until(const std::function<bool(const std::vector<std::string>&)>& pred);
  // Forgets what was received so far.
  void clear() { got_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

}  // namespace fw::test

namespace fw::test {

// The ferrowick binary started as a daemon: JSON log lines on its standard error go to a file
// that the test reads back as events.
class DaemonProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value"; PATH and a host UUID are always set
    std::string cwd;                // empty: this process's
    std::vector<std::string> prefix;  // a command the binary is run through (its path first)
  };
  explicit DaemonProcess(Options opts);
  // Kills the process when it is still running.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // Every complete log line so far, parsed; lines that are not JSON are kept as {"raw": text}.
  std::vector<nlohmann::json> events() const;
  // The messages of the events so far, in order.
  std::vector<std::string> messages() const;
  // Waits (generous deadline) until an event with this message has been logged; returns it.
  std::optional<nlohmann::json> wait_for(const std::string& message) const;
  // Waits until an event satisfying `pred` has been logged; returns it.
  std::optional<nlohmann::json> wait_for_event(const std::function<bool(const nlohmann::json&)>& pred) const;
  // Waits (generous deadline) for the process to end; its exit status, or 128 + the signal.
  int wait_exit();
  // The whole standard error text.
  std::string stderr_text() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();
// One HTTP GET on 127.0.0.1:port; the status code (0 when no answer) and the body.
std::pair<int, std::string> http_get(uint16_t port, const std::string& path);
// One HTTP GET over a connected socket, which is closed afterwards.
std::pair<int, std::string> http_exchange(int fd, const std::string& path);

}  // namespace fw::test
