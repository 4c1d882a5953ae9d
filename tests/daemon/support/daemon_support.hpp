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

#include "support/files.hpp"
#include "support/recording_sink.hpp"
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
  // Stops the process (SIGSTOP) and waits until all its threads have stopped: nothing it does
  // goes on, a write under way included, until resume() (SIGCONT). True once it has stopped.
  bool pause() const;
  void resume() const;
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
