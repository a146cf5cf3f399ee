// Verifiers of the signed blocks of a session log. One verifier serves one
// file and is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/jose/jwk.h"

namespace connection_log {
class Frames;
}

namespace kx::gateway::gwd::signing {

struct FramesDeleter {
  void operator()(connection_log::Frames* f) const;
};
using FramesPtr = std::unique_ptr<connection_log::Frames, FramesDeleter>;

// The platform's public keys for a key id, in its order (GatewaySigningKeys
// of the team client).
using KeyFetcher = std::function<Result<std::vector<jose::Jwk>>(const Context&, const std::string& key_id)>;

class Verifier {
 public:
  virtual ~Verifier() = default;
  // The decoded Frames of one signed block.
  virtual Result<FramesPtr> Verify(const Context& ctx, std::string_view block) = 0;
};

// Parses and decodes only.
class InsecureEd25519Verifier final : public Verifier {
 public:
  Result<FramesPtr> Verify(const Context& ctx, std::string_view block) override;
};

// Signature, signing period, block counter and (format version 2) the hash
// chain from block to block.
class Ed25519Verifier final : public Verifier {
 public:
  Ed25519Verifier(KeyFetcher client, bool verify_hashes);
  Result<FramesPtr> Verify(const Context& ctx, std::string_view block) override;

 private:
  Result<std::string> SigningKey(const Context& ctx, const std::string& key_id, uint16_t period);

  KeyFetcher client_;
  std::string current_key_id_;
  uint16_t current_period_increment_ = 0;
  uint32_t next_block_counter_ = 1;
  std::unordered_map<std::string, std::vector<jose::Jwk>> cached_signing_keys_;
  bool verify_hashes_;
  std::string prev_block_sha512_256_hash_;
};

}  // namespace kx::gateway::gwd::signing
