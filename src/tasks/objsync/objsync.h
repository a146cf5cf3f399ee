// The object-sync task: polls the platform with the hash of the snapshot it
// holds, takes a whole document or a patch against that snapshot, checks the
// result against the platform's SHA3-512 hash, stores it as "<hash>.dat" in
// the snapshot directory and hands the parsed objects to its watchers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/random.h"
#include "client/sdk/client.h"
#include "client/sdk/server_objects.h"
#include "utils/utils.h"
#include "tasks/task.h"

namespace kx::account_event_loop_controller {
class AccountEventLoopController;
}

namespace kx::tasks::objsync {

// "objectsync: malformed patch or source": a patch applied cleanly but its
// result did not hash as the platform said.
extern const Error ErrMalformedPatch;
// "_current is unset"
extern const Error ErrNoCurrentFile;
// "objectsync: response didn't match expected hash"
Error NewDataMismatchError();

// Receives every accepted snapshot, and the current one again after a
// no-change answer. All watchers of one notification share one record.
// (The interface takes the suffix "Watcher" because C++ reserves a member
// named like its class for constructors.)
class OnServerObjWatcher {
 public:
  virtual ~OnServerObjWatcher() = default;
  virtual kx::Result<void> OnServerObj(std::shared_ptr<const client::sdk::ServerObjects> objects) = 0;
};

class ObjSyncTask : public Task {
 public:
  // Appends a watcher; safe from any thread, before or during Run.
  virtual kx::Result<void> Add(std::shared_ptr<OnServerObjWatcher> watcher) = 0;
};

// SHA3-512 of the file's bytes in unpadded URL-safe base64 (86 characters),
// read as a stream.
Result<std::string> HashFile(const std::string& path);
// The same of bytes in memory.
using utils::HashBytes;

// Time and randomness the task uses; the process's own unless a test sets them.
struct Deps {
  Clock* clock = nullptr;
  Random* rand = nullptr;
  FileSystem* fs = nullptr;  // where snapshots are written; null: the real one
};

// `client` and `account_event_loop` (may be null) must outlive the task.
std::unique_ptr<ObjSyncTask> New(std::string dir, client::sdk::ServerSyncClient* client,
                                 account_event_loop_controller::AccountEventLoopController* account_event_loop,
                                 Deps deps = {});

// The poll interval bounds of the first wait.
inline constexpr Duration initMinPeriod = std::chrono::seconds(1);
inline constexpr Duration initMaxPeriod = std::chrono::seconds(3);

}  // namespace kx::tasks::objsync
