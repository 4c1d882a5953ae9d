// Client sockets for tests: blocking, with generous time-outs so that a server that never
// answers fails the test instead of hanging it.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fw::test {

// A connection to 127.0.0.1:port, with a receive buffer of `rcvbuf` bytes when it is not 0;
// -1 with errno set when it is refused.
int connect_loopback(uint16_t port, int rcvbuf = 0);
// The address of the Unix socket at `path`, cut to the 107 bytes an address holds.
sockaddr_un unix_address(const std::string& path);
// Leaves at `path` a socket file that nobody listens on, as a service that ended without
// removing it does; false when it cannot be made.
bool leave_stale_unix_socket(const std::string& path);
// A connection to the Unix socket at `path`; -1 with errno set when it is refused.
int connect_unix(const std::string& path);
// Sends all of `data`; stops at the first error, since a server may close early and the caller
// looks at what came back.
void send_all(int fd, std::string_view data);
// Reads until end of stream (a reset after the reply counts as the end), then closes.
std::string read_all_and_close(int fd);

}  // namespace fw::test
