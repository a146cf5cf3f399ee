/*
 * Connects the agent to the device-identity package and builds the tasks each pass runs.
 * DeviceConfigReader serves the agent's layered reader to device code, reading a null reader as
 * all zero values. MetadataAdapter and windevice expose the device record through the agent's
 * CloudMetadata and DeviceRecord. Owning wraps a task and holds a shared object for as long as the
 * task exists. The task constructors take the pass's TaskEnv. nativeTasks builds the OS sync, the
 * broker and the account state check over the same OS sync.
 */
#include "kxtd/wiring.h"

#include "lib/log/logger.h"
#include "localkx/device/device.h"
#include "osedit/sas/sas.h"
#include "tasks/account_event_loop/account_event_loop.h"
#include "localkx/diag/diag.h"
#include "tasks/account_state_sync/account_state_sync.h"
#include "tasks/buffersync/buffersync.h"
#include "tasks/deviceinfosync/deviceinfosync.h"
#include "osedit/osrdp/osrdp.h"
#include "tasks/ossync/ossync.h"
#include "tasks/rdpproxy/rdpproxy.h"
#include "tasks/refreshtoken/refreshtoken.h"

namespace kx::kxtd {

namespace device = localkx::device;

namespace {

// The agent's layered reader as the device record reads it.
class DeviceConfigReader final : public device::ConfigReader {
 public:
  explicit DeviceConfigReader(std::shared_ptr<const config::Reader> r) : r_(std::move(r)) {}
  // A null reader answers like a reader with no keys: unset, empty, false or 0.
  bool IsSet(const std::string& key) const override { return r_ && r_->IsSet(key); }
  std::string GetString(const std::string& key) const override { return r_ ? r_->GetString(key) : ""; }
  std::vector<std::string> GetStringSlice(const std::string& key) const override {
    return r_ ? r_->GetStringSlice(key) : std::vector<std::string>{};
  }
  bool GetBool(const std::string& key) const override { return r_ && r_->GetBool(key); }
  int64_t GetInt(const std::string& key) const override { return r_ ? r_->GetInt(key) : 0; }
  std::map<std::string, std::string> GetStringMapString(const std::string& key) const override {
    return r_ ? r_->GetStringMapString(key) : std::map<std::string, std::string>{};
  }

 private:
  std::shared_ptr<const config::Reader> r_;
};

class MetadataAdapter final : public CloudMetadata {
 public:
  explicit MetadataAdapter(std::shared_ptr<device::CloudMetadataReader> r) : r_(std::move(r)) {}
  // Only constructed by GetCloudMetadata, and only over a non-null reader.
  Result<std::string> Get(const Context& ctx, const std::string& key) override { return r_->Get(ctx, key); }

 private:
  std::shared_ptr<device::CloudMetadataReader> r_;
};

// The Windows device record, gathered in server mode.
class windevice final : public DeviceRecord {
 public:
  // reader_ is built in the initializer list, so o.Viper points at a live reader before the device
  // is made over it.
  windevice(std::shared_ptr<const config::Reader> reader, std::shared_ptr<localstore::LocalStore> store)
      : reader_(std::make_unique<DeviceConfigReader>(std::move(reader))) {
    device::Options o;
    o.Viper = reader_.get();
    o.Store = std::move(store);
    dev_ = device::Current(std::move(o));
  }
  Result<void> Gather(const Context& ctx) override { return dev_->Gather(ctx, device::GatherMode::kServer); }
  // The device's JSON() gives an empty string when encoding fails.
  Result<std::string> JSON() override {
    std::string j = dev_->JSON();
    if (j.empty()) return Error("device record: encoding as JSON failed");
    return j;
  }
  bool CanAutoEnroll() override { return dev_->CanAutoEnroll(); }
  // A null reader becomes null, which automaticEnrollment reads as cloud enrollment being
  // unavailable.
  std::shared_ptr<CloudMetadata> GetCloudMetadata() override {
    auto r = dev_->CloudMetadata();
    return r ? std::make_shared<MetadataAdapter>(std::move(r)) : nullptr;
  }

 private:
  std::unique_ptr<DeviceConfigReader> reader_;  // outlives dev_, which points at it
  std::unique_ptr<device::Device> dev_;
};

// A task that keeps what it was built over (the device record's reader)
// alive for as long as the task itself.
class Owning final : public tasks::Task {
 public:
  // Each of the four Task calls is forwarded unchanged to the inner task.
  Owning(std::shared_ptr<void> owned, std::unique_ptr<tasks::Task> inner)
      : owned_(std::move(owned)), inner_(std::move(inner)) {}
  status::Status& GetStatus() override { return inner_->GetStatus(); }
  kx::Result<void> Init(const Context& ctx) override { return inner_->Init(ctx); }
  std::string Name() override { return inner_->Name(); }
  void Run() override { inner_->Run(); }

