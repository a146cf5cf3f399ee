// The OpenSSH agent protocol (draft-miller-ssh-agent): a client for any agent
// reached over a stream, a server that answers from any Agent, and an
// in-memory keyring that enforces lifetimes and refuses confirmation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/ssh/keys.h"

namespace kx::ssh {

extern const Error kErrAgentFailure;  // "ssh: agent refused the request"

// Signature flags of SIGN_REQUEST.
inline constexpr uint32_t kAgentRsaSha2_256 = 2;
inline constexpr uint32_t kAgentRsaSha2_512 = 4;

struct AgentKey {
  PublicKey key;
  std::string comment;
};

struct AddedKey {
  PrivateKey key;  // with its certificate as public half, when it has one
  std::string comment;
  uint32_t lifetime_secs = 0;  // 0: no limit
  bool confirm = false;
  std::vector<std::pair<std::string, std::string>> constraint_extensions;
};

// An SSH agent. Implementations are safe for concurrent use.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual Result<std::vector<AgentKey>> List() = 0;
  // An SSH signature blob; `flags` chooses the RSA hash.
  virtual Result<std::string> Sign(const PublicKey& key, std::string_view data, uint32_t flags) = 0;
  virtual Result<void> Add(const AddedKey& key) = 0;
  virtual Result<void> Remove(const PublicKey& key) = 0;
  virtual Result<void> RemoveAll() = 0;
  virtual Result<void> Lock(std::string_view passphrase) = 0;
  virtual Result<void> Unlock(std::string_view passphrase) = 0;
  // The listed keys as signers that sign through this agent.
  Result<std::vector<std::shared_ptr<Signer>>> Signers();
};

// The flags that ask for `algorithm` ("rsa-sha2-512" -> kAgentRsaSha2_512).
uint32_t AgentFlagsFor(std::string_view algorithm);

// A client over one stream (a Unix socket to ssh-agent, a forwarded agent
// channel). Requests are serialised.
class AgentClient final : public Agent {
 public:
  explicit AgentClient(StreamPtr stream) : owned_(std::move(stream)), s_(owned_.get()) {}
  // Borrows `stream`, which must outlive the client.
  explicit AgentClient(Stream& stream) : s_(&stream) {}
  Result<std::vector<AgentKey>> List() override;
  Result<std::string> Sign(const PublicKey& key, std::string_view data, uint32_t flags) override;
  Result<void> Add(const AddedKey& key) override;
  Result<void> Remove(const PublicKey& key) override;
  Result<void> RemoveAll() override;
  Result<void> Lock(std::string_view passphrase) override;
  Result<void> Unlock(std::string_view passphrase) override;

 private:
  Result<std::string> Call(std::string request);
  Result<void> Simple(std::string request, std::string_view what);
  std::mutex mu_;
  StreamPtr owned_;
  Stream* s_;
};

// Answers agent requests read from `s` until end of stream, the context ends
// or a malformed message arrives (returned as an error wrapping kErrMalformed).
Result<void> ServeAgent(const Context& ctx, Agent& agent, Stream& s);

// An in-memory agent. Keys added with a lifetime disappear once it passes
// (by `clock`); keys that ask for confirmation are refused, since nobody can
// be asked.
class Keyring final : public Agent {
 public:
  explicit Keyring(Clock& clock = SystemClock()) : clock_(clock) {}
  Result<std::vector<AgentKey>> List() override;
  Result<std::string> Sign(const PublicKey& key, std::string_view data, uint32_t flags) override;
  Result<void> Add(const AddedKey& key) override;
  Result<void> Remove(const PublicKey& key) override;
  Result<void> RemoveAll() override;
  Result<void> Lock(std::string_view passphrase) override;
  Result<void> Unlock(std::string_view passphrase) override;

 private:
  struct Entry {
    PrivateKey key;
    std::string comment;
    std::optional<SystemTime> expires;
  };
  void ExpireLocked();
  Clock& clock_;
  std::mutex mu_;
  std::vector<Entry> keys_;  // guarded by mu_
  bool locked_ = false;      // guarded by mu_
  std::string passphrase_;   // guarded by mu_
};

}  // namespace kx::ssh
