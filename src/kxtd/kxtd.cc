/*
 * Runs the agent's restart loop. StartAndRun repeats passes until the root context `ctx_` is
 * cancelled, reading the configuration again between passes. Each pass (singleRunLoop) makes a
 * cancellable child context, runs init (state directory, store, credentials, enrollment, platform
 * client, capabilities) and then mainLoop, which builds the tasks and runs them under a task
 * manager. A failed pass waits out a growing back-off. Stop cancels the root context and the
 * current pass, then waits on the `wg_` counter. Hup cancels only the pass, so the loop starts a
 * new one.
 */
#include "kxtd/kxtd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "client/useragent/useragent.h"
#include "debug/server.h"
#include "kxtd/wiring.h"
#include "lib/log/logger.h"
#include "localkx/pki/pki.h"
#include "mkdirperms/mkdirperms.h"
#include "base/cleanup.h"
#include "base/oserror.h"
#include "base/text.h"
#include "tasks/buffersync/buffersync.h"
#include "tasks/manager.h"
#include "tasks/objsync/objsync.h"
#include "utils/utils.h"

namespace kx::kxtd {

namespace sdk = client::sdk;

// A null clock or random source in `deps` falls back to the process's own. The back-off is built
// over whichever clock and source were chosen.
kxtd::kxtd(ReadConfigFunc readConfig, config::Options options, Deps deps)
    : read_config_(std::move(readConfig)), deps_(std::move(deps)), opts_(std::move(options)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  clock_ = deps_.clock ? deps_.clock : &SystemClock();
  service_backoff_ = deps_.rand ? xbackoff::Service(*clock_, *deps_.rand) : xbackoff::Service(*clock_, GlobalRand());
}

// Destroying the agent stops it and waits for any running StartAndRun to return.
kxtd::~kxtd() { Stop(); }

// `wg_` counts the StartAndRun calls in progress. The Cleanup lowers it and wakes Stop however the
// loop leaves. A failed configuration read keeps the previous options. Without a read function,
// the same options are reused.
Result<void> kxtd::StartAndRun() {
  {
    MutexLock l(wg_mtx_);
    ++wg_;
  }
  Cleanup release([this] {
    MutexLock l(wg_mtx_);
    --wg_;
    wg_cv_.SignalAll();
  });
  while (true) {
    singleRunLoop();
    if (ctx_.Done()) break;
    auto o = read_config_ ? read_config_() : Result<config::Options>(opts_);
    if (!o) {
      log::WithField("error", o.error()).Error("Configuration error detected, using old configuration");
    } else {
      opts_ = std::move(*o);
    }
  }
  return Ok();
}

// The root context is cancelled first, so the loop exits after the current pass. Cancelling the
// pass context then ends the running task manager. Only after both does Stop wait for `wg_` to
// reach 0.
void kxtd::Stop() {
  cancel_();
  {
    MutexLock l(tasks_cancel_mtx_);
    if (tasks_cancel_) {
      tasks_cancel_();
      tasks_cancel_ = nullptr;
    }
  }
  MutexLock l(wg_mtx_);
  wg_cv_.Wait(wg_mtx_, [this] {
    wg_mtx_.AssertHeld();
    return wg_ == 0;
  });
}

// The root context stays live, so StartAndRun begins a new pass with freshly read options.
// Clearing the cancel function makes a second Hup before that pass a no-op.
void kxtd::Hup() {
  MutexLock l(tasks_cancel_mtx_);
  if (tasks_cancel_) {
    tasks_cancel_();
    tasks_cancel_ = nullptr;
  }
}

// Fails until a pass's init has built a client. Afterwards it returns the latest one; passes that
// end do not clear it.
Result<std::shared_ptr<sdk::CompositeClient>> kxtd::Client() {
  MutexLock l(client_mtx_);
  if (!client_) return Error("Client used before initialized!");
  return client_;
}

// Each call takes the next, usually longer, interval from the back-off.
void kxtd::SleepBackOff(const char* msg, const Error& err) {
  Duration d = service_backoff_->NextBackOff();
  log::WithFields({{"error", err}, {"retry_in", d}}).Error(msg);
  // Ends at once when the agent is stopped, so a stop never waits out the back-off.
  (void)clock_->Sleep(ctx_, d);
}

// The pass context is a child of `ctx_`, so Stop's cancel reaches it too. Any cancel function
// still held is called before being replaced. When mainLoop returns Ok, no back-off is taken, and
// the next pass starts at once.
void kxtd::singleRunLoop() {
  auto [tctx, tcancel] = WithCancel(ctx_);
  {
    MutexLock l(tasks_cancel_mtx_);
    if (tasks_cancel_) tasks_cancel_();
    tasks_cancel_ = tcancel;
  }
  Cleanup end_pass([this, tcancel] {
    tcancel();
    // Whatever the pass opened goes with it; the next pass opens its own.
    if (store_) {
      (void)store_->Close();
      store_.reset();
    }
    debug_server_.reset();
  });

  if (Result<void> s = init(tctx); !s) {
    SleepBackOff("Error in init(), retrying", s.error());
    return;
  }
  if (Result<void> s = mainLoop(tctx); !s) {
    SleepBackOff("Error in mainLoop(), retrying", s.error());
    return;
  }
}

Result<void> kxtd::CreateStateDir() { return mkdirperms::MakeDirsWithPerms(opts_.StateDir, 0700); }

// An open store is closed first, so "internal.db" is never held twice. If opening fails, store_
// stays null.
Result<void> kxtd::openStore() {
  if (store_) {
    (void)store_->Close();
    store_.reset();
  }
  std::string path = (std::filesystem::path(opts_.StateDir) / "internal.db").string();
  auto store = localstore::NewEmbeddedLocalStore(path);
  if (!store) {
    log::WithFields({{"path", path}, {"err", store.error()}}).Error("Failed to initialize local store database");
    return store.error();
  }
  store_ = *store;
  return Ok();
}

// The store must be open before credentials, which are kept in it. The debug server starts only
// when the variable is exactly "1", and then only through the "debug.txt" file in StateDir.
Result<void> kxtd::nativeInit(const Context&) {
  if (Result<void> s = CreateStateDir(); !s) {
    log::WithFields({{"err", s.error()}, {"path", opts_.StateDir}}).Fatal("Failed to create state directory");
    return s;  // reached only when the logger's exit is replaced (tests)
  }
  KX_TRY(openStore());
  if (const char* v = std::getenv("KXTD_DEBUG_SERVER_ENABLED"); v && std::string_view(v) == "1") {
    debug_server_ = debug::RunIfFileExists((std::filesystem::path(opts_.StateDir) / "debug.txt").string());
  }
  auto creds = localkx::pki::New(store_, modes::GatherMode::kServer);
  if (Result<void> s = creds.EnsureCredentials(modes::GatherMode::kServer); !s) {
    log::WithFields({{"err", s.error()}, {"options", opts_.String()}}).Error("Error initializing server credentials");
    return s;
  }
  KX_TRY(NewRDPUserManager(opts_, store_));
  return Ok();
}

// Steps run in order: create StateDir with its parents, open local state, chdir into StateDir,
// enroll when needed, read the two files enrollment writes, build and publish the client, then
// query capabilities. Any failure ends the pass.
Result<void> kxtd::init(const Context& ctx) {
  if (Result<void> s = mkdirperms::MkdirAll(opts_.StateDir, 0700, 0700); !s) {
    log::WithFields({{"err", s.error()}, {"StateDir", opts_.StateDir}})
        .Error("Failed to create state directory and its parents");
    return s;
  }
  if (Result<void> s = nativeInit(ctx); !s) {
    log::WithField("err", s.error()).Error("Initialization error");
    return s;
  }
  if (::chdir(opts_.StateDir.c_str()) != 0) {
    Error err = PathError("chdir", opts_.StateDir, errno);
    log::WithField("err", err).Error("chdir() to StateDir failed");
    return err;
  }
  if (needsEnroll()) {
    if (Result<void> s = automaticEnrollment(ctx); !s) {
      log::WithFields({{"err", s.error()}, {"options", opts_.String()}}).Error("Automatic Enrollment failed");
      return s;
    }
  }
  auto server = utils::ReadFileMessy(opts_.ServerFile);
  if (!server) {
    log::WithFields({{"err", server.error()}, {"path", opts_.ServerFile}}).Error("Failed to load server url");
    return server.error();
  }
  auto token = utils::ReadDeviceToken(opts_.TokenFile);
  if (!token) {
    log::WithFields({{"err", token.error()}, {"path", opts_.TokenFile}}).Error("Failed to load device token");
    return token.error();
  }
  sdk::Options copts;
  copts.UserAgentBuilder = &client::useragent::DefaultKXTD();
  copts.ForwardProxy = opts_.ForwardProxy;
  auto client = sdk::New(sdk::NewStaticTokenSource(*token), *server + "/v1", copts);
  {
    MutexLock l(client_mtx_);
    client_ = client;
  }
  log::WithField("instance_url", *server).Info("Using Kestrix Instance");
  auto caps = client->PlatformDefinedCapabilities(ctx);
  if (!caps) {
    log::WithField("err", caps.error()).Error("could not obtain server capabilities");
    return caps.error();
  }
  // Kept in opts_, so mainLoop's copy of the options carries them to the tasks.
  opts_.PlatformDefinedCapabilities = caps->capabilities;
  return Ok();
}

Result<void> kxtd::mainLoop(const Context& ctx) {
  // Declared first so it goes last: the tasks hold the client and the store.
  std::shared_ptr<sdk::CompositeClient> client;
  {
    MutexLock l(client_mtx_);
    client = client_;
  }
  std::shared_ptr<localstore::LocalStore> store = store_;
  // Also before the manager: the OS sync and object sync hold plain pointers
  // into these, and the manager joins their threads only when it goes.
  AccountEventLoopParts loop_parts;
  std::shared_ptr<tasks::objsync::ObjSyncTask> objsync;
  tasks::Manager mgr(ctx, clock_, deps_.rand);

  // A task registered this way ends mainLoop if its Init fails.
  auto add = [&](const std::shared_ptr<tasks::Task>& t) -> Result<void> {
    auto id = mgr.Add(t);
    if (!id) {
      log::WithFields({{"err", id.error()}, {"task", t->Name()}}).Error("task init failed");
      return id.error();
    }
    return Ok();
  };

  // The tasks share one snapshot of the options; serverId stays empty until GetDeviceId.
  TaskEnv env{std::make_shared<const config::Options>(opts_), client.get(), store, ""};
  tasks::buffersync::Deps bdeps;
  // Lets by-hand and CI checks of the event upload run in seconds.
  if (const char* v = std::getenv("KXTD_DEBUG_UPLOAD_PACE"); v && *v) {
    // An unparsable or non-positive value is logged and the buffer's default pace stays.
    if (auto d = ParseDuration(v); d && *d > Duration(0)) {
      bdeps.pace = *d;
    } else {
      log::WithField("value", std::string(v)).Warn("KXTD_DEBUG_UPLOAD_PACE is not a positive duration; ignored");
    }
  }
  // Made before the event loop, so env.events is set before nativeTasks wires conflict reports.
  std::shared_ptr<tasks::buffersync::BufferTask> bsync = tasks::buffersync::New(opts_.BufferFile, client.get(), bdeps);
  env.events = bsync;
  auto loop = NewAccountEventLoopTask(env);
  if (!loop) {
    log::WithField("err", loop.error()).Error("could not make the account event loop's key");
    return loop.error();
  }
  loop_parts = std::move(*loop);
  env.accountEventLoop = loop_parts.loop;
  objsync = tasks::objsync::New(opts_.ObjectSyncDir, client.get(), loop_parts.controller);
  // Only the refresh task is added with plain Add, so its failure ends the pass. A null task is
  // skipped.
  if (auto refresh = NewRefreshTokenTask(env)) KX_TRY(add(refresh));

  // Fetched through the client after the refresh task is registered. A failure ends the pass.
  KX_ASSIGN_OR_RETURN(server_id_, utils::GetDeviceId(*client));
  env.serverId = server_id_;

  std::vector<std::shared_ptr<tasks::Task>> list;
  if (loop_parts.task) list.push_back(loop_parts.task);
  list.push_back(objsync);
  list.push_back(bsync);
  if (opts_.DeviceInfoSyncEnabled) {
    if (auto t = NewDeviceInfoSyncTask(env)) list.push_back(t);
  }
  for (auto& t : nativeTasks(env, *objsync)) list.push_back(std::move(t));
  if (deps_.extraTasks) {
    for (auto& t : deps_.extraTasks(env)) list.push_back(std::move(t));
  }
  // A task that cannot start is tried again with back-off while the others
  // run: one failed request at a host's first start must not keep the broker
  // down until the process restarts.
  for (const auto& t : list) mgr.AddRetrying(t);

  log::WithField("serverId", server_id_).Info("Initialization Successful");
  // The manager is destroyed after Run returns, at the end of this scope.
  mgr.Run();
  return Ok();
}

}  // namespace kx::kxtd