 private:
  std::shared_ptr<void> owned_;  // declared first: goes after inner_
  std::unique_ptr<tasks::Task> inner_;
};

// Device options over the pass's reader and store; the reader is kept in `keep`.
device::Options DeviceOptions(const TaskEnv& env, std::shared_ptr<DeviceConfigReader>& keep) {
  // Each call makes a fresh reader. The caller must keep `keep` alive for as long as the options
  // are used, since o.Viper is a plain pointer into it.
  keep = std::make_shared<DeviceConfigReader>(env.opts->ConfigReader);
  device::Options o;
  o.Viper = keep.get();
  o.Store = env.store;
  return o;
}

}  // namespace

// The reader lives on the stack. This is sound only because diag::Run has returned before the
// function does.
Result<void> SupportRun(const Context& ctx, const config::Options& opts, bool keep, bool submit) {
  DeviceConfigReader reader(opts.ConfigReader);
  localkx::diag::Options o;
  o.device.Viper = &reader;
  return localkx::diag::Run(ctx, keep, submit, localkx::diag::DiagMode::Kxtd, "", &o);
}

Result<std::shared_ptr<DeviceRecord>> NewDeviceRecord(const config::Options& opts,
                                                      std::shared_ptr<localstore::LocalStore> store) {
  return std::shared_ptr<DeviceRecord>(std::make_shared<windevice>(opts.ConfigReader, std::move(store)));
}

// Owning holds the reader, so the pointer inside the options stays valid for the task's lifetime.
std::shared_ptr<tasks::Task> NewRefreshTokenTask(const TaskEnv& env) {
  std::shared_ptr<DeviceConfigReader> reader;
  device::Options o = DeviceOptions(env, reader);
  return std::make_shared<Owning>(reader, tasks::refreshtoken::New(env.opts->TokenFile, env.client, std::move(o)));
}

// Fails when encryption details cannot be made, which ends the pass. One object serves as the
// task, the loop and the controller.
Result<AccountEventLoopParts> NewAccountEventLoopTask(const TaskEnv& env) {
  KX_ASSIGN_OR_RETURN(osedit::sas::secretEncryptionDetails details, osedit::sas::newEncryptionDetails());
  std::shared_ptr<tasks::account_event_loop::AccountEventLoopTask> t = tasks::account_event_loop::NewFromStore(
      env.client, osedit::sas::NewWindowsPasswordChanger(std::move(details)), /*ticker=*/nullptr, env.store);
  return AccountEventLoopParts{t, t.get(), t.get()};
}

std::shared_ptr<tasks::Task> NewDeviceInfoSyncTask(const TaskEnv& env) {
  std::shared_ptr<DeviceConfigReader> reader;
  device::Options o = DeviceOptions(env, reader);
  return std::make_shared<Owning>(reader, tasks::deviceinfosync::New(env.client, std::move(o)));
}

Result<void> NewRDPUserManager(const config::Options&, std::shared_ptr<localstore::LocalStore>) { return Ok(); }

// Task order: OS sync, then the broker unless DisableBroker is set, then the account state check
// when the capability and a client are present.
std::vector<std::shared_ptr<tasks::Task>> nativeTasks(const TaskEnv& env, tasks::objsync::ObjSyncTask& objsync) {
  std::vector<std::shared_ptr<tasks::Task>> out;
  const std::shared_ptr<const config::Options>& opts = env.opts;
  tasks::ossync::Deps deps;
  if (env.events) {
    // Conflicts reach the platform as events, through the buffer that keeps
    // them until the platform took them.
    deps.reportConflict = [events = env.events](osedit::goals::Conflict c) {
      shconn::CMAccountConflict msg;
      msg.Time = ZonedTime{SystemClock().Now(), {}};
      msg.Kind = std::move(c.Kind);
      msg.ObjectId = std::move(c.ModelId);
      msg.Name = std::move(c.Name);
      msg.Account = std::move(c.Account);
      msg.Sid = std::move(c.Sid);
      msg.OwnerObjectId = std::move(c.OwnerModelId);
      (void)events->AddEvent(msg);  // a failure is logged there
    };
  }
  std::shared_ptr<tasks::ossync::OSSyncTask> ossync =
      tasks::ossync::New(env.store, /*bulk_mode=*/false, env.opts->LogRateLimiting, opts, env.accountEventLoop,
                         env.serverId, std::move(deps));
  // Registered before any task runs, so the first snapshot reaches it.
  if (Result<void> st = objsync.Add(ossync); !st)
    log::WithField("err", st.error()).Error("kxtd: could not register the OS sync with object sync");
  out.push_back(ossync);
  if (env.opts->DisableBroker) {
    log::WithField("DisableBroker", true)
        .Warn("kxtd: DisableBroker setting may prevent RDP and other protocols from functioning");
  } else {
    std::string listen = env.opts->BrokerListenHost + ":" + std::to_string(env.opts->BrokerListenPort);
    out.push_back(tasks::rdpproxy::New(env.store, env.client, env.opts->StateDir, osedit::osrdp::New(env.store), opts,
                                       ossync, env.serverId, listen));
  }
  // The access check comes last; it keeps the OS sync it reports to alive.
  if (env.opts->HasPlatformDefinedCapability(config::AccountStateManager) && env.client) {
    // account_state_sync takes the client by reference, which is why a null client skips it.
    out.push_back(std::make_shared<Owning>(ossync, tasks::account_state_sync::New(*env.client, *ossync)));
  }
  return out;
}

}  // namespace kx::kxtd
