/*
 * Builds certificate pools by parsing each PEM certificate block and writing it back out, so a
 * pool holds OpenSSL's own PEM text and a count of the certificates that parsed. The embedded
 * bundle is parsed once and its pool shared; the platform's file is read and parsed again on every
 * call.
 */
#include "rootbundle/rootbundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace kx::rootbundle {

std::shared_ptr<const CertPool> PoolFromPEM(std::string_view pem) {
  std::string out;
  size_t count = 0;
  const std::string_view begin = "-----BEGIN CERTIFICATE-----";
  const std::string_view end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  // Each search resumes after the last END marker; a BEGIN with no END after it ends the scan and
  // drops the trailing text.
  while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
    size_t e = pem.find(end, pos);
    if (e == std::string_view::npos) break;
    std::string_view block = pem.substr(pos, e + end.size() - pos);
    pos = e + end.size();
    BIO* in = BIO_new_mem_buf(block.data(), int(block.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!cert) {
      // Clearing OpenSSL's error queue keeps this parse failure from showing up in a later,
      // unrelated OpenSSL error check.
      ERR_clear_error();
      continue;  // a block that does not parse is skipped
    }
    BIO* o = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(o, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(o, &data);
      out.append(data, size_t(n));
      ++count;
    }
    BIO_free(o);
    X509_free(cert);
  }
  return std::make_shared<CertPool>(std::move(out), count);
}

Result<std::shared_ptr<const CertPool>> SystemCertPool(bool useBundle) {
  if (useBundle) {
    static std::once_flag once;
    static std::shared_ptr<const CertPool> pool;
    // call_once makes concurrent first callers wait for a single parse; every later call returns
    // the same pointer.
    std::call_once(once, [] { pool = PoolFromPEM(EmbeddedBundle()); });
    return pool;
  }
  std::string path;
  // An empty SSL_CERT_FILE counts as unset.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) {
    path = f;
  } else {
    path = X509_get_default_cert_file();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("system cert pool: cannot read {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return PoolFromPEM(ss.str());
}

}  // namespace kx::rootbundle
