// RSA key pairs for SSH: the private key as PKCS#1 PEM (legacy-encrypted with
// AES-128-CBC when a passphrase is given) and the public key as "ssh-rsa
// <base64>".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kx::utils::sshkeygen {

struct KeyPair {
  std::string private_pem;
  std::string public_line;  // no comment, no line end
};

Result<KeyPair> GenerateRSAKeyPairWithPassphrase(int bits, std::string_view passphrase);
Result<KeyPair> GenerateRSAKeyPair(int bits);

}  // namespace kx::utils::sshkeygen
