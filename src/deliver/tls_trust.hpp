// Trust material added to the HTTPS client's default set of roots: certificates from
// sender.cacert and sender.ca_path, and the revocation lists of sender.crl.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/error.hpp"
#include "config/config.hpp"

namespace fw::deliver {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509CrlFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;

// The PEM certificates of a text (other PEM blocks are skipped); an error names the damage.
Result<std::vector<X509Ptr>, std::string> parse_pem_certificates(std::string_view pem);
// The revocation lists of a file's content: PEM blocks, or else one DER list.
Result<std::vector<X509CrlPtr>, std::string> parse_crls(std::string_view content);

struct TrustExtras {
  std::vector<X509Ptr> roots;
  std::vector<X509CrlPtr> crls;  // when not empty, the server's certificate is checked against them
};

// Reads the configured trust material:
//  - cacert: the whole file; an unreadable file fails as "read cacert {path}: {os error}";
//  - ca_path: every entry of the directory whose extension is exactly "pem"; an unlistable
//    directory or an unreadable entry adds nothing;
//  - crl: the whole file; an unreadable file fails as "read crl {path}: {os error}".
// A certificate or list that cannot be parsed fails as "building HTTP client: {path}: {reason}";
// a crl file without any list as "building HTTP client: {path}: no certificate revocation list
// found".
Result<TrustExtras> load_trust(const config::SenderConfig& cfg);

// Adds the extras to the trust store of a connection's TLS context: the roots beside the
// default ones, and the lists with revocation checking of the server's certificate.
void apply_trust(const TrustExtras& extras, SSL_CTX* ctx);

}  // namespace fw::deliver
