// EC2 instance metadata: the IMDSv2 session-token protocol with a fallback to
// IMDSv1, the identity document and signatures, and the network interfaces.
// One process-wide reader; AWS_METADATA_HOST (read once) replaces the address.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace kx::aws::metadata {

// "bypass token": token errors that wrap it let Get go on without a token.
extern const Error bypassTokenRetrievalError;

// Payload of "metadata: AWS metadata %q not defined".
struct NotDefinedError {
  std::string path;
};

struct Identity {
  std::string InstanceId, AccountId, InstanceType, AvailabilityZone, Region;
  std::string Raw;
};

struct Network {
  std::string MAC;
  std::string VPCId;
  std::vector<std::string> Addresses;
};
void to_json(nlohmann::json& j, const Network& n);

bool OnAWS();
Result<Identity> IdentityDoc();
Result<std::string> InstanceSignature();
Result<std::string> PKCS7InstanceSignature();
Result<std::vector<Network>> Networks();
Result<std::string> PublicIPv4();

// The raw reader, for tests and the few callers that need a path.
Result<std::string> Get(std::string_view path);

// Forgets the token, the disabled switch, the cached values and the on-AWS
// answer, re-reads AWS_METADATA_HOST and uses `clock` for token expiry.
void ResetForTest(Clock* clock = nullptr);

}  // namespace kx::aws::metadata
