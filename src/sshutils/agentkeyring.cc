/*
 * Keeps signers in memory behind the agent protocol, and opens a client to the system agent named
 * by SSH_AUTH_SOCK. Every keyring operation takes the mutex. The reading and removing operations
 * first drop keys whose lifetime has passed, and while the keyring is locked most operations fail
 * with errLocked. Add checks the protocol constraints and passes through AddSigner to AddLocked,
 * which stamps the expiry.
 */
#include "sshutils/agentkeyring.h"

#include <cstdlib>

#include <openssl/crypto.h>

#include "lib/log/logger.h"

namespace kx::sshutils {

void keyring::ExpireLocked() {
  SystemTime now = clock_.Now();
  std::erase_if(keys, [&](const privKey& k) { return k.expires && *k.expires <= now; });
}

Result<std::vector<ssh::AgentKey>> keyring::List() {
  MutexLock l(mu);
  // A locked keyring lists no keys instead of failing, unlike Sign and Signers.
  if (locked) return std::vector<ssh::AgentKey>{};
  ExpireLocked();
  std::vector<ssh::AgentKey> out;
  for (const privKey& k : keys) out.push_back({k.signer->Public(), k.comment});
  return out;
}

Result<std::string> keyring::Sign(const ssh::PublicKey& key, std::string_view data, uint32_t flags) {
  MutexLock l(mu);
  if (locked) return errLocked;
  ExpireLocked();
  for (const privKey& k : keys) {
    if (!(k.signer->Public() == key)) continue;
    log::WithField("pubkey", key.Blob()).Debug("SSH Agent: Signing key");
    return k.signer->Sign(data, sshagent::AlgorithmForFlags(key, flags));
  }
  return Error("not found");
}

Result<void> keyring::Add(const ssh::AddedKey& key) {
  if (key.confirm) return Error("agent: confirmation before use is not supported");
  if (!key.constraint_extensions.empty())
    return Error("agent: unsupported constraint extension " + key.constraint_extensions[0].first);
  return AddSigner({std::make_shared<ssh::PrivateKey>(key.key), key.comment, key.lifetime_secs, false});
}

Result<void> keyring::AddSigner(const AddedSigner& s) {
  MutexLock l(mu);
  return AddLocked(s);
}

Result<void> keyring::AddLocked(const AddedSigner& s) {
  if (locked) return errLocked;
  if (s.ConfirmBeforeUse) return Error("agent: confirmation before use is not supported");
  if (!s.Signer) return Error("agent: no signer");
  privKey k{s.Signer, s.Comment, std::nullopt};
  // A lifetime of 300 added at time T expires at T+300s, and ExpireLocked drops the key once the
  // clock reaches exactly that instant.
  if (s.LifetimeSecs) k.expires = clock_.Now() + std::chrono::seconds(s.LifetimeSecs);
  keys.push_back(std::move(k));
  return {};
}

Result<void> keyring::Remove(const ssh::PublicKey& key) {
  MutexLock l(mu);
  if (locked) return errLocked;
  ExpireLocked();
  bool found = false;
  // Each match is overwritten by the last key and i is not advanced, so the moved-in key is tested
  // too; every copy of the key goes, and the order of the rest changes.
  for (size_t i = 0; i < keys.size();) {
    if (keys[i].signer->Public() == key) {
      keys[i] = std::move(keys.back());
      keys.pop_back();
      found = true;
    } else {
      ++i;
    }
  }
  if (!found) return Error("agent: key not found");
  return {};
}

Result<void> keyring::RemoveAll() {
  MutexLock l(mu);
  if (locked) return errLocked;
  keys.clear();
  return {};
}

Result<void> keyring::Lock(std::string_view p) {
  MutexLock l(mu);
  // Locking again fails, so the first passphrase stays the one needed to unlock.
  if (locked) return errLocked;
  locked = true;
  passphrase = std::string(p);
  return {};
}

Result<void> keyring::Unlock(std::string_view p) {
  MutexLock l(mu);
  if (!locked) return Error("agent: not locked");
  // CRYPTO_memcmp compares the whole contents without stopping at the first differing byte;
  // checking the lengths first keeps it within both strings.
  if (p.size() != passphrase.size() || CRYPTO_memcmp(p.data(), passphrase.data(), p.size()) != 0)
    return Error("agent: incorrect passphrase");
  locked = false;
  // The stored passphrase is wiped before the string is emptied, since clear() alone leaves its
  // bytes in the buffer.
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  passphrase.clear();
  return {};
}

Result<std::vector<std::shared_ptr<ssh::Signer>>> keyring::Signers() {
  MutexLock l(mu);
  if (locked) return errLocked;
  ExpireLocked();
  std::vector<std::shared_ptr<ssh::Signer>> out;
  for (const privKey& k : keys) out.push_back(k.signer);
  return out;
}

std::shared_ptr<keyring> NewSignersKeyring(Clock& clock) { return std::make_shared<keyring>(clock); }

Result<LocalAgent> LocalHostAgent(const Context& ctx) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  // An unset or empty variable and a failed dial both give ErrNoAgentFound; only the dial failure
  // is logged.
  if (!sock || !*sock) return ErrNoAgentFound;
  auto conn = DialUnix(ctx, sock);
  if (!conn) {
    log::WithFields({{"SSH_AUTH_SOCK", std::string(sock)}, {"error", conn.error()}})
        .Warn("Failed connecting to SSH_AUTH_SOCK");
    return ErrNoAgentFound;
  }
  LocalAgent out;
  out.conn = std::move(*conn);
  out.agent = std::make_shared<sshagent::ClientAgent>(*out.conn);
  return out;
}

}  // namespace kx::sshutils
