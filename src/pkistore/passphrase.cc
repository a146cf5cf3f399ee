/*
 * Both functions get the keyring from the context, returning its error when there is none, then
 * store or read the passphrase under service "SSH" and the key file's path.
 */
#include "pkistore/passphrase.h"

#include "keyring/keyring.h"

namespace kx::pkistore {

Result<void> SaveSSHKeyPassphrase(const Context& ctx, const std::string& path, const std::string& passphrase) {
  KX_ASSIGN_OR_RETURN(keyring::KeyringPtr k, keyring::GetKeyring(ctx));
  return k->StorePassword("SSH", path, passphrase);
}

Result<std::string> GetSSHKeyPassphrase(const Context& ctx, const std::string& path) {
  KX_ASSIGN_OR_RETURN(keyring::KeyringPtr k, keyring::GetKeyring(ctx));
  return k->GetPassword("SSH", path);
}

}  // namespace kx::pkistore
