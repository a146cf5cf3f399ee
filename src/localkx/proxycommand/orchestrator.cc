// The SSH orchestrator behind the dialers: sshto's KXTSSHClient.
#include "localkx/proxycommand/dialer.h"
#include "localkx/sshto/sshto.h"

namespace kx::localkx::proxycommand {

namespace {

// Adapts sshto's client to this package's KXTSSHClient interface by forwarding both calls,
// arguments unchanged, to the wrapped client.
class sshtoOrchestrator final : public KXTSSHClient {
 public:
  explicit sshtoOrchestrator(std::shared_ptr<sshto::KXTSSHClient> c) : c_(std::move(c)) {}

  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClient(
      const Context& ctx, std::shared_ptr<client::sdk::ProxyCommandClient> pc, const std::string& target,
      const std::vector<std::string>& bastions) override {
    return c_->GetInternalGoClient(ctx, std::move(pc), target, bastions);
  }
  Result<std::shared_ptr<sshclient::Client>> GetInternalGoClientWithResolved(
      const Context& ctx, const client::sdk::ConnectionInfo& info) override {
    return c_->GetInternalGoClientWithResolved(ctx, info);
  }

 private:
  std::shared_ptr<sshto::KXTSSHClient> c_;
};

}  // namespace

NewWithOptionsFunc SSHOrchestrator() {
  // The returned factory copies the proxy and port-forwarding options into sshto's options and
  // builds the client from them. A construction error is returned as it is.
  return [](const kxt::config::Config& conf, const Options& o) -> Result<std::shared_ptr<KXTSSHClient>> {
    sshto::Options so;
    so.ProxyMode = o.ProxyMode;
    so.UseInternalClientForPortForwarding = o.UseInternalClientForPortForwarding;
    if (o.HostKeyCallback) {
      // sshto's host-key callback also receives a string and an address. The adapter drops both
      // and passes only the key to the caller's callback.
      so.HostKeyCallback = [cb = o.HostKeyCallback](const std::string&, const sshclient::Addr&,
                                                    const ssh::PublicKey& key) { return cb(key); };
    }
    // A callback left empty stays unset in sshto's options.
    if (o.BannerCallback) so.BannerCallback = o.BannerCallback;
    KX_ASSIGN_OR_RETURN(auto c, sshto::NewWithOptions(conf, so));
    // Converting to the interface's shared_ptr makes the lambda's declared return type match.
    return std::shared_ptr<KXTSSHClient>(std::make_shared<sshtoOrchestrator>(std::move(c)));
  };
}

}  // namespace kx::localkx::proxycommand
