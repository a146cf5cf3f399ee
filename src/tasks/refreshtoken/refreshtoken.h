// The server-token refresh task: sends the device record to the platform's
// token-refresh endpoint, stores the new token atomically (0600) in the token
// file and switches the shared API client to it. Init refreshes once, so the
// agent starts its other tasks only with a fresh token; Run refreshes again
// at a random instant before the platform's refresh_by.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "client/sdk/client.h"
#include "localkx/device/device.h"
#include "sshutils/keywatch/keywatch.h"
#include "tasks/task.h"

namespace kx::tasks::refreshtoken {

struct Deps {
  // Makes the record to gather; device::Current when empty.
  std::function<std::unique_ptr<localkx::device::Device>(localkx::device::Options)> newDevice;
  // Made by Init; the no-op watcher when empty.
  std::function<std::unique_ptr<sshutils::keywatch::Keywatcher>()> newWatcher;
  Clock* clock = nullptr;  // null: the real clock
  Random* rand = nullptr;  // null: the process's pseudo-random source
};

// `client` must outlive the task.
std::unique_ptr<Task> New(std::string tokenFile, client::sdk::ServerRefreshClient* client,
                          localkx::device::Options deviceOpts, Deps deps = {});

}  // namespace kx::tasks::refreshtoken
