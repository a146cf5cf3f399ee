// The in-process agent keyring (signers in memory, e.g. identity files that
// ask for their passphrase only when they sign) and the system's agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/stream.h"
#include "sshagent/agent.h"
#include "sshutils/errors.h"

namespace kx::sshutils {

struct AddedSigner {
  std::shared_ptr<ssh::Signer> Signer;
  std::string Comment;
  uint32_t LifetimeSecs = 0;  // 0: no limit
  bool ConfirmBeforeUse = false;
};

// Keys with a lifetime disappear once it passes (by the clock); a key that
// asks for confirmation or carries constraint extensions is refused, since
// nothing here could honour them. Every operation holds the mutex, a Sign
// waiting for a passphrase included.
class keyring final : public sshagent::ExtendedAgent {
 public:
  explicit keyring(Clock& clock = SystemClock()) : clock_(clock) {}
  Result<std::vector<ssh::AgentKey>> List() override;
  Result<std::string> Sign(const ssh::PublicKey& key, std::string_view data, uint32_t flags) override;
  Result<void> Add(const ssh::AddedKey& key) override;
  Result<void> AddSigner(const AddedSigner& s);
  Result<void> Remove(const ssh::PublicKey& key) override;
  Result<void> RemoveAll() override;
  Result<void> Lock(std::string_view passphrase) override;
  Result<void> Unlock(std::string_view passphrase) override;
  Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers() override;

 private:
  struct privKey {
    std::shared_ptr<ssh::Signer> signer;
    std::string comment;
    std::optional<SystemTime> expires;
  };
  void ExpireLocked() KX_REQUIRES(mu);
  Result<void> AddLocked(const AddedSigner& s) KX_REQUIRES(mu);

  Clock& clock_;
  Mutex mu;
  std::vector<privKey> keys KX_GUARDED_BY(mu);
  bool locked KX_GUARDED_BY(mu) = false;
  std::string passphrase KX_GUARDED_BY(mu);  // kept only while locked
};

std::shared_ptr<keyring> NewSignersKeyring(Clock& clock = SystemClock());

// The system agent named by SSH_AUTH_SOCK. The agent uses `conn`, which the
// caller owns and closes; the agent must go first.
struct LocalAgent {
  StreamPtr conn;
  std::shared_ptr<sshagent::ExtendedAgent> agent;
};
Result<LocalAgent> LocalHostAgent(const Context& ctx);

}  // namespace kx::sshutils
