// The broker child's external listener TLS: the server's key pair, the
// platform's RDP CAs as the only anchors for client certificates, and the
// admission check every handshake runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lib/ossl/ossl.h"
#include "localkx/peersvc/peersvc.h"

namespace grpc {
class ServerCredentials;
}

namespace kx::localkx::broker {

// The six TLS 1.2 suites, in order, for GRPC_SSL_CIPHER_SUITES (read once,
// when gRPC starts). TLS 1.3 keeps the TLS library's default three.
inline constexpr const char* kTLS12CipherSuites =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";

// What one CA list builds into; never changed once built.
struct TLSConfig {
  std::vector<std::string> clientCAs;  // the list it was built from
  std::vector<ossl::Cert> pool;
  std::string certificate;  // PEM
  std::string privateKey;   // PEM
};

Result<std::vector<ossl::Cert>> getClientCAs(const std::vector<std::string>& pems);
Result<std::shared_ptr<const TLSConfig>> listenTLSConfig(const peersvc::BrokerInfo& info);

// Admission: `leaf_pem` and the other certificates the client sent
// (`chain_pem`, which may repeat the leaf) chain to `pool` for client
// authentication at `now`, and the leaf names `server_id`.
Result<void> verifyClientCerts(std::string_view leaf_pem, std::string_view chain_pem,
                               const std::vector<ossl::Cert>& pool, const std::string& server_id, SystemTime now);
Result<void> validateServerIdAuthorized(const ossl::Cert& leaf, const std::string& server_id);

// Server credentials presenting `cfg`'s key pair; a client certificate is
// required and judged by `verify` alone.
using Verifier = std::function<Result<void>(std::string_view leaf_pem, std::string_view chain_pem)>;
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const TLSConfig& cfg, Verifier verify);

}  // namespace kx::localkx::broker
