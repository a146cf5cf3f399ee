// Owning pointers for OpenSSL objects. Include only from .cc files that call
// OpenSSL themselves: this header brings in OpenSSL's headers.
//
//   kx::OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(key, nullptr));
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace kx {

template <typename T>
struct OsslFree;

#define KX_OSSL_FREE_(T, fn)                \
  template <>                               \
  struct OsslFree<T> {                      \
    void operator()(T* p) const { fn(p); } \
  }

KX_OSSL_FREE_(EVP_MD_CTX, EVP_MD_CTX_free);
KX_OSSL_FREE_(EVP_MAC_CTX, EVP_MAC_CTX_free);
KX_OSSL_FREE_(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
KX_OSSL_FREE_(EVP_PKEY, EVP_PKEY_free);
KX_OSSL_FREE_(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
KX_OSSL_FREE_(BIGNUM, BN_free);
KX_OSSL_FREE_(OSSL_PARAM, OSSL_PARAM_free);
KX_OSSL_FREE_(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);

#undef KX_OSSL_FREE_

template <typename T>
using OsslPtr = std::unique_ptr<T, OsslFree<T>>;

}  // namespace kx
