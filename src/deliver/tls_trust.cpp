/*
 * Reads extra trust material for the HTTPS client from the configured certificate file,
 * certificate directory and revocation list, and adds it to a TLS context's store. load_trust
 * parses everything once, through parse_pem_certificates and parse_crls, into owning smart
 * pointers; apply_trust can then be called for each context and leaves the extras owned by the
 * caller. OpenSSL reports failures through its thread's error queue, so each parser clears it
 * before reading and after deciding, so that a stale entry is never mistaken for a fresh one.
 */
#include "deliver/tls_trust.hpp"

#include <dirent.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "common/fs.hpp"

namespace fw::deliver {

namespace {

// Deleter that lets unique_ptr free a BIO.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

BIO* mem_bio(std::string_view data) {
  // BIO_new_mem_buf takes an int length, so input beyond INT32_MAX bytes is read only up to that
  // length; the BIO reads the caller's memory in place, which must outlive it.
  return BIO_new_mem_buf(data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
}

std::string openssl_error(unsigned long e) {
  // OpenSSL truncates the message to fit the 256-byte buffer.
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// True when the last error is PEM's "no start line": the reader found no further block.
bool only_no_start_line() {
  // Peeking leaves the entry in the queue for the caller to read and then clear.
  const unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

}  // namespace

Result<std::vector<X509Ptr>, std::string> parse_pem_certificates(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(mem_bio(pem));
  if (!bio) return std::string("out of memory");
  std::vector<X509Ptr> out;
  ERR_clear_error();
  while (true) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) {
      // Running out of blocks ends the loop; any other error fails the whole text, so an empty
      // text yields an empty list rather than an error.
      const bool end = only_no_start_line();
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (end) break;
      return openssl_error(e);
    }
    // The X509Ptr takes ownership of each certificate.
    out.emplace_back(x);
  }
  return out;
}

Result<std::vector<X509CrlPtr>, std::string> parse_crls(std::string_view content) {
  std::vector<X509CrlPtr> out;
  {
    // The inner block frees the PEM reader before the DER attempt.
    std::unique_ptr<BIO, BioFree> bio(mem_bio(content));
    if (!bio) return std::string("out of memory");
    ERR_clear_error();
    while (true) {
      X509_CRL* c = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr);
      if (c == nullptr) {
        const bool end = only_no_start_line();
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        if (end) break;
        return openssl_error(e);
      }
      out.emplace_back(c);
    }
  }
  // Falls back to DER only when no PEM list was found; a DER parse failure leaves the list empty,
  // and load_trust reports that as no list found.
  if (out.empty() && !content.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(content.data());
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, static_cast<long>(content.size()));
    ERR_clear_error();
    if (c != nullptr) out.emplace_back(c);
  }
  return out;
}

Result<TrustExtras> load_trust(const config::SenderConfig& cfg) {
  TrustExtras t;
  // Content that cannot be used fails the client's construction.
  auto damaged = [](const std::string& path, const std::string& reason) {
    // Wraps the path and reason so every parse failure reads "building HTTP client: {path}:
    // {reason}".
    return Error::context("building HTTP client", Error(path + ": " + reason));
  };
  auto add_pem_file = [&](const std::string& path, const std::string& content) -> Status {
    auto certs = parse_pem_certificates(content);
    // One damaged certificate fails the whole load, even when other certificates in the same file
    // parsed.
    if (!certs) return damaged(path, certs.error());
    for (auto& c : *certs) t.roots.push_back(std::move(c));
    return {};
  };

  if (cfg.cacert) {
    auto content = fs::read_file(*cfg.cacert);
    if (!content) return Error::context("read cacert " + *cfg.cacert, os_error(content.error()));
    FW_TRY(add_pem_file(*cfg.cacert, *content));
  }

  if (cfg.ca_path) {
    // Listing order, not recursive; an unlistable directory adds nothing.
    if (fs::UniqueDir dir{::opendir(cfg.ca_path->c_str())}) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dir.get())) names.emplace_back(e->d_name);
      for (const auto& name : names) {
        if (fs::extension(name) != std::optional<std::string>("pem")) continue;
        const std::string path = fs::join(*cfg.ca_path, name);
        auto content = fs::read_file(path);
        // An unreadable entry is skipped silently, whereas an unreadable cacert fails the load.
        if (!content) continue;
        FW_TRY(add_pem_file(path, *content));
      }
    }
  }

  if (cfg.crl) {
    auto content = fs::read_file(*cfg.crl);
    if (!content) return Error::context("read crl " + *cfg.crl, os_error(content.error()));
    auto crls = parse_crls(*content);
    if (!crls) return damaged(*cfg.crl, crls.error());
    // A crl file that yields no list is refused rather than silently leaving revocation checking
    // off.
    if (crls->empty()) return damaged(*cfg.crl, "no certificate revocation list found");
    t.crls = std::move(crls).value();
  }
  return t;
}

void apply_trust(const TrustExtras& extras, SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return;
  // The return values are not checked, so a certificate the store refuses is simply not added.
  for (const auto& x : extras.roots) X509_STORE_add_cert(store, x.get());  // a duplicate is no harm
  for (const auto& c : extras.crls) X509_STORE_add_crl(store, c.get());
  // The flag is set only when lists were added, and it checks the server's own certificate, not
  // the rest of its chain.
  if (!extras.crls.empty()) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  // Drops anything the additions left in the error queue, such as an entry for a duplicate
  // certificate, so later TLS calls do not report it.
  ERR_clear_error();
}

}  // namespace fw::deliver
