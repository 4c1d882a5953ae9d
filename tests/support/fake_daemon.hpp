// A stand-in for the daemon's control socket: a Unix-domain listener on a thread of its own that
// answers every connection with a scripted reply, for testing the client side byte for byte.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fw::test {

class FakeDaemon {
 public:
  // Listens at `path`. Each connection is read to its end (the client shuts down its sending
  // side after the request), then gets `reply` as it stands and is closed.
  FakeDaemon(std::string path, std::string reply);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Replaces the reply for the connections that follow.
  void set_reply(std::string reply);
  // The bytes each connection sent, in order; "<no end of stream: ...>" for one that neither
  // shut down its sending side nor closed within 60 seconds.
  std::vector<std::string> requests() const;
  // The bytes of the last finished connection ("" when none has finished).
  std::string last_request() const;

 private:
  void serve();

  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace fw::test
