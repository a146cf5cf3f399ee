// The "rdpProxy" task: refreshes the broker CA cache once, then keeps a
// broker parent running, building a new one 15 s after every end.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "client/sdk/client.h"
#include "localkx/brokerparent/brokerparent.h"
#include "localstore/localstore.h"
#include "osedit/osrdp/osrdp.h"
#include "tasks/ossync/ossync.h"
#include "tasks/task.h"

namespace kx::tasks::rdpproxy {

inline constexpr Duration kRestartDelay = std::chrono::seconds(15);

// The RDP CAs among the OS sync task's trusts ("ca_type" "rdp"), in order.
class brokerCertWrapper final : public localkx::brokerparent::BrokerCertProvider {
 public:
  explicit brokerCertWrapper(std::shared_ptr<ossync::OSSyncTask> os) : os_(std::move(os)) {}
  Result<std::vector<ossl::Cert>> GetBrokerCerts() override;

 private:
  std::shared_ptr<ossync::OSSyncTask> os_;
};

// The OS sync task as the broker's user enabler.
class ossyncEnabler final : public localkx::brokerparent::UserEnabler {
 public:
  explicit ossyncEnabler(std::shared_ptr<ossync::OSSyncTask> os) : os_(std::move(os)) {}
  Result<bool> EnableUserAndSync(const std::string& user_id) override { return os_->EnableUserAndSync(user_id); }
  Result<bool> EnableUserFromAttributesAndSync(const client::sdk::ServerUser& user,
                                               const std::optional<osedit::models::LmxEntitlements>& ent,
                                               const std::string& opaque_session_id) override {
    return os_->EnableUserFromAttributesAndSync(user, ent, opaque_session_id);
  }

 private:
  std::shared_ptr<ossync::OSSyncTask> os_;
};

struct Deps {
  Clock* clock = nullptr;
  localkx::brokerparent::ParentDeps parent;
};

// `client` must outlive the task.
std::shared_ptr<Task> New(std::shared_ptr<localstore::LocalStore> store, client::sdk::ServerCertsClient* client,
                          std::string state_dir, std::shared_ptr<osedit::osrdp::Manager> mgr,
                          std::shared_ptr<const kxtd::config::Options> options,
                          std::shared_ptr<ossync::OSSyncTask> os, std::string server_id, std::string listen_address,
                          Deps deps = {});

}  // namespace kx::tasks::rdpproxy
