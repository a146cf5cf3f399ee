/*
 * Caches the platform's CA certificates for the broker in the local store. Refresh asks the
 * server-certs client for the current list, joins every certificate's text into one string, and
 * stores it under the bucket and kKey. If the fetch fails, Refresh falls back to an existing
 * cached entry with only a warning, and fails only when nothing is cached. Certificates reads the
 * stored text back and parses it, so Refresh must have succeeded once for it to return
 * certificates.
 */
#include "localkx/svcca/svcca.h"

#include "certcodec/certcodec.h"
#include "lib/log/typed.h"

namespace kx::localkx::svcca {
namespace {

class cachingBrokerCALoader final : public ServiceCA {
 public:
  cachingBrokerCALoader(std::shared_ptr<localstore::LocalStore> store, client::sdk::ServerCertsClient* client,
                        std::string bucket)
      : client_(client), bucket_(std::move(bucket)), store_(std::move(store)) {}

  Result<void> Refresh(const Context& ctx) override {
    Result<client::sdk::ServerCerts> certs = client_->ServerCerts(ctx);
    if (!certs) {
      // An error from the store itself is returned as-is, ahead of the fetch error.
      KX_ASSIGN_OR_RETURN(bool cached, store_->IsSet(bucket_, kKey));
      if (!cached) return Error("Error refreshing CA certificates, and no cached copy was found");
      log::typed::L().Warn("Error refreshing CA certificates. Proceeding with previously retrieved version.",
                           {log::typed::NamedError("err", certs.error())});
      return Ok();
    }
    std::string joined;
    // The certificates are joined with no separator; Certificates later parses the joined text
    // back into separate certificates. A server with no certificates stores an empty string.
    for (const auto& ca : certs->x509) joined += ca.certificate;
    return store_->Set(bucket_, kKey, joined);
  }

  Result<std::vector<ossl::Cert>> Certificates() override {
    KX_ASSIGN_OR_RETURN(std::string text, store_->Get(bucket_, kKey));
    // An empty entry means no certificates, not a parse error.
    if (text.empty()) return std::vector<ossl::Cert>{};
    return certcodec::UnmarshalX509Certificates(text);
  }

 private:
  client::sdk::ServerCertsClient* client_;
  std::string bucket_;
  std::shared_ptr<localstore::LocalStore> store_;
};

}  // namespace

std::shared_ptr<ServiceCA> NewCachingLoader(std::shared_ptr<localstore::LocalStore> store,
                                            client::sdk::ServerCertsClient* client, std::string bucket) {
  return std::make_shared<cachingBrokerCALoader>(std::move(store), client, std::move(bucket));
}

}  // namespace kx::localkx::svcca
