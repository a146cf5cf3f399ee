// The agent object: one running agent from start to stop. Its restart loop
// runs passes; each pass prepares the host state, enrolls when needed, builds
// the platform client and the tasks, and runs them under a fresh task
// manager until the pass ends. A failed pass is followed by a back-off wait;
// the configuration is read again between passes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "client/sdk/client.h"
#include "kxtd/config/config.h"
#include "localstore/localstore.h"
#include "tasks/task.h"
#include "xbackoff/xbackoff.h"

namespace kx::tasks::buffersync {
class BufferTask;
}
namespace kx::tasks::ossync {
class AccountEventLoop;
}

namespace kx::debug {
class Handle;
}

namespace kx::kxtd {

// The cloud instance metadata reader the device record offers.
class CloudMetadata {
 public:
  virtual ~CloudMetadata() = default;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
};

// What the agent uses of the device record.
class DeviceRecord {
 public:
  virtual ~DeviceRecord() = default;
  // Gathers the record in server mode.
  virtual Result<void> Gather(const Context& ctx) = 0;
  virtual Result<std::string> JSON() = 0;
  // Whether the host can enroll without a token (AWS, GCE).
  virtual bool CanAutoEnroll() = 0;
  // Null when the host has none.
  virtual std::shared_ptr<CloudMetadata> GetCloudMetadata() = 0;
};

// Makes the device record over the options' reader and the store (may be null).
using DeviceFactory =
    std::function<Result<std::shared_ptr<DeviceRecord>>(const config::Options&, std::shared_ptr<localstore::LocalStore>)>;

// The device record of the device-identity package.
Result<std::shared_ptr<DeviceRecord>> NewDeviceRecord(const config::Options& opts,
                                                      std::shared_ptr<localstore::LocalStore> store);

// The "support" command: a server bundle over the options' reader (no local
// store), kept in the working directory (`keep`) or uploaded (`submit`).
Result<void> SupportRun(const Context& ctx, const config::Options& opts, bool keep, bool submit);

// What a pass hands the task constructors.
struct TaskEnv {
  std::shared_ptr<const config::Options> opts;  // this pass's copy, shared with the tasks that keep it
  client::sdk::CompositeClient* client = nullptr;
  std::shared_ptr<localstore::LocalStore> store;
  std::string serverId;
  tasks::ossync::AccountEventLoop* accountEventLoop = nullptr;  // the pass's, once made
  std::shared_ptr<tasks::buffersync::BufferTask> events;       // the pass's event upload, once made
};

// Time, randomness and outside pieces; the process's own unless a test sets them.
struct Deps {
  Clock* clock = nullptr;
  Random* rand = nullptr;
  DeviceFactory device;
  // Extra tasks added after the built-in ones (tests).
  std::function<std::vector<std::shared_ptr<tasks::Task>>(const TaskEnv&)> extraTasks;
};

// The interval of the enrollment write retries.
inline constexpr Duration kDiskRetryInterval = std::chrono::seconds(10);

// Enrollment token: padded URL-safe base64 of {"u": URL, "s": secret}.
struct enrollmentToken {
  std::string URL;
  std::string Secret;
};
Result<enrollmentToken> parseEnrollmentToken(std::string_view text);
Result<enrollmentToken> readEnrollmentTokenFile(const std::string& path);

// False only when a status query says the path does not exist.
bool fexists(const std::string& path);

// Local time as "2006-01-02 15:04:05 -0700 MST".
std::string FormatLocalTime(int64_t unix_seconds);

class kxtd {
 public:
  using ReadConfigFunc = std::function<Result<config::Options>()>;

  // `readConfig` reads the configuration again between passes.
  kxtd(ReadConfigFunc readConfig, config::Options options, Deps deps = {});
  ~kxtd();
  kxtd(const kxtd&) = delete;
  kxtd& operator=(const kxtd&) = delete;

  // Runs the restart loop on this thread until Stop.
  Result<void> StartAndRun();
  // Ends the agent; returns once the restart loop has returned. Any thread,
  // any number of times.
  void Stop();
  // Ends the current pass early.
  void Hup();
  Result<std::shared_ptr<client::sdk::CompositeClient>> Client();
  Result<void> CreateStateDir();

  const config::Options& Opts() const { return opts_; }
  const Context& RootContext() const { return ctx_; }

  // One enrollment attempt, with the file writes (public for tests).
  Result<void> automaticEnrollment(const Context& ctx);
  bool needsEnroll();
  Result<void> saveEnrollmentInfoToDisk(const std::string& token, const std::string& apiUrl);
  Result<void> retryDiskEnrollmentIndefinitely(const Context& ctx, const std::string& token, const std::string& apiUrl);
  Result<enrollmentToken> cloudMDEnrollment(const Context& ctx, CloudMetadata& metadata);

 private:
  void singleRunLoop();
  Result<void> init(const Context& ctx);
  Result<void> nativeInit(const Context& ctx);
  Result<void> mainLoop(const Context& ctx);
  Result<void> openStore();
  void SleepBackOff(const char* msg, const Error& err);

  ReadConfigFunc read_config_;
  Context ctx_;
  CancelFunc cancel_;
  Deps deps_;
  Clock* clock_;

  Mutex wg_mtx_;
  CondVar wg_cv_;
  int wg_ KX_GUARDED_BY(wg_mtx_) = 0;

  Mutex tasks_cancel_mtx_;
  CancelFunc tasks_cancel_ KX_GUARDED_BY(tasks_cancel_mtx_);

  // Written by the restart-loop thread only.
  config::Options opts_;
  Mutex client_mtx_;
  // Also read by Client() from other threads.
  std::shared_ptr<client::sdk::CompositeClient> client_ KX_GUARDED_BY(client_mtx_);
  std::shared_ptr<localstore::LocalStore> store_;
  std::unique_ptr<xbackoff::ExponentialBackOff> service_backoff_;
  std::string server_id_;
  std::shared_ptr<debug::Handle> debug_server_;  // the pass's debug server, if any
};

}  // namespace kx::kxtd
