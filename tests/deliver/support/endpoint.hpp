// The scripted endpoint (tests/deliver/endpoint.py) as a child process, and the throw-away
// certificate authority it serves with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/files.hpp"

namespace fw::deliver::testing {

// Made once per process in a temporary directory.
struct Pki {
  std::string dir;
  std::string ca;           // the authority that signed server.pem
  std::string other_ca;     // an authority that signed nothing here
  std::string server_cert;  // for 127.0.0.1
  std::string server_key;
  std::string crl_empty;    // revokes nothing
  std::string crl_revoked;  // revokes server_cert
  std::string expired_cert; // for 127.0.0.1, signed by ca, valid only in January 2020
  std::string expired_key;
};
const Pki& pki();

// A local port nothing listens on.
uint16_t closed_port();

class Endpoint {
 public:
  struct Options {
    bool tls = false;
    bool tls12_only = false;  // the server speaks TLS 1.2 at most
    bool discard = false;     // count request bodies instead of storing them
    bool expired_cert = false;  // serve the expired certificate instead of server_cert
  };
  explicit Endpoint(Options options);
  Endpoint() : Endpoint(Options{}) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:{port}{path}".
  std::string url(const std::string& path = "/post") const;

  // How the next requests are answered: one response object each (see endpoint.py), the last
  // repeated for every later request.
  void plan(const nlohmann::json& responses);

  // Requests whose head has arrived, counted over the endpoint's life.
  int heads() const;
  // Requests read completely (their record written).
  int requests() const;
  std::string head(int n) const;
  std::string body(int n) const;
  nlohmann::json meta(int n) const;
  // True once the client has gone away from request n, which the endpoint was holding.
  bool closed(int n) const;
  std::string handshake_failures() const;
  // A header of request n by name (case-insensitive); nullopt when absent.
  std::optional<std::string> header(int n, const std::string& name) const;

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// The path of endpoint.py in the source tree.
std::string endpoint_script();

}  // namespace fw::deliver::testing
