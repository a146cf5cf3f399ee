// The client of one platform gateway: gRPC over mutual TLS whose peer is
// accepted only when it shows exactly a pinned certificate. A caller makes a
// client, opens one stream (SSH, disconnected-mode SSH or RDP) and then uses
// the client as a byte pipe; the gateway transport runs the internal SSH
// client over such a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/sdk/connection_info.h"
#include "lib/log/typed.h"
#include "lib/ossl/ossl.h"
#include "lib/ssh/keys.h"
#include "localkx/sshclient/client.h"
#include "utils/ugrpc/tls.h"

namespace kx::localkx::portforward {
class Service;
}
namespace kx::kxt::interaction {
class Activities;
}

namespace kx::localkx::gwclient {

// "ssh", "tcp", "forward" or "command".
using GatewayMode = std::string;
inline constexpr int64_t GatewayProtocolVersion = 1;
// Put before the transport's own words when the gateway closed a new stream
// without answering.
inline constexpr const char* kGatewayRefusedClient =
    "the gateway closed the connection without answering, as it does when it does not accept this client's "
    "certificate; log in again (in disconnected mode, activate again) and retry";

struct Callbacks {
  // Shows an SSH banner; an error is logged and skipped.
  std::function<Result<void>(const std::string& banner)> Banner;
  // Judges a target's host key in disconnected mode; no error accepts it.
  std::function<Result<void>(const std::string& hostname, const std::string& address, const ssh::PublicKey& key)>
      DMHostKey;
  // Judges the RDP target's certificate the gateway asks about; absent: logged and trusted.
  std::function<bool(const ossl::Cert& cert)> RDPTargetCert;
  // The console of the RDP handshake's credential prompt; absent: the process-wide one.
  kxt::interaction::Activities* User = nullptr;
};

// What the RDP handshake ends with.
struct RDPHandshakeResult {
  std::string Username;
  std::string Password;
  bool PromptedCreds = false;  // the console was asked
  ossl::Cert PublicCert;       // the certificate the gateway will show the viewer
};
inline constexpr Duration RDPHandshakeTimeout = std::chrono::seconds(60);

class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  // Disconnected-mode group activation on a connection of its own.
  virtual Result<void> ActivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId,
                                            std::string_view activationSecret) = 0;
  // Safe from any thread, repeatable, also while another thread reads.
  virtual Result<void> Close() = 0;
  virtual Result<void> CloseSend() = 0;
  virtual Result<void> ConnectOffline(const Context& ctx, const std::string& offlineGroupId,
                                      const client::sdk::ConnectionInfo& connectionInfo) = 0;
  virtual Result<RDPHandshakeResult> ConnectRDP(const Context& ctx, std::string_view encryptedHops,
                                                bool vaultedPasswordRequired) = 0;
  virtual Result<void> ConnectSSH(const Context& ctx, std::string_view encryptedHops,
                                  bool vaultedPasswordRequired) = 0;
  virtual Result<void> DeactivateOfflineGroup(const Context& ctx, const std::string& offlineGroupId) = 0;
  virtual std::string Destination() = 0;
  // Bytes of the received chunks; one reader at a time.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One received chunk (possibly empty); side messages are served inside.
  virtual Result<std::string> Recv() = 0;
  // One chunk; one sender at a time.
  virtual Result<void> Send(std::string_view data) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};
using GatewayClientPtr = std::shared_ptr<GatewayClient>;

// A client that accepts the gateway only when it presents exactly one
// certificate, byte-equal to one of `hostCertificates` (TLS 1.3 at least,
// the given client certificate). Nothing is dialled yet.
Result<GatewayClientPtr> New(log::typed::Logger l, std::string destinationUrl,
                             std::vector<ossl::Cert> hostCertificates, std::string_view clientCertificate,
                             std::string_view clientPrivateKey, GatewayMode cxnMode, Callbacks callbacks);

// A client in mode "command" with a finished TLS configuration.
GatewayClientPtr NewWithTLSConfig(log::typed::Logger l, std::string destinationUrl,
                                  utils::ugrpc::TLSConfig tlsConfig, Callbacks callbacks);

// The disconnected-mode TLS configuration: the gateway at `gatewayAddress` is
// trusted on first use. The first connection shows the warning and the
// certificate fingerprints on standard error and records the certificate's
// SHA-256 for the address in <Data>/gateway_known_certificates; later
// connections must show the same certificate.
Result<utils::ugrpc::TLSConfig> GatewayClientSkipHostVerification(std::string_view clientCertificate,
                                                                  std::string_view clientPrivateKey,
                                                                  const std::string& gatewayAddress);
// The same with the record file and the output given (tests, tools).
Result<utils::ugrpc::TLSConfig> GatewayClientSkipHostVerificationWithStore(
    std::string_view clientCertificate, std::string_view clientPrivateKey, const std::string& gatewayAddress,
    const std::string& storePath, std::function<void(std::string_view)> warn);
// The record file in the data directory of `ctx`'s application directories.
std::string GatewayCertificateStorePath(const Context& ctx);

// The gateway transport for the internal SSH client: online (ConnectSSH with
// the encrypted hops) or disconnected mode (ConnectOffline). `portForward`,
// when given, runs on the transport's context (a gateway behind bastions).
std::shared_ptr<sshclient::Transport> NewGatewayTransport(
    GatewayClientPtr client, std::string encryptedHops, std::shared_ptr<portforward::Service> portForward,
    const client::sdk::UserAccessMethod* userAccessMethod);
std::shared_ptr<sshclient::Transport> NewOfflineGatewayTransport(GatewayClientPtr client,
                                                                 std::string offlineGroupId,
                                                                 client::sdk::ConnectionInfo hops,
                                                                 std::shared_ptr<portforward::Service> portForward);

// The host-key answer of disconnected mode when no callback is given: the
// key is checked against the user's known_hosts for `hostname` (an unknown
// key is asked about at the terminal and recorded on yes).
Result<void> defaultSshHostKeyCallback(const std::string& hostname, const std::string& address,
                                       const ssh::PublicKey& key);

extern const Error ErrNoGatewayVaultedSSHPasswordSupport;
extern const Error ErrNoGatewayVaultedRDPPasswordSupport;
extern const Error ErrNoUsernameProvided;     // "no username provided for rdp target"
extern const Error ErrMessageReceiveFailed;   // "failed receiving messages from the gateway"
extern const Error ErrUserHasNoADIdentities;  // no Active Directory identities for the user

}  // namespace kx::localkx::gwclient
