// The agent-side half of the RDP broker. One parent runs one helper CA, one
// loopback mutual-TLS server offering the tunnel-manager service, one host
// session table with its watch, and one sandboxed broker child (a copy of
// this executable run with "_broker"). The first of the three workers to end
// ends the others; the supervisor task builds a new parent after that.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lib/ossl/ossl.h"
#include "localkx/brokerparent/tmrpc.h"
#include "localkx/peerchild/peerchild.h"
#include "localkx/rdpproxy/sessions.h"
#include "localkx/svcca/svcca.h"
#include "localstore/localstore.h"
#include "osedit/osrdp/osrdp.h"

namespace kx::localkx::brokerparent {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<void> Run(const Context& ctx) = 0;
};

class BrokerCertProvider {
 public:
  virtual ~BrokerCertProvider() = default;
  virtual Result<std::vector<ossl::Cert>> GetBrokerCerts() = 0;
};

struct ParentDeps {
  Clock* clock = nullptr;
  // The executable the broker copy is made from; this program when empty.
  std::string exe;
  // How the child is started; the LocalService low-integrity sandbox when unset.
  std::optional<std::vector<peerchild::ChildOption>> childOptions;
  rdpproxy::SessionDeps sessions;
};

Result<std::unique_ptr<Runner>> New(std::shared_ptr<svcca::ServiceCA> service_ca,
                                    std::shared_ptr<osedit::osrdp::Manager> mgr, std::shared_ptr<UserEnabler> enabler,
                                    std::shared_ptr<localstore::LocalStore> store,
                                    std::shared_ptr<const kxtd::config::Options> options, std::string state_dir,
                                    std::shared_ptr<BrokerCertProvider> certs, std::string server_id,
                                    std::string listen_address, ParentDeps deps = {});

// Makes <state>/broker (0700) hold only "Kestrix-Broker-<first 6 hex of the
// SHA-256 of exe>.exe" (0755), a copy of `exe`; returns its path.
Result<std::string> windowsBrokerRotation(const std::string& exe, const std::string& state_dir);

}  // namespace kx::localkx::brokerparent
