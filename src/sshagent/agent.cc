/*
 * Combines several agents into one that forwards each request to its members in list order, and
 * maps agent signature flags to an RSA signature algorithm. Listing and signer queries concatenate
 * the members' answers, while Sign and Remove go to the first member whose signers include the
 * key, and Add goes to the first member only.
 */
#include "sshagent/agent.h"

namespace kx::sshagent {

const Error ErrKeyNotInAllowList = Error::Sentinel("FilteringAgent: requested key is not in allow list");

// With both SHA-2 flags set, SHA-512 wins because it is checked first; a key offering neither
// requested algorithm also gets the empty default.
std::string AlgorithmForFlags(const ssh::PublicKey& key, uint32_t flags) {
  std::string want;
  if (flags & ssh::kAgentRsaSha2_512) {
    want = "rsa-sha2-512";
  } else if (flags & ssh::kAgentRsaSha2_256) {
    want = "rsa-sha2-256";
  } else {
    return "";
  }
  for (const std::string& a : ssh::SignatureAlgorithms(key))
    if (ssh::PlainAlgorithm(a) == want) return a;
  return "";
}

Result<std::vector<ssh::AgentKey>> unionAgent::List() {
  std::vector<ssh::AgentKey> out;
  for (auto& a : agents_) {
    KX_ASSIGN_OR_RETURN(auto keys, a->List());
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

Result<std::vector<std::shared_ptr<ssh::Signer>>> unionAgent::Signers() {
  std::vector<std::shared_ptr<ssh::Signer>> out;
  for (auto& a : agents_) {
    KX_ASSIGN_OR_RETURN(auto s, a->Signers());
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The first member holding a signer with an equal public key signs, and a later member with the
// same key is never asked; an error from any member's Signers() before a match ends the search.
Result<std::string> unionAgent::Sign(const ssh::PublicKey& key, std::string_view data, uint32_t flags) {
  for (auto& a : agents_) {
    KX_ASSIGN_OR_RETURN(auto signers, a->Signers());
    for (auto& s : signers)
      if (s->Public() == key) return s->Sign(data, AlgorithmForFlags(key, flags));
  }
  return Error("not found");
}

Result<void> unionAgent::Add(const ssh::AddedKey& key) {
  if (agents_.empty()) return Error("unionAgent: no agent available");
  return agents_[0]->Add(key);
}

// Only the first member holding the key removes it, and a key that no member holds counts as
// success.
Result<void> unionAgent::Remove(const ssh::PublicKey& key) {
  for (auto& a : agents_) {
    KX_ASSIGN_OR_RETURN(auto signers, a->Signers());
    for (auto& s : signers)
      if (s->Public() == key) return a->Remove(key);
  }
  return {};
}

Result<void> unionAgent::RemoveAll() {
  // The first failing member stops the loop, and members before it stay cleared.
  for (auto& a : agents_) KX_TRY(a->RemoveAll());
  return {};
}

Result<void> unionAgent::Lock(std::string_view passphrase) {
  for (auto& a : agents_) KX_TRY(a->Lock(passphrase));
  return {};
}

Result<void> unionAgent::Unlock(std::string_view passphrase) {
  for (auto& a : agents_) KX_TRY(a->Unlock(passphrase));
  return {};
}

std::shared_ptr<unionAgent> NewUnionAgent(std::vector<std::shared_ptr<ExtendedAgent>> agents) {
  return std::make_shared<unionAgent>(std::move(agents));
}

}  // namespace kx::sshagent
