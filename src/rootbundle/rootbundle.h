// Trusted roots: the platform's trust store, or a bundle of public root
// certificates embedded at build time.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace kx::rootbundle {

// A read-only set of trusted root certificates. Safe for concurrent use.
class CertPool {
 public:
  explicit CertPool(std::string pem, size_t count) : pem_(std::move(pem)), count_(count) {}
  // Every certificate of the pool in PEM form.
  const std::string& PEM() const { return pem_; }
  size_t Count() const { return count_; }

 private:
  std::string pem_;
  size_t count_;
};

// useBundle: the embedded bundle's pool, parsed once per process and shared,
// never failing. Otherwise the platform's store (SSL_CERT_FILE when set, else
// OpenSSL's default file) or its error.
Result<std::shared_ptr<const CertPool>> SystemCertPool(bool useBundle);

// Parses every certificate of `pem`, skipping blocks that do not parse.
std::shared_ptr<const CertPool> PoolFromPEM(std::string_view pem);

// The embedded bundle's text.
std::string_view EmbeddedBundle();

}  // namespace kx::rootbundle
