/*
 * Helpers that surround the daemon in tests: a Unix datagram socket that collects what is sent to
 * its path, the daemon binary as a child process, and a one-shot HTTP GET on the loopback
 * interface. The child's standard error lands in a file that is re-read as JSON events on each
 * call. The child is reaped once, by wait_exit() or else by the destructor; has_ended() and
 * pause() only look at its state.
 */
#include "daemon/support/daemon_support.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace fw::test {

DatagramSink::DatagramSink(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  EXPECT_LT(path_.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  // The unlink above clears a socket file left by an earlier sink, which would make bind fail. The
  // length is the bytes before sun_path plus the path and its NUL, which the zeroed address
  // already holds.
  const int rc = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1));
  EXPECT_EQ(rc, 0) << "bind " << path_ << ": " << std::strerror(errno);
}

DatagramSink::~DatagramSink() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Reads without blocking until recv fails, which is how an empty queue shows. Each datagram is
// appended to got_, and the whole list so far is returned, not only the new ones.
std::vector<std::string> DatagramSink::drain() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    got_.emplace_back(buf, static_cast<size_t>(n));
  }
  return got_;
}

std::vector<std::string> DatagramSink::receive_until(const std::function<bool(const std::vector<std::string>&)>& pred) {
  // Sixty seconds from the call; pred is checked after every drain, so a predicate that already
  // holds returns without polling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  drain();
  while (!pred(got_) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain();
  }
  return got_;
}

}  // namespace fw::test

// --- the daemon as a child process ----------------------------------------------------------

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/poll.hpp"

namespace fw::test {

namespace {
// True once the child has ended; it stays waitable.
bool has_ended(int pid) {
  siginfo_t info{};
  // WNOHANG makes this a quick check and WNOWAIT leaves the child unreaped, so wait_exit can still
  // collect its status; si_pid stays zero while the child runs.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}
}  // namespace

DaemonProcess::DaemonProcess(Options opts) {
  // With a prefix, argv[0], the path that is spawned, is the prefix's program, and the binary
  // becomes one of its arguments.
  std::vector<std::string> args = opts.prefix;
  args.push_back(FW_BINARY);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "QOZ_HOST_UUID=9f0c1a2b3c4d4e5f8a9b0c1d2e3f4a5b"};
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // Sanitizer settings travel along, so that an instrumented binary reports as the tests do.
  // A setting of the caller's own comes first and wins, since a process reads the first of two.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  // These point into the strings of args and env, which outlive the posix_spawn call.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigemptyset(&none);
  // Ignored signals stay ignored across exec and the mask is inherited, so the child gets default
  // SIGPIPE, SIGTERM and SIGINT handling and nothing blocked, whatever the test process has set.
  for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&def, s);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << "spawning " << argv[0];
  pid_ = rc == 0 ? pid : -1;
}

DaemonProcess::~DaemonProcess() {
  // A child already reaped by wait_exit is left alone.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void DaemonProcess::signal(int sig) const { EXPECT_EQ(::kill(pid_, sig), 0); }

bool DaemonProcess::pause() const {
  if (::kill(pid_, SIGSTOP) != 0) return false;
  // The stop is reported to the parent once every thread of the process has stopped.
  const bool stopped = eventually(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == pid_;
      },
      std::chrono::milliseconds(1));
  EXPECT_TRUE(stopped) << "the daemon did not stop";
  return stopped;
}

void DaemonProcess::resume() const { EXPECT_EQ(::kill(pid_, SIGCONT), 0); }

std::string DaemonProcess::stderr_text() const {
  std::ifstream f(dir_.file("stderr"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<nlohmann::json> DaemonProcess::events() const {
  std::vector<nlohmann::json> out;
  const std::string text = stderr_text();
  size_t start = 0;
  // Only newline-terminated text is taken, so text ending in a half-written line yields events
  // only for the lines before it; the rest waits for a later call.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    // With exceptions off, bad JSON comes back discarded; it and non-objects such as a bare number
    // are kept as raw, so each line gives exactly one event.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) out.push_back(nlohmann::json{{"raw", line}});
    else out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> DaemonProcess::messages() const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e.contains("fields") && e["fields"].contains("message")) out.push_back(e["fields"]["message"]);
  return out;
}

std::optional<nlohmann::json> DaemonProcess::wait_for_event(
    const std::function<bool(const nlohmann::json&)>& pred) const {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        for (const auto& e : events())
          if (pred(e)) {
            found = e;
            return true;
          }
        // A process that has ended will log nothing more.
        return has_ended(pid_);
      },
      std::chrono::milliseconds(10));
  // One more scan after eventually gave up or the child ended catches lines written after the last
  // check; this scan keeps the last match, the loop above the first.
  if (!found) {
    for (const auto& e : events())
      if (pred(e)) found = e;
  }
  EXPECT_TRUE(found) << "awaited event not logged; standard error:\n" << stderr_text();
  return found;
}

std::optional<nlohmann::json> DaemonProcess::wait_for(const std::string& message) const {
  return wait_for_event([&](const nlohmann::json& e) {
    return e.contains("fields") && e["fields"].value("message", "") == message;
  });
}

int DaemonProcess::wait_exit() {
  // Cached, since a child can be reaped only once.
  if (status_) return *status_;
  int st = 0;
  const bool ended = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::milliseconds(10));
  if (!ended) {
    ADD_FAILURE() << "the daemon did not end; standard error:\n" << stderr_text();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // exit(3) gives 3; SIGTERM (15) gives 143, and the SIGKILL above gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back; the socket is closed at
  // once, so another process may take the port before the test does.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::pair<int, std::string> http_exchange(int fd, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int code = 0;
  // The code follows the 9-character prefix "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404, and
  // any other start leaves 0.
  if (resp.rfind("HTTP/1.1 ", 0) == 0) code = std::atoi(resp.c_str() + 9);
  const auto body = resp.find("\r\n\r\n");
  return {code, body == std::string::npos ? "" : resp.substr(body + 4)};
}

std::pair<int, std::string> http_get(uint16_t port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {0, ""};
  return http_exchange(fd, path);
}

}  // namespace fw::test
