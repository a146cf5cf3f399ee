/*
 * Parses a private key, decrypting it when a passphrase is given, and returns only the key from
 * the SSH parser's result. The wrong-password error is a reference to the SSH library's sentinel.
 */
#include "keyparse/keyparse.h"

namespace kx::keyparse {

const Error& ErrIncorrectPassword = ssh::kErrIncorrectPassphrase;

Result<ssh::PrivateKey> ParseEncryptedRawPrivateKey(std::string_view data,
                                                    std::optional<std::string_view> passphrase) {
  KX_ASSIGN_OR_RETURN(ssh::ParsedPrivateKey k, ssh::ParsePrivateKey(data, passphrase));
  return k.key;
}

}  // namespace kx::keyparse
