/*
 * Runs the Python test endpoint as a child process and reads back what it records through files in
 * a private directory. The constructor spawns the script with pipes on stdin and stdout, learns
 * the listening port from the first output line, and keeps stdin open for the endpoint's lifetime.
 * Request N is read back from req-N.head, req-N.body and req-N.json, with closed-N and
 * handshake-failures alongside. plan() hands over the next answers through plan.json, and pki()
 * builds the certificates once per process.
 */
#include "deliver/support/endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace fw::deliver::testing {

std::string endpoint_script() { return std::string(FW_SOURCE_DIR) + "/tests/deliver/endpoint.py"; }

// Made on first use by running the script's pki command into a directory that lasts as long as the
// process; a function-local static is initialized once even when several threads call it. Throws
// if the script fails.
const Pki& pki() {
  static const Pki made = [] {
    static test::TempDir dir;  // removed when the process ends
    auto r = test::run_command({"python3", endpoint_script(), "pki", dir.path()});
    if (!r.exited || r.status != 0) throw std::runtime_error("making the test PKI failed: " + test::describe(r));
    Pki p;
    p.dir = dir.path();
    p.ca = dir.file("ca.pem");
    p.other_ca = dir.file("other-ca.pem");
    p.server_cert = dir.file("server.pem");
    p.server_key = dir.file("server.key");
    p.crl_empty = dir.file("crl-empty.pem");
    p.crl_revoked = dir.file("crl-revoked.pem");
    p.expired_cert = dir.file("expired.pem");
    p.expired_key = dir.file("expired.key");
    return p;
  }();
  return made;
}

// Builds the serve command line: TLS adds the server or expired certificate pair and an optional
// 1.2 cap, and discard adds --discard.
Endpoint::Endpoint(Options o) : tls_(o.tls) {
  std::vector<std::string> args{"python3", endpoint_script(), "serve", "--dir", dir_.path()};
  if (o.tls) {
    const Pki& p = pki();
    if (o.expired_cert) args.insert(args.end(), {"--cert", p.expired_cert, "--key", p.expired_key});
    else args.insert(args.end(), {"--cert", p.server_cert, "--key", p.server_key});
    if (o.tls12_only) args.insert(args.end(), {"--tls-max", "1.2"});
  }
  if (o.discard) args.push_back("--discard");

  int in[2], out[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two duplicated onto its stdin and
  // stdout.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signals blocked and SIGPIPE at its default action, whatever this
  // process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp returns an error number rather than setting errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid_, "python3", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // Only the write end of the child's stdin is kept in this process.
  stdin_fd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("spawning the endpoint failed: ") + std::strerror(rc));
  }
  // "PORT <n>\n"
  std::string line;
  // Reads one byte at a time so nothing past the newline is consumed; EOF before a newline leaves
  // a partial line, which the check below rejects.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the endpoint did not start: " + line);
  // The port is the text after "PORT ".
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// Closes stdin, then kills and reaps the child, retrying waitpid while signals interrupt it.
Endpoint::~Endpoint() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the endpoint ends when its input closes
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Endpoint::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Writes the answers together with base, the number of request heads that exist as the plan is
// written. Writing a temporary file and renaming it over plan.json means a reader sees either the
// old plan or the whole new one.
void Endpoint::plan(const nlohmann::json& responses) {
  nlohmann::json p;
  p["base"] = heads();
  p["responses"] = responses;
  const std::string tmp = dir_.file("plan.json.tmp");
  test::write_file(tmp, p.dump());
  if (::rename(tmp.c_str(), dir_.file("plan.json").c_str()) != 0) throw std::runtime_error("rename failed");
}

// Counts req-1.head, req-2.head and so on, up to the first one missing.
int Endpoint::heads() const {
  int n = 0;
  while (test::file_exists(dir_.file("req-" + std::to_string(n + 1) + ".head"))) ++n;
  return n;
}

int Endpoint::requests() const {
  int n = 0;
  while (test::file_exists(dir_.file("req-" + std::to_string(n + 1) + ".json"))) ++n;
  return n;
}

std::string Endpoint::head(int n) const { return test::read_file(dir_.file("req-" + std::to_string(n) + ".head")); }
std::string Endpoint::body(int n) const { return test::read_file(dir_.file("req-" + std::to_string(n) + ".body")); }
nlohmann::json Endpoint::meta(int n) const {
  return nlohmann::json::parse(test::read_file(dir_.file("req-" + std::to_string(n) + ".json")));
}
bool Endpoint::closed(int n) const { return test::file_exists(dir_.file("closed-" + std::to_string(n))); }
std::string Endpoint::handshake_failures() const {
  return test::file_exists(dir_.file("handshake-failures")) ? test::read_file(dir_.file("handshake-failures"))
                                                            : std::string();
}

// Skips the request line, then checks each header line. The name must match case-insensitively and
// end exactly at the colon, so a name that is a prefix of another does not match. Spaces after the
// colon are dropped, and the result is nullopt when no line matches.
std::optional<std::string> Endpoint::header(int n, const std::string& name) const {
  const std::string h = head(n);
  size_t pos = h.find("\r\n");
  while (pos != std::string::npos && pos + 2 < h.size()) {
    const size_t end = h.find("\r\n", pos + 2);
    const std::string line = h.substr(pos + 2, end - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return std::nullopt;
}

// Binds a loopback socket to port 0 so the kernel picks a free port, reads that port back, and
// closes the socket without listening, leaving a port where connections are refused.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace fw::deliver::testing
