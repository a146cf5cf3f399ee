// Agents that also hand out their keys as signers for the local client, and
// one agent over an ordered list of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "lib/ssh/agent.h"

namespace kx::sshagent {

// "FilteringAgent: requested key is not in allow list"
extern const Error ErrKeyNotInAllowList;

class ExtendedAgent : public ssh::Agent {
 public:
  // The keys as signers, in listing order.
  virtual Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers() = 0;
};

// An agent client over a stream (the system agent's socket): its signers sign
// through it.
class ClientAgent final : public ExtendedAgent {
 public:
  explicit ClientAgent(StreamPtr stream) : c_(std::move(stream)) {}
  explicit ClientAgent(Stream& stream) : c_(stream) {}
  Result<std::vector<ssh::AgentKey>> List() override { return c_.List(); }
  Result<std::string> Sign(const ssh::PublicKey& key, std::string_view data, uint32_t flags) override {
    return c_.Sign(key, data, flags);
  }
  Result<void> Add(const ssh::AddedKey& key) override { return c_.Add(key); }
  Result<void> Remove(const ssh::PublicKey& key) override { return c_.Remove(key); }
  Result<void> RemoveAll() override { return c_.RemoveAll(); }
  Result<void> Lock(std::string_view p) override { return c_.Lock(p); }
  Result<void> Unlock(std::string_view p) override { return c_.Unlock(p); }
  Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers() override { return c_.Signers(); }

 private:
  ssh::AgentClient c_;
};

// The signature algorithm of `key` that the agent flags ask for; empty for
// the key's default.
std::string AlgorithmForFlags(const ssh::PublicKey& key, uint32_t flags);

// Calls go to the members in order; no lock of its own.
class unionAgent final : public ExtendedAgent {
 public:
  explicit unionAgent(std::vector<std::shared_ptr<ExtendedAgent>> agents) : agents_(std::move(agents)) {}
  Result<std::vector<ssh::AgentKey>> List() override;
  Result<std::string> Sign(const ssh::PublicKey& key, std::string_view data, uint32_t flags) override;
  Result<void> Add(const ssh::AddedKey& key) override;
  Result<void> Remove(const ssh::PublicKey& key) override;
  Result<void> RemoveAll() override;
  Result<void> Lock(std::string_view passphrase) override;
  Result<void> Unlock(std::string_view passphrase) override;
  Result<std::vector<std::shared_ptr<ssh::Signer>>> Signers() override;

 private:
  std::vector<std::shared_ptr<ExtendedAgent>> agents_;
};

std::shared_ptr<unionAgent> NewUnionAgent(std::vector<std::shared_ptr<ExtendedAgent>> agents);

}  // namespace kx::sshagent
