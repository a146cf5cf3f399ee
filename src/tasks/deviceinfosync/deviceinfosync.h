// The device-info sync task: gathers the device record every few minutes and
// submits it only when its stable form changed since the platform last
// accepted one. The platform paces the task through its next-sync header.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/random.h"
#include "client/sdk/client.h"
#include "localkx/device/device.h"
#include "tasks/task.h"

namespace kx::tasks::deviceinfosync {

inline constexpr Duration initMinPeriod = std::chrono::seconds(300);
inline constexpr Duration initMaxPeriod = std::chrono::seconds(600);
// After an unchanged record, and whenever the platform names no usable delay.
inline constexpr Duration defaultPeriod = std::chrono::seconds(300);
// The platform's delay is used only within these bounds (inclusive).
inline constexpr Duration minPeriod = std::chrono::seconds(10);
inline constexpr Duration maxPeriod = std::chrono::seconds(3600);

struct Deps {
  // Makes the record to gather; device::Current when empty.
  std::function<std::unique_ptr<localkx::device::Device>(localkx::device::Options)> newDevice;
  Clock* clock = nullptr;  // null: the real clock
  Random* rand = nullptr;  // null: the process's pseudo-random source
};

// `client` must outlive the task.
std::unique_ptr<Task> New(client::sdk::DeviceInfoSyncClient* client, localkx::device::Options deviceOpts,
                          Deps deps = {});

}  // namespace kx::tasks::deviceinfosync
