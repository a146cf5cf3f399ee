/*
 * Generates an RSA key of the given size and returns it as PKCS#1 PEM, encrypted with the
 * passphrase when one is given, together with its public half as an SSH authorized-key line. An
 * empty passphrase gives the plain PEM. The public line is read back from the unencrypted PEM
 * through the SSH key parser, so that step needs no passphrase.
 */
#include "utils/sshkeygen/sshkeygen.h"

#include "certcodec/certcodec.h"
#include "crypto/crypto.h"
#include "lib/ssh/keys.h"

namespace kx::utils::sshkeygen {

Result<KeyPair> GenerateRSAKeyPairWithPassphrase(int bits, std::string_view passphrase) {
  KX_ASSIGN_OR_RETURN(ossl::Key key, crypto::GenerateRSAKeyPair(bits));
  std::string plain = certcodec::MarshalRSAPrivateKey(key);
  if (plain.empty()) return Error("marshal RSA private key");
  KeyPair out;
  if (passphrase.empty()) {
    out.private_pem = plain;
  } else {
    KX_ASSIGN_OR_RETURN(out.private_pem, certcodec::MarshalRSAPrivateKeyWithPassphrase(key, passphrase));
  }
  // The SSH wire form of the public half comes from the SSH key codec.
  KX_ASSIGN_OR_WRAP(ssh::ParsedPrivateKey parsed, ssh::ParsePrivateKey(plain), "read generated key");
  out.public_line = parsed.key.Public().AuthorizedKey();
  return out;
}

Result<KeyPair> GenerateRSAKeyPair(int bits) { return GenerateRSAKeyPairWithPassphrase(bits, ""); }

}  // namespace kx::utils::sshkeygen
