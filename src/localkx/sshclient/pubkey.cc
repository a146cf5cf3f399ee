/*
 * Loads signers for the default public-key callback from identity files. Only files that are
 * owner-only and parse as private keys without a passphrase are used; each other file is skipped.
 */
#include "localkx/sshclient/pubkey.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "lib/ssh/keys.h"

namespace kx::localkx::sshclient {

bool checkPermissions(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // The 077 mask keeps the group and other bits. For example, 0640 leaves 040 and is rejected,
  // while 0400 leaves 0 and passes.
  return (st.st_mode & 077) == 0;
}

Result<std::vector<sshutils::SignerPtr>> DefaultPubkeyAuthCallback(const std::string&, const std::string&,
                                                                   const std::vector<std::string>& IdentityFiles) {
  std::vector<sshutils::SignerPtr> out;
  for (const std::string& p : IdentityFiles) {
    if (!checkPermissions(p)) continue;
    auto text = ReadWholeFile(DefaultFileSystem(), p);
    if (!text) continue;
    auto key = ssh::ParsePrivateKey(*text);
    if (!key) continue;
    out.push_back(std::make_shared<ssh::PrivateKey>(key->key));
  }
  return out;
}

}  // namespace kx::localkx::sshclient
