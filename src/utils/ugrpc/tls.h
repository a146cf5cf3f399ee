// TLS on OpenSSL over any byte stream, for the program's gRPC clients: the
// client certificate, the lowest protocol version and a peer check of our own
// (pinning instead of chain and name checks), which gRPC's own TLS cannot
// express. gRPC then runs over the plaintext side (ugrpc/channel.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "lib/ossl/ossl.h"

namespace grpc {
class ChannelArguments;
}

namespace kx::utils::ugrpc {

enum class TLSVersion { k12, k13 };

// A certificate chain (leaf first) and the private key of its leaf.
struct KeyPair {
  std::vector<ossl::Cert> Chain;
  ossl::Key PrivateKey;
};

// Parses PEM certificates and a PEM private key and checks that they belong
// together.
Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// Judges the peer by the DER certificates it presented, in the order sent; an
// error fails the handshake and becomes the handshake's error as written.
using PeerCheck = std::function<Result<void>(const std::vector<std::string>& rawCerts)>;

struct TLSConfig {
  std::optional<KeyPair> ClientCertificate;  // the only certificate offered
  TLSVersion MinVersion = TLSVersion::k13;
  // There is no chain or name check; without a check every peer is accepted.
  PeerCheck VerifyPeerCertificate;
};

// A secured connection: the peer's certificates and the negotiated version.
class TLSConn : public Stream {
 public:
  virtual std::vector<std::string> PeerCertificates() const = 0;  // DER, as sent
  virtual std::string Version() const = 0;                         // "TLSv1.3"
};

// Runs the client handshake over `raw` (which it owns from here). The context
// ends a hanging handshake; it has no say afterwards.
Result<std::unique_ptr<TLSConn>> ClientHandshake(const Context& ctx, StreamPtr raw, const TLSConfig& cfg);

// The server side, for stand-ins and tests: a chain and key, client
// certificates required and checked against `ClientCAs` when any are given.
struct TLSServerConfig {
  KeyPair Identity;
  std::vector<ossl::Cert> ClientCAs;
  TLSVersion MinVersion = TLSVersion::k12;
  std::optional<TLSVersion> MaxVersion;
};
Result<std::unique_ptr<TLSConn>> ServerHandshake(const Context& ctx, StreamPtr raw, const TLSServerConfig& cfg);

// The pin check of gateways: exactly one certificate, byte-equal to one of
// `pins`; the texts are the gateway client's.
Result<void> CheckPinnedGatewayCertificate(const std::vector<ossl::Cert>& pins,
                                           const std::vector<std::string>& rawCerts);

// Pinning transport security for gRPC clients of brokers: the inner TLS runs
// without its own peer check, then exactly one peer certificate, byte-equal to
// one of ExpectedHostCertificates, is accepted.
struct ProxyTLSAuthenticator {
  std::vector<ossl::Cert> ExpectedHostCertificates;
  std::optional<KeyPair> ClientCertificate;  // carried; the inner config's certificate is offered
  TLSConfig Inner;

  // The secured connection, or the handshake's error unchanged, or (after
  // closing the connection) "Host certificate mismatch: expected 1
  // PeerCertificates" / "Host certificate mismatch: No match found".
  Result<std::unique_ptr<TLSConn>> ClientHandshake(const Context& ctx, const std::string& authority,
                                                   StreamPtr raw) const;
  ProxyTLSAuthenticator Clone() const { return *this; }
};

// A setting of a gRPC channel.
using DialOption = std::function<void(grpc::ChannelArguments&)>;

// User agent "kxt-<component>/<version>" (gRPC appends its own product after it).
DialOption UserAgent(const std::string& component);
// The user agent text UserAgent sets.
std::string UserAgentText(const std::string& component);
// Pings after `idle` without activity, waits `timeout` for the answer; also
// while no call is active.
DialOption KeepAlive(Duration idle, Duration timeout);

}  // namespace kx::utils::ugrpc
