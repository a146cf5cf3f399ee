// What the broker parent and its child share: the peer information handed to
// the child in KXT_PEER_INFO, and the in-memory helper CA whose certificate is
// the parent's loopback server certificate and which issues the child's
// client certificate. Nothing here touches the disk.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "lib/ossl/ossl.h"

namespace kx::localkx::peersvc {

inline constexpr const char* kPeerInfoEnv = "KXT_PEER_INFO";

struct Info {
  std::string Address;      // "address"
  std::string CA;           // "ca"
  std::string Certificate;  // "certificate"
  std::string PrivateKey;   // "private_key"
  std::string ServerId;     // "server_id"

  Result<void> Valid() const;
};

struct BrokerInfo : Info {
  std::string ListenAddress;                // "listen_address"
  std::string ListenCertificate;            // "listen_certificate"
  std::string ListenPrivateKey;             // "listen_private_key"
  std::vector<std::string> ListenClientCA;  // "listen_client_cas"
  std::string ForwardRDP;                   // "forward_rdp", left out when empty

  Result<void> Valid() const;
  // Keys in field order, the Info keys first.
  std::string ToJSON() const;
  // Key order is free; unknown keys are ignored.
  static Result<BrokerInfo> FromJSON(std::string_view text);
};

// An extension added unchanged to an issued certificate.
struct Extension {
  std::string Oid;  // dotted
  bool Critical = false;
  std::string Value;  // raw octets
};

// The PEM material a TLS server needs: the CA certificate is both the server
// certificate and the only client anchor.
struct TLSServerConfig {
  std::string ClientCAs;
  std::string Certificate;
  std::string PrivateKey;
};

class CA {
 public:
  // RSA 2048, self-signed, CA with path length 1; `names` become IP or DNS
  // subject alternative names in order.
  static Result<CA> NewCAWithSAN(const std::vector<std::string>& names, Clock* clock = &SystemClock());

  Result<TLSServerConfig> TLSConfig() const;
  // Key PEM, certificate PEM.
  Result<std::pair<std::string, std::string>> ClientKeyPairWithExtensions(const std::string& common_name,
                                                                         const std::vector<Extension>& exts) const;
  Result<std::pair<std::string, std::string>> ClientKeyPair(const std::string& common_name) const {
    return ClientKeyPairWithExtensions(common_name, {});
  }
  const std::string& CertPEM() const { return caCertBytes_; }
  const ossl::Cert& Cert() const { return caCert_; }

 private:
  ossl::Key privateKey_;
  std::string caCertBytes_;
  ossl::Cert caCert_;
  Clock* clock_ = &SystemClock();
};

}  // namespace kx::localkx::peersvc
