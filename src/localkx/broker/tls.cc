/*
 * Builds the external listener's TLS material and gRPC server credentials, and checks client
 * certificates. listenTLSConfig parses the client CA PEMs through getClientCAs and checks that the
 * listen key matches its certificate. ServerCredentials presents that pair and leaves every
 * client-certificate decision to a Verifier, wrapped by externalVerifier. verifyClientCerts chains
 * the presented certificates to a pool, then requires the leaf's server id extension to match
 * exactly.
 */
#include "localkx/broker/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "certcodec/certcodec.h"
#include "lib/log/typed.h"
#include "localkx/brokerparent/object_identifiers.h"
#include "localkx/brokerparent/tmrpc.h"

namespace kx::localkx::broker {
namespace {

namespace typed = log::typed;
namespace oid = object_identifiers;

class externalVerifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit externalVerifier(Verifier v) : v_(std::move(v)) {}

  // Passes the leaf and full-chain PEMs to the Verifier and reports its result through
  // sync_status. The async callback is never used, so Cancel has nothing to stop.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    auto leaf = req->peer_cert();
    auto chain = req->peer_cert_full_chain();
    Result<void> r = v_(std::string_view(leaf.data(), leaf.size()), std::string_view(chain.data(), chain.size()));
    *sync_status = r ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, r.error().Message());
    return true;  // answered synchronously
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  Verifier v_;
};

}  // namespace

// Each PEM may hold several certificates, and all of them join the pool. An entry that fails to
// parse or holds none fails the whole list, naming its index and echoing its text. An empty list
// gives an empty pool.
Result<std::vector<ossl::Cert>> getClientCAs(const std::vector<std::string>& pems) {
  std::vector<ossl::Cert> pool;
  for (size_t i = 0; i < pems.size(); ++i) {
    auto certs = certcodec::UnmarshalX509Certificates(pems[i]);
    if (!certs || certs->empty()) {
      return Error("Failed to parse client CA certificate: [" + std::to_string(i) + "]: " + pems[i]);
    }
    pool.insert(pool.end(), certs->begin(), certs->end());
  }
  return pool;
}

Result<std::shared_ptr<const TLSConfig>> listenTLSConfig(const peersvc::BrokerInfo& info) {
  KX_ASSIGN_OR_RETURN(std::vector<ossl::Cert> pool, getClientCAs(info.ListenClientCA));
  KX_ASSIGN_OR_RETURN(ossl::Cert cert, certcodec::UnmarshalX509Certificate(info.ListenCertificate));
  KX_ASSIGN_OR_RETURN(ossl::Key key, certcodec::UnmarshalPrivateKey(info.ListenPrivateKey));
  // Rejects a key that doesn't belong to the certificate before any handshake can use the pair.
  if (!key.PublicEquals(cert.PublicKey())) return Error("tls: private key does not match public key");
  auto cfg = std::make_shared<TLSConfig>();
  // The PEM texts are kept beside the parsed pool, since ServerCredentials consumes them as text.
  cfg->clientCAs = info.ListenClientCA;
  cfg->pool = std::move(pool);
  cfg->certificate = info.ListenCertificate;
  cfg->privateKey = info.ListenPrivateKey;
  return std::shared_ptr<const TLSConfig>(std::move(cfg));
}

Result<void> validateServerIdAuthorized(const ossl::Cert& leaf, const std::string& server_id) {
  Result<std::string> named = brokerparent::getCertExtension(leaf, oid::ServerId);
  // The comparison is exact: a missing extension, another id, a case difference or an extra space
  // all give the same refusal.
  if (!named || *named != server_id) return Error("not authorized for access to server " + server_id);
  // The client id extension is optional and changes only the log line.
  if (Result<std::string> client = brokerparent::getCertExtension(leaf, oid::ClientID)) {
    typed::L().Debug("Validating cert issued to " + *client + " with serverID " + *named);
  } else {
    typed::L().Debug("Validating cert with serverID " + *named);
  }
  return Ok();
}

Result<void> verifyClientCerts(std::string_view leaf_pem, std::string_view chain_pem,
                               const std::vector<ossl::Cert>& pool, const std::string& server_id, SystemTime now) {
  auto parse_failed = [](const Error& e) { return Error("failed to parse client certificate: " + e.Message()); };
  Result<ossl::Cert> leaf = certcodec::UnmarshalX509Certificate(leaf_pem);
  if (!leaf) return parse_failed(leaf.error());
  // The leaf comes first. Copies of it in the chain, equal by DER bytes, are skipped so it is not
  // listed twice.
  std::vector<ossl::Cert> chain{*leaf};
  if (!chain_pem.empty()) {
    auto rest = certcodec::UnmarshalX509Certificates(chain_pem);
    if (!rest) return parse_failed(rest.error());
    std::string leaf_der = leaf->Der();
    for (const ossl::Cert& c : *rest) {
      if (c.Der() != leaf_der) chain.push_back(c);
    }
  }
  KX_TRY(brokerparent::verifyClientChain(chain, pool, now));
  // chain.front() is the leaf, so the server id is read from the certificate the client presented
  // itself.
  return validateServerIdAuthorized(chain.front(), server_id);
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const TLSConfig& cfg, Verifier verify) {
  namespace gx = grpc::experimental;
  std::vector<gx::IdentityKeyCertPair> pairs{{cfg.privateKey, cfg.certificate}};
  std::string roots;
  // Each CA PEM is made to end in a newline before joining, so two PEMs never run together on one
  // line.
  for (const std::string& pem : cfg.clientCAs) roots += pem + (pem.ends_with('\n') ? "" : "\n");
  // The anchors only name the acceptable CAs in the certificate request; the
  // TLS layer verifies nothing itself.
  std::shared_ptr<gx::CertificateProviderInterface> provider =
      roots.empty() ? std::make_shared<gx::StaticDataCertificateProvider>(pairs)
                    : std::make_shared<gx::StaticDataCertificateProvider>(roots, pairs);
  gx::TlsServerCredentialsOptions opts(provider);
  opts.watch_identity_key_cert_pairs();
  // Root certificates are watched only when the provider was built with roots.
  if (!roots.empty()) opts.watch_root_certs();
  // The TLS layer requests and requires a client certificate but accepts any. The externalVerifier
  // set next makes the decision.
  opts.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  opts.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<externalVerifier>(std::move(verify)));
  return gx::TlsServerCredentials(opts);
}

}  // namespace kx::localkx::broker
