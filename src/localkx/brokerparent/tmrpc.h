// The tunnel-manager service the broker child calls on the parent's loopback
// server: session creation (enable the user, a fresh password sealed to the
// client's key, a tracked session), heartbeats, the RDP certificate's
// thumbprint and the RDP CA certificates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/sdk/server_objects.h"
#include "lib/ossl/ossl.h"
#include "localkx/rdpproxy/sessions.h"
#include "osedit/models/models.h"
#include "osedit/osrdp/osrdp.h"

namespace kx::kxtd::config {
struct Options;
}

namespace kx::localkx::brokerparent {

class UserEnabler {
 public:
  virtual ~UserEnabler() = default;
  virtual Result<bool> EnableUserAndSync(const std::string& user_id) = 0;
  virtual Result<bool> EnableUserFromAttributesAndSync(const client::sdk::ServerUser& user,
                                                       const std::optional<osedit::models::LmxEntitlements>& ent,
                                                       const std::string& opaque_session_id) = 0;
};

using CACallback = std::function<Result<std::vector<ossl::Cert>>(const Context&)>;

// The identity a relayed client certificate carries.
struct rpcMeta {
  ossl::Cert cert;
  std::string remoteAddr;
  std::string serverUserName;
  std::string userId;
  std::string clientId;
  std::optional<client::sdk::ServerUser> userCreationMetadata;
  std::optional<osedit::models::LmxEntitlements> entitlements;
  std::string opaqueSessionId;
};

// The first extension with `oid`, raw; "OID not found in certificate! <oid>".
Result<std::string> getCertExtension(const ossl::Cert& cert, const std::string& oid);
// The identity of a relayed PEM certificate (not verified here).
Result<rpcMeta> certInfo(std::string_view pem);

// Whether a relayed certificate may open a session on this server: it chains
// to one of `anchors` (PEM blocks after the leaf are intermediates), allows
// client authentication, is valid at `now`, has no unknown critical extension
// and names `server_id`.
Result<void> verifyClientCertificate(std::string_view pem, const std::vector<ossl::Cert>& anchors,
                               const std::string& server_id, SystemTime now);
// The chain part of it: `chain` is the leaf, then what else the client sent.
// Refusals read "failed to verify client certificate: ...".
Result<void> verifyClientChain(const std::vector<ossl::Cert>& chain, const std::vector<ossl::Cert>& anchors,
                               SystemTime now);

struct tmDeps {
  Clock* clock = nullptr;
  // Trusted CAs of relayed certificates; none means no verification
  // (tests of the handlers alone).
  std::function<Result<std::vector<ossl::Cert>>(const Context&)> anchors;
  std::string serverId;
};

// The service's handlers without gRPC, so they can be tested directly.
// Errors carry the texts the child sees.
class tmRPC {
 public:
  tmRPC(std::shared_ptr<UserEnabler> enabler, std::shared_ptr<osedit::osrdp::Manager> mgr,
        rdpproxy::SystemSessionManager* sessions, CACallback ca, std::shared_ptr<const kxtd::config::Options> options,
        tmDeps deps);

  struct CreateSessionResult {
    bool empty = false;  // type EMPTY
    std::string key, password, sessionId, domain;
  };
  Result<CreateSessionResult> CreateSession(const Context& ctx, std::string_view pem, bool password_login);
  Result<void> HeartbeatSession(const std::string& id);
  Result<std::string> GetRDPServerCert();
  Result<std::vector<std::string>> GetCACertificates(const Context& ctx);

 private:
  std::shared_ptr<UserEnabler> enabler_;
  std::shared_ptr<osedit::osrdp::Manager> mgr_;
  rdpproxy::SystemSessionManager* sessions_;
  CACallback ca_;
  std::shared_ptr<const kxtd::config::Options> options_;
  tmDeps deps_;
};

}  // namespace kx::localkx::brokerparent
