/*
 * Builds entries in the journal's native protocol and sends them to the journal over a Unix
 * datagram socket. append_field and field_key shape each field, and syslog_identifier derives the
 * identifier from the invocation path. Socket::open fills in the address and sends a probe
 * datagram before the socket is returned. send retries on EINTR and falls back to send_memfd when
 * a datagram is too large, which passes a sealed memory file instead.
 */
#include "common/journal.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/text.hpp"

namespace fw::journal {

void append_field(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  if (value.find('\n') == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    uint64_t n = value.size();
    // The length goes out as eight bytes, lowest first: a 300-byte value gives 2C 01 00 00 00 00
    // 00 00.
    for (int i = 0; i < 8; ++i) {
      out.push_back(static_cast<char>(n & 0xFF));
      n >>= 8;
    }
    out.append(value);
  }
  out.push_back('\n');
}

std::string field_key(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && (name[i] == '.' || name[i] == '_')) ++i;
  std::string out;
  // Dropped characters only make this reserve generous, never short.
  out.reserve(name.size() - i);
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.' || c == '_') out.push_back('_');
    else if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string syslog_identifier(std::optional<std::string_view> argv0) {
  if (!argv0) return {};
  std::string_view last;
  std::string_view rest = *argv0;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty and "." components are skipped, so "bin//./tool/" yields "tool"; a final ".." is kept
    // and then rejects the whole name.
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last == "..") return {};
  return text::utf8_lossy(last);
}

namespace {

Error init_error(int err) {
  return Error("failed to initialize journald output: " + os_error_text(err));
}

}  // namespace

fw::Result<Socket> Socket::open(const std::string& path) {
  Socket s;
  // sun_path must also hold the terminating zero, so a path that fills it is refused.
  if (path.size() >= sizeof(s.addr_.sun_path)) return init_error(ENAMETOOLONG);
  s.addr_.sun_family = AF_UNIX;
  std::memcpy(s.addr_.sun_path, path.data(), path.size());
  // The length counts the trailing zero byte left by the zeroed address.
  s.addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  s.fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.fd_.valid()) return init_error(errno);
  if (const int err = s.send({})) return init_error(err);
  return s;
}

int Socket::send(std::string_view entry) const noexcept {
  for (;;) {
    const ssize_t n = ::sendto(fd_.get(), entry.data(), entry.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE) return send_memfd(entry);
    // Any other error is returned as its errno without a retry.
    return errno;
  }
}

int Socket::send_memfd(std::string_view entry) const noexcept {
  const int mfd = ::memfd_create("ferrowick-journal", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return errno;
  int err = fs::write_all(mfd, entry);
  // Sealing keeps the contents fixed once the receiver holds the descriptor.
  if (!err && ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0)
    err = errno;
  if (!err) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un*>(&addr_);
    msg.msg_namelen = addr_len_;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &mfd, sizeof(int));
    for (;;) {
      if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) >= 0) break;
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
  }
  ::close(mfd);
  return err;
}

}  // namespace fw::journal
