/*
 * Runs the RDP broker parent as a task. Init keeps the context, refreshes the service CA loader
 * once and builds the first runner. Run keeps running it, and after each end that is not a
 * cancellation it waits the scaled restart delay and builds a fresh runner from the same
 * dependencies. The OS sync task reaches the broker in two ways: as its user enabler when one is
 * given, and through brokerCertWrapper, which turns that task's trusts of ca_type "rdp" into
 * certificates.
 */
#include "tasks/rdpproxy/rdpproxy.h"

#include <nlohmann/json.hpp>

#include "base/interval.h"
#include "certcodec/certcodec.h"
#include "lib/log/typed.h"
#include "localkx/svcca/svcca.h"

namespace kx::tasks::rdpproxy {
namespace {

namespace typed = log::typed;
namespace bp = localkx::brokerparent;

class rdpProxy final : public TaskBase<> {
 public:
  rdpProxy(std::shared_ptr<localstore::LocalStore> store, client::sdk::ServerCertsClient* client,
           std::string state_dir, std::shared_ptr<osedit::osrdp::Manager> mgr,
           std::shared_ptr<const kxtd::config::Options> options, std::shared_ptr<ossync::OSSyncTask> os,
           std::string server_id, std::string listen_address, Deps deps)
      : TaskBase("rdpProxy", deps.clock, nullptr),
        loader_(localkx::svcca::NewCachingLoader(store, client)),
        stateDir_(std::move(state_dir)),
        mgr_(std::move(mgr)),
        os_(std::move(os)),
        store_(std::move(store)),
        serverId_(std::move(server_id)),
        listenAddress_(std::move(listen_address)),
        options_(std::move(options)),
        deps_(std::move(deps)) {}

  // A failed refresh or build returns early and leaves runner_ unset; Run dereferences runner_, so
  // it relies on Init having succeeded.
  kx::Result<void> Init(const Context& ctx) override {
    ctx_ = ctx;
    KX_TRY(loader_->Refresh(ctx));
    KX_ASSIGN_OR_RETURN(runner_, build());
    return Ok();
  }

  // A runner error is only logged. The loop ends when ctx_ is done, when the restart wait is cut
  // short by cancellation, or when a rebuild fails, and then the task stays stopped.
  void Run() override {
    while (true) {
      Result<void> st = runner_->Run(ctx_);
      if (!st) typed::L().Error("Error in brokerparent.Run!", {typed::Err(st.error())});
      if (ctx_.Done()) return;
      if (!clock_->Sleep(ctx_, ScaledInterval(kRestartDelay))) return;
      auto next = build();
      if (!next) {
        typed::L().Error("Error in brokerparent.New!", {typed::Err(next.error())});
        return;
      }
      // The old runner is destroyed only here, when its replacement is assigned.
      runner_ = std::move(*next);
    }
  }

 private:
  // Each call makes new wrapper objects. Without an OS sync task the enabler is null, but the
  // certificate wrapper is still built, and its GetBrokerCerts then returns an error.
  Result<std::unique_ptr<bp::Runner>> build() {
    return bp::New(loader_, mgr_, os_ ? std::make_shared<ossyncEnabler>(os_) : nullptr, store_, options_, stateDir_,
                   std::make_shared<brokerCertWrapper>(os_), serverId_, listenAddress_, deps_.parent);
  }

  std::unique_ptr<bp::Runner> runner_;
  std::shared_ptr<localkx::svcca::ServiceCA> loader_;
  Context ctx_;
  std::string stateDir_;
  std::shared_ptr<osedit::osrdp::Manager> mgr_;
  std::shared_ptr<ossync::OSSyncTask> os_;
  std::shared_ptr<localstore::LocalStore> store_;
  std::string serverId_;
  std::string listenAddress_;
  std::shared_ptr<const kxtd::config::Options> options_;
  Deps deps_;
};

}  // namespace

// Walks the trusts in order. A trust with a missing or non-string ca_type fails the whole call
// even if it is not an RDP trust, while non-rdp trusts are skipped before their certificate is
// read. The RDP certificates are joined and parsed as one blob, so trusts [x509, rdp A, rdp B]
// yield A's certificates, then B's.
Result<std::vector<ossl::Cert>> brokerCertWrapper::GetBrokerCerts() {
  // This message matches the OS sync task's own error before its first snapshot, so callers see
  // one message either way.
  if (!os_) return Error("No cache (ServerObjects), can not get trusts");
  KX_ASSIGN_OR_RETURN(auto trusts, os_->GetTrusts());
  std::string joined;
  for (const client::sdk::ServerTrust& t : *trusts) {
    auto type = t.Attributes.find("ca_type");
    if (type == t.Attributes.end() || !type->second.json().is_string()) {
      return Error("trust " + t.ID + ": ca_type is not a string");
    }
    if (type->second.json().get<std::string>() != "rdp") continue;
    auto cert = t.Attributes.find("x509_certificate");
    if (cert == t.Attributes.end() || !cert->second.json().is_string()) {
      return Error("trust " + t.ID + ": x509_certificate is not a string");
    }
    joined += cert->second.json().get<std::string>();
  }
  return certcodec::UnmarshalX509Certificates(joined);
}

std::shared_ptr<Task> New(std::shared_ptr<localstore::LocalStore> store, client::sdk::ServerCertsClient* client,
                          std::string state_dir, std::shared_ptr<osedit::osrdp::Manager> mgr,
                          std::shared_ptr<const kxtd::config::Options> options,
                          std::shared_ptr<ossync::OSSyncTask> os, std::string server_id, std::string listen_address,
                          Deps deps) {
  return std::make_shared<rdpProxy>(std::move(store), client, std::move(state_dir), std::move(mgr),
                                    std::move(options), std::move(os), std::move(server_id),
                                    std::move(listen_address), std::move(deps));
}

}  // namespace kx::tasks::rdpproxy
